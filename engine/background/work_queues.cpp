#include "engine/background/work_queues.h"

#include "engine/background/copy_failures.h"
#include "engine/background/flush.h"
#include "engine/background/item_waits.h"
#include "engine/background/store_copies.h"
#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/companions/provider_calls.h"
#include "engine/companions/scanner.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"
namespace vaultix {
namespace {

WaitId ItemId(VolumeFile* item) { return reinterpret_cast<WaitId>(item); }

// Delays end by the signed distance of the two times, so that a delay that
// runs across the wrap of the 32-bit system time still ends on time (delays
// are far below 2^31 ms).
bool DelayOver(uint32_t expiry, uint32_t now) { return static_cast<int32_t>(now - expiry) >= 0; }

bool QueueEmpty(const QueueHead& queue) { return queue.link.next == &queue.label.room; }

// Another item of the file that still has work, or is not yet back on
// IDLQ, may read the live file in its next job; any item whose store handle
// is in use may be reading it right now (a write-through on the writer's
// thread holds no file lock).
uintptr_t NeedsLiveFile(VolumeFile* item, uintptr_t except) {
  if (item->flags & VF_STORE_BUSY) return 1;
  if (reinterpret_cast<uintptr_t>(item) == except) return 0;
  return (item->flags & VF_STATE) != VF_STATE_IDLE || (item->flags & VF_JOB_BITS) != 0;
}

// The live file's handle is shared by all items of the file. An item going
// Idle closes it only when no other item needs it and no other thread holds
// the file's lock: every job's read of the live file (a chunk copy, a full
// copy, the size of the whole-file job) runs under that lock, also for an
// Idle item on the opener's thread, and a write-through's read holds the
// item's store handle. The test and the start of the close (which forgets
// the handle before it waits) make one step.
void CloseLiveFileIfUnused(TrackedFile* file, VolumeFile* closing) {
  if (file->liveHandle == 0) return;
  if (file->lockCount != 0 && file->lockOwner != CurrentThread()) return;
  if (ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, NeedsLiveFile>,
                        reinterpret_cast<uintptr_t>(closing)) != 0) {
    return;
  }
  CloseLiveFile(file);
}

QueueHead* QueueOf(uint32_t state) {
  if (state == VF_STATE_READY) return &RDYQ;
  if (state == VF_STATE_WAITING) return &WAIQ;
  return &IDLQ;
}

// The time-out work reaches items without their file's lock: it holds the
// item's volume as a user, so that a detach waits before retiring them.
uintptr_t RecheckStep(VolumeFile* item, uintptr_t) {
  Volume* volume = AcquireVolume(item->volume->handle);
  if (volume == nullptr) return 0;  // being detached: its retirement flushes the item
  Requeue(item);                    // may free the item; the volume stays
  ReleaseVolume(volume);
  return 0;
}

uintptr_t EarliestDelay(VolumeFile* item, uintptr_t data) {
  auto* min = reinterpret_cast<uint32_t*>(data);
  if ((item->flags & VF_DELAYED) == 0 || item->volume->detaching) return 0;
  int32_t left = static_cast<int32_t>(item->delayExpiry - TickCount());
  uint32_t remaining = left <= 0 ? 0 : static_cast<uint32_t>(left);
  if (remaining < *min) *min = remaining;
  return 0;
}

}  // namespace

void WaitForItem(VolumeFile* item) {
  item->flags |= VF_ITEM_WAITERS;
  WaitOnId(ItemId(item));
}

void ReleaseItemBit(VolumeFile* item, uint32_t bit) {
  item->flags &= ~bit;
  if (item->flags & VF_ITEM_WAITERS) {
    item->flags &= ~VF_ITEM_WAITERS;
    WakeId(ItemId(item));
  }
}

void KeepAsWholeFile(VolumeFile* item) {
  RangeSet* old = item->ranges;
  item->ranges = nullptr;
  item->flags = (item->flags & ~(VF_COPY_RANGES | VF_SET_SIZE)) | VF_WHOLE_FILE;
  if (old != nullptr) FreeRangeSet(&old);
}

void StartRetryPause(VolumeFile* item, uint32_t ms) {
  item->flags |= VF_DELAYED | VF_RETRY_PAUSE;
  item->delayExpiry = TickCount() + ms;
  ArmTimeout(ms);
}

void CancelDelay(VolumeFile* item) { item->flags &= ~(VF_DELAYED | VF_RETRY_PAUSE); }

// A store copy is made anew only for a live file that still has the
// file's name. Work recorded just before a delete or a rename (the write
// actions take no lock) would otherwise create a copy under a name that
// no live file has any more, or fill it through a handle opened before.
bool LiveFileExists(TrackedFile* file) {
  FileInfo info{};
  return R0GetInfo(file->path, &info) == 0;
}

void PostponeFailedWork(VolumeFile* item, uint32_t error) {
  if ((item->flags & VF_FAILING) == 0) {
    item->flags |= VF_FAILING;
    RecordCopyEvent(item, COPY_EVENT_FAILING, error);
  }
  KeepAsWholeFile(item);
  uint32_t step = (item->flags & VF_RETRY_MASK) >> VF_RETRY_SHIFT;
  uint32_t pause = RetryPause(step, item->volume->workDelayMs);
  if (step < VF_RETRY_MAX_STEP) item->flags = (item->flags & ~VF_RETRY_MASK) | ((step + 1) << VF_RETRY_SHIFT);
  StartRetryPause(item, pause);
}

void DropWork(VolumeFile* item) {
  CancelDelay(item);
  DiscardWork(item);
}

