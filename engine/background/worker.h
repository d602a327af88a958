// The worker thread: performs the deferred work of all volumes one job step
// at a time, runs the work that a fired time-out handed over, and sleeps
// when there is none until somebody wakes it.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/core/kernel_services.h"

namespace vaultix {

struct WorkerState {
  // The worker's own thread handle while its loop runs: the identifier it
  // waits on and wakers signal; 0 before and after.
  uint32_t wakeId = 0;
  // When the next purge check of all volumes is due (file-time units); all
  // ones means none is due. 0 at load, so the first idle pass checks.
  uint64_t nextPurgeDue = 0;
  // Any non-zero value ends the loop.
  uint32_t stopRequests = 0;
  // Non-zero while the worker is (about to be) asleep.
  uint32_t waitCount = 0;
};

extern WorkerState workerState;

constexpr uint64_t NO_PURGE_DUE = ~uint64_t{0};

// Work that fails is tried again after a pause that starts at
// JOB_RETRY_DELAY_MS and doubles with each failure up to
// JOB_RETRY_MAX_DELAY_MS, never shorter than the volume's work delay. It
// is never given up while its live file exists: a store that refuses
// writes for a while (full, read-only, gone) gets every copy level again
// on its own once it takes them. See RunNextJob and RetryPause.
constexpr uint32_t JOB_RETRY_DELAY_MS = 500;
constexpr uint32_t JOB_RETRY_MAX_DELAY_MS = 32000;

// The pause before the try after `step` earlier pauses (0 for the first):
// JOB_RETRY_DELAY_MS << step, at most JOB_RETRY_MAX_DELAY_MS, and at
// least `workDelayMs`. Does not wait.
uint32_t RetryPause(uint32_t step, uint32_t workDelayMs);

// The thread body; returns only after a stop request. Each pass first runs
// the work a fired time-out left (OnWaitTimeout), then one job step of the
// item at the head of RDYQ under its file's lock (looking at the head again
// once the lock is held: the item it first saw may have gone meanwhile; an
// item whose delay was started again is only requeued), followed by
// LetEventsRun; with RDYQ empty, the purge check when it is due,
// else the idle wait. Can wait.
void WorkerMain(ThreadHandle thread);

// Runs the item's one pending job of highest priority (recreate, set size,
// whole file, copy ranges: the chunk copy job only once the others are
// done), then requeues the item. The caller holds the item's file lock.
//
// A job that fails (and a job that would change the copy while its update
// bracket cannot be opened, answered with the bracket's error) leaves the
// store copy behind its live file, but never destroys it: the work is kept
// as a copy of the whole live file, rebuilt in place, and tried again after
// a growing pause (PostponeFailedWork); the item keeps its update marker
// until its copy is whole. Only when the live file itself is gone is the
// work dropped. Answers the job's result (0 when nothing ran). Can wait.
uint32_t RunNextJob(VolumeFile* item);

// Wakes the worker if it waits; does nothing otherwise. Does not wait (it
// is also the time-out's hand-off).
void WakeWorker();

// Runs all pending work on the calling thread (FlushAll), then asks the
// worker to stop and wakes it. Nothing waits for the worker to end. Can
// wait.
void StopWorker();

}  // namespace vaultix
