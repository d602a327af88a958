// What a program pays per 4 KiB write to a protected file while its store
// has no work delay: each write is written through to the store copy on the
// writer's thread before WriteFile returns (the caller's bytes are written
// at the same place of the open store copy).
#include "bench/support/capture_writes.h"

int main(int argc, char** argv) {
  using vaultix::bench::StoreCopyAfterWrites;
  return vaultix::bench::RunCaptureWriteBench(
      argc, argv, {"capture-writethrough", 0, StoreCopyAfterWrites::kCurrent, "BM_ProtectedWriteThrough", 2.0});
}
