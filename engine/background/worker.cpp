#include "engine/background/worker.h"

#include "engine/core/driver_state.h"

namespace vaultix {

WorkerState workerState;

// Work that a fired time-out handed over; re-examining waiting items comes
// with the work queues, until then there is nothing to re-examine.
static void NoWaitingItems() {}

void WorkerMain(ThreadHandle thread) {
  workerState.wakeId = thread;
  for (;;) {
    RunPendingTimeoutWork(NoWaitingItems);
    // The tests, the count and the wait run with no waiting call in between,
    // so neither a stop request nor a time-out's hand-off can slip past.
    if (workerState.stopRequests == 0 && driverState.timeoutWorkPending == 0) {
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
  ++workerState.stopRequests;
  WakeWorker();
}

}  // namespace vaultix