uint32_t ComputeState(VolumeFile* item) {
  uint32_t flags = item->flags;
  if (flags & VF_DELAYED) return VF_STATE_WAITING;
  if (flags & VF_RECREATE) {
    CloseStoreCopy(item);  // the recreate job opens its own handle
    return LiveFileExists(item->file) ? VF_STATE_READY : VF_STATE_WAITING;
  }
  if (flags & VF_NEEDS_FILES) {
    if (OpenLiveFile(item->file) != 0) return VF_STATE_WAITING;
    uint32_t r = OpenStoreCopy(item);
    if (r == 0) return VF_STATE_READY;
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
      if (!LiveFileExists(item->file)) return VF_STATE_WAITING;
      item->flags |= VF_RECREATE | VF_WHOLE_FILE;
      return VF_STATE_READY;
    }
    // The store refuses the copy now (its folder read-only, say): nothing
    // else would look at the item again, so it waits for a retry pause.
    PostponeFailedWork(item, r);
    return VF_STATE_WAITING;
  }
  CloseStoreCopy(item);
  // A bracket still open here is one whose end the store refused (it
  // could not clear the marker: a dropped connection, writes it lost): the
  // copy is marked and may be behind. Its work is kept as a copy of the
  // whole file, tried again after a pause, whose close ends the bracket;
  // going Idle would leave it marked, with nothing pending, until the next
  // attach.
  // (Work recorded meanwhile, while the close waited, has a Requeue of
  // its own coming, which finds it.)
  if ((item->flags & (VF_IN_UPDATE | VF_BRACKET_BUSY | VF_JOB_BITS)) == VF_IN_UPDATE && item->storeHandle == 0 &&
      LiveFileExists(item->file)) {
    PostponeFailedWork(item, ERROR_GEN_FAILURE);
    return VF_STATE_WAITING;
  }
  CloseLiveFileIfUnused(item->file, item);
  return VF_STATE_IDLE;
}

void Requeue(VolumeFile* item) {
  TrackedFile* file = item->file;
  // The pin: neither the file nor the item can go while this runs, also
  // when the item's own reference is given back below.
  FileAddRef(file);
  while (item->flags & VF_REQUEUE_BUSY) WaitForItem(item);
  item->flags |= VF_REQUEUE_BUSY;

  if ((item->flags & VF_DELAYED) && DelayOver(item->delayExpiry, TickCount())) CancelDelay(item);
  uint32_t state = ComputeState(item);

  // One step from here on: the move follows the state recorded now.
  uint32_t old = item->flags & VF_STATE;
  if (state != old) {
    QueueAppend(QueueOf(state), item);
    item->flags = (item->flags & ~VF_STATE) | state;
    if (old == VF_STATE_IDLE) FileAddRef(file);
  }
  if (state == VF_STATE_IDLE) {
    // Idle means no work left: a copy that was failing is whole again.
    if (item->flags & VF_FAILING) RecordCopyEvent(item, COPY_EVENT_CAUGHT_UP, 0);
    item->flags &= ~(VF_RETRY_MASK | VF_FAILING | VF_RETRY_PAUSE);
  }
  bool released = state != old && state == VF_STATE_IDLE;
  ReleaseItemBit(item, VF_REQUEUE_BUSY);
  if (released) FileRelease(file);  // the item's reference; the pin keeps the count above 0
  if (!QueueEmpty(RDYQ) && workerState.waitCount != 0) WakeWorker();
  FileRelease(file);  // the pin: may destroy the file and the item
}

void Schedule(VolumeFile* item) {
  uint32_t now = TickCount();
  uint32_t delay = item->volume->workDelayMs;
  // A large file settles before the scanner reads it again (scanner.h).
  if (delay == 0 && driverState.scannerContext != 0 && item->file->scannedSize > SCAN_AT_ONCE_SIZE) {
    delay = SCAN_SETTLE_MS;
  }
  bool pauseLonger = (item->flags & (VF_DELAYED | VF_RETRY_PAUSE)) == (VF_DELAYED | VF_RETRY_PAUSE) &&
                     !DelayOver(item->delayExpiry, now + delay);
  if (delay != 0 && !pauseLonger) {
    item->flags = (item->flags & ~VF_RETRY_PAUSE) | VF_DELAYED;
    item->delayExpiry = now + delay;
    ArmTimeout(delay);
  }
  Requeue(item);
}

void RecheckWaiting() { ForEachQueued(&WAIQ, AsListCallback<VolumeFile, RecheckStep>, 0); }

uint32_t NextWakeDelay() {
  uint32_t min = NO_WAKE_DELAY;
  ForEachQueued(&WAIQ, AsListCallback<VolumeFile, EarliestDelay>, reinterpret_cast<uintptr_t>(&min));
  return min;
}

void OnWaitTimeout() {
  RecheckWaiting();
  uint32_t delay = NextWakeDelay();
  if (delay != NO_WAKE_DELAY) ArmTimeout(delay);
}

void DiscardWork(VolumeFile* item) {
  // A failing item's work is given up, not done: reported as dropped (and
  // not as caught up when the item then goes Idle).
  if (item->flags & VF_FAILING) {
    item->flags &= ~VF_FAILING;
    RecordCopyEvent(item, COPY_EVENT_DROPPED, 0);
  }
  // Bits and set go in one step (the set is unhooked before the free
  // waits), so a write recorded while the block is freed keeps both its
  // new set and its bit.
  item->flags &= ~VF_WORK_BITS;
  FreeRangeSet(&item->ranges);
}

}  // namespace vaultix
