// What a program pays per 4 KiB write to a protected file whose store
// keeps versions of in-place edits, with a work delay, the writes recorded for the worker:
// the same body and budget as the run without versions.
#include "bench/support/capture_writes.h"

int main(int argc, char** argv) {
  using vaultix::bench::StoreCopyAfterWrites;
  return vaultix::bench::RunCaptureWriteBench(
      argc, argv,
      {"capture-deferred-versions", 500, StoreCopyAfterWrites::kUntouched, "BM_ProtectedWriteDeferredVersions", 1.3},
      true);
}
