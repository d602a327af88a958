#include "engine/background/flush.h"

#include "engine/background/copy_failures.h"
#include "engine/background/item_waits.h"
#include "engine/background/store_copies.h"
#include "engine/background/work_queues.h"
#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/lists.h"
#include "engine/volumes/registry.h"

namespace vaultix {
namespace {

// Tries of failing work that one flush makes at once after the first.
constexpr uint32_t FLUSH_RETRIES = 1;

// A write-through on the writer's thread may be reading the live file.
uintptr_t ReadingLiveFile(VolumeFile* item, uintptr_t) { return (item->flags & VF_STORE_BUSY) != 0; }

// After its work, an item at rest closes its store copy too (ending its
// bracket): a delete or a rename of the copy follows the flush, and must
// find it closed and unmarked. A write that comes later reopens it.
uintptr_t FlushStep(VolumeFile* item, uintptr_t) {
  FlushItem(item);
  if ((item->flags & (VF_STATE | VF_WORK_BITS)) == 0) CloseStoreCopy(item);
  return 0;
}

uintptr_t FlushTrackedFile(TrackedFile* file, uintptr_t) {
  if (LockFile(file) != 0) return 0;
  FlushFile(file);
  UnlockFile(file);
  return 0;
}

uintptr_t MatchVolume(VolumeFile* item, uintptr_t volume) {
  return reinterpret_cast<uintptr_t>(item->volume) == volume ? reinterpret_cast<uintptr_t>(item) : 0;
}

}  // namespace

uint32_t FlushItem(VolumeFile* item) {
  if ((item->flags & VF_STATE) == VF_STATE_IDLE) return 0;
  CancelDelay(item);
  Requeue(item);
  // Failures met by this flush: the first pause after one is cancelled, so
  // the work is tried once more now; a second failure leaves it recorded.
  uint32_t failures = 0;
  for (;;) {
    // A write recorded meanwhile may start the delay again: cancelled too.
    if (item->flags & VF_DELAYED) {
      if ((item->flags & VF_RETRY_PAUSE) && ++failures > FLUSH_RETRIES) return 0;
      CancelDelay(item);
      Requeue(item);
      continue;
    }
    if ((item->flags & VF_STATE) != VF_STATE_READY) break;
    RunNextJob(item);
  }
  if ((item->flags & VF_JOB_BITS) != 0 && LiveFileExists(item->file)) {
    // The live file would not open now (another open denies reading the
    // file, say). Dropping the work would leave the copy behind for good;
    // it becomes a copy of the whole live file instead, tried again after
    // a pause.
    KeepAsWholeFile(item);
    StartRetryPause(item, JOB_RETRY_DELAY_MS);
    Requeue(item);
    return 0;
  }
  DropWork(item);
  // An item left Waiting (its files would not open) would keep its
  // reference until some later Requeue; with no work left it goes Idle now.
  if ((item->flags & VF_STATE) != VF_STATE_IDLE) Requeue(item);
  return 0;
}

uint32_t FlushFile(TrackedFile* file) {
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, FlushStep>, 0);
  // The flush comes before a delete, a rename or a create-type open of the
  // path: the live handle is closed (this thread holds the lock, so no job
  // reads it) even when a write recorded meanwhile left work, whose job
  // opens the file again by its path. A handle kept open would go on
  // reading the renamed or deleted file for the old name.
  if (file->liveHandle != 0 &&
      ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, ReadingLiveFile>, 0) == 0) {
    CloseLiveFile(file);
  }
  return 0;
}

uint32_t FlushAll() {
  ForEachTrackedFile(AsListCallback<TrackedFile, FlushTrackedFile>, 0);
  return 0;
}

uint32_t RetireItem(VolumeFile* item) {
  TrackedFile* file = item->file;
  // The lock's reference keeps the file; if the lock cannot be taken (a
  // depth the engine never reaches) a plain reference does.
  bool locked = LockFile(file) == 0;
  if (!locked) FileAddRef(file);
  FlushItem(item);
  // Work that still fails goes with the item; its copy keeps the marker.
  if (item->flags & VF_FAILING) RecordCopyEvent(item, COPY_EVENT_LEFT_BEHIND, 0);
  DestroyVolumeFile(item);
  if (locked) {
    UnlockFile(file);
  } else {
    FileRelease(file);
  }
  return 0;
}

uint32_t RetireVolume(Volume* volume) {
  auto data = reinterpret_cast<uintptr_t>(volume);
  for (;;) {
    uintptr_t found = ForEachQueued(&RDYQ, AsListCallback<VolumeFile, MatchVolume>, data);
    if (found == 0) found = ForEachQueued(&WAIQ, AsListCallback<VolumeFile, MatchVolume>, data);
    if (found == 0) found = ForEachQueued(&IDLQ, AsListCallback<VolumeFile, MatchVolume>, data);
    if (found == 0) return 0;
    RetireItem(reinterpret_cast<VolumeFile*>(found));
  }
}

}  // namespace vaultix
