// What a program pays per 4 KiB write to a protected file while its store
// has a work delay: the write reaches the live file and its range is
// recorded for the worker, which copies nothing while the writes go on
// (each write starts the 500 ms delay again).
#include "bench/support/capture_writes.h"

int main(int argc, char** argv) {
  using vaultix::bench::StoreCopyAfterWrites;
  return vaultix::bench::RunCaptureWriteBench(
      argc, argv, {"capture-deferred", 500, StoreCopyAfterWrites::kUntouched, "BM_ProtectedWriteDeferred", 1.3});
}
