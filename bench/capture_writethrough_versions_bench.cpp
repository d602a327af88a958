// What a program pays per 4 KiB write to a protected file whose store
// keeps versions of in-place edits, with no work delay, each write written through on the writer's thread:
// the same body and budget as the run without versions.
#include "bench/support/capture_writes.h"

int main(int argc, char** argv) {
  using vaultix::bench::StoreCopyAfterWrites;
  return vaultix::bench::RunCaptureWriteBench(
      argc, argv,
      {"capture-writethrough-versions", 0, StoreCopyAfterWrites::kCurrent, "BM_ProtectedWriteThroughVersions", 2.5},
      true);
}
