// The worker thread: performs the deferred work of all volumes, and sleeps
// when there is none until somebody wakes it.
#pragma once

#include <cstdint>

#include "engine/core/kernel_services.h"

namespace vaultix {

struct WorkerState {
  // The worker's own thread handle while its loop runs: the identifier it
  // waits on and wakers signal; 0 before and after.
  uint32_t wakeId = 0;
  // When the next purge check of all volumes is due (file-time units); all
  // ones means none is due.
  uint64_t nextPurgeDue = 0;
  // Any non-zero value ends the loop.
  uint32_t stopRequests = 0;
  // Non-zero while the worker is (about to be) asleep.
  uint32_t waitCount = 0;
};

extern WorkerState workerState;

// The thread body; returns only after a stop request. Can wait.
void WorkerMain(ThreadHandle thread);

// Wakes the worker if it waits; does nothing otherwise. Does not wait.
void WakeWorker();

// Runs all pending work on the calling thread, then asks the worker to
// stop and wakes it. Nothing waits for the worker to end. Can wait.
void StopWorker();

}  // namespace vaultix
