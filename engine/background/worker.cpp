#include "engine/background/worker.h"

#include "engine/background/flush.h"
#include "engine/background/snapshot_jobs.h"
#include "engine/background/store_copies.h"
#include "engine/background/work_queues.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/driver_state.h"
#include "engine/core/lists.h"
#include "engine/volumes/purge.h"

namespace vaultix {

WorkerState workerState;

namespace {

// The first item of RDYQ, or null.
VolumeFile* FirstReady() {
  ListLink* next = RDYQ.link.next;
  if (next == &RDYQ.label.room) return nullptr;
  auto* item = reinterpret_cast<VolumeFile*>(next);
  return item->tag == TAG_VOLUME_FILE ? item : nullptr;
}

// The purge check of all volumes' deleted-file areas; the caller has set
// nextPurgeDue to NO_PURGE_DUE, and each volume's check lowers it again to
// the time it wants to be looked at next.
void RunPurgeCheck() { PurgeCheckAll(); }

// One job step of the item at the head of RDYQ, which belongs to `file`.
void RunHeadJob(TrackedFile* file) {
  // LockFile takes its reference before it waits, so the file outlives the
  // wait; the item may not (its volume may be retired meanwhile), so the
  // head is looked at again once the lock is held. Only an item of the
  // locked file is run; any other head waits for the next pass.
  if (LockFile(file) != 0) return;
  VolumeFile* item = FirstReady();
  if (item != nullptr && item->file == file) {
    // A delay started again after the item became Ready: no job before it
    // ends; the Requeue sends the item to WAIQ.
    if (item->flags & VF_DELAYED) {
      Requeue(item);
    } else {
      RunNextJob(item);
    }
  }
  UnlockFile(file);
}

// The job step for the first job bit present, in priority order. The bit
// is taken off before the job runs (and put back by the failure rule if
// need be), so that the same request made again while the job waits, such
// as a new size, stays recorded for another pass.
uint32_t RunOneJob(VolumeFile* item, bool* ran) {
  *ran = true;
  uint32_t flags = item->flags;
  if (flags & VF_RECREATE) {
    // A recreate is always followed by the whole live file (also set here,
    // in the same step, so the item never shows no job while its copy is
    // being made); an existing copy is kept until that overwrites it.
    item->flags = (item->flags & ~VF_RECREATE) | VF_WHOLE_FILE;
    return RenewCopyJob(item);
  }
  if (flags & VF_SET_SIZE) {
    uint32_t size = item->pendingSize;
    item->flags &= ~VF_SET_SIZE;
    return SetSizeJob(item, size);
  }
  if (flags & VF_WHOLE_FILE) {
    item->flags &= ~VF_WHOLE_FILE;
    return WholeFileJob(item);
  }
  if (flags & VF_COPY_RANGES) {
    uint32_t r = CopyRangesJob(item);
    // The test and the clear make one step: a write recorded after it
    // brings a new set and sets the bit again.
    if (r == 0 && item->ranges == nullptr) item->flags &= ~VF_COPY_RANGES;
    return r;
  }
  *ran = false;
  return 0;
}

}  // namespace

uint32_t RetryPause(uint32_t step, uint32_t workDelayMs) {
  uint32_t pause = JOB_RETRY_MAX_DELAY_MS;
  if (step < 32 && (JOB_RETRY_MAX_DELAY_MS >> step) >= JOB_RETRY_DELAY_MS) pause = JOB_RETRY_DELAY_MS << step;
  return pause < workDelayMs ? workDelayMs : pause;
}

uint32_t RunNextJob(VolumeFile* item) {
  // No job changes a copy that is not marked: a copy left half-written
  // must carry the marker, so that it is known to be behind (and a volume
  // store rebuilds it at its next attach). A bracket that could not be
  // opened when the work was recorded is opened now.
  uint32_t r = 0;
  bool ran = false;
  if ((item->flags & VF_JOB_BITS) != 0 && (item->flags & VF_IN_UPDATE) == 0) {
    r = BeginItemUpdate(item);
    ran = r != 0;
  }
  if (r == 0) r = RunOneJob(item, &ran);
  if (ran && r != 0) {
    // The work is kept unless the live file has gone: a failure says
    // nothing about whether the copy can be written a moment later.
    if (LiveFileExists(item->file)) {
      PostponeFailedWork(item, r);
    } else {
      DropWork(item);
    }
  }
  Requeue(item);
  return r;
}

// Arms the wake-up time-out for the next purge check, when one is due.
// Does not wait.
static void ArmForNextPurge() {
  if (workerState.nextPurgeDue == NO_PURGE_DUE) return;
  uint64_t now = ToUint64(FileTimeNow());
  uint64_t ms = workerState.nextPurgeDue > now ? (workerState.nextPurgeDue - now + 9999) / 10000 : 0;
  ArmTimeout(ms >= NO_WAKE_DELAY ? NO_WAKE_DELAY - 1 : static_cast<uint32_t>(ms));
}

void WorkerMain(ThreadHandle thread) {
  workerState.wakeId = thread;
  for (;;) {
    RunPendingTimeoutWork(OnWaitTimeout);
    if (VolumeFile* head = FirstReady()) {
      RunHeadJob(head->file);
      LetEventsRun();
    } else if (Compare64(FileTimeNow(), ToFileTime(workerState.nextPurgeDue)) >= 0) {
      // All ones never comes: Compare64 is unsigned.
      workerState.nextPurgeDue = NO_PURGE_DUE;
      RunPurgeCheck();
    } else if (workerState.stopRequests == 0 && driverState.timeoutWorkPending == 0) {
      // From the look at RDYQ to the wait nothing can wait, so neither new
      // work, a stop request nor a time-out's hand-off can slip past. A
      // purge check that falls due while the worker sleeps wakes it
      // through the time-out; nothing else would.
      ArmForNextPurge();
      ++workerState.waitCount;
      WaitOnId(workerState.wakeId);
    }
    if (workerState.stopRequests != 0) break;
  }
  workerState.wakeId = 0;
}

void WakeWorker() {
  if (workerState.waitCount == 0) return;
  --workerState.waitCount;
  WakeId(workerState.wakeId);
}

void StopWorker() {
  FlushAll();
  ++workerState.stopRequests;
  WakeWorker();
}

}  // namespace vaultix
