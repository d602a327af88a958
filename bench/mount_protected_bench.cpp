// Protected writes through the mount while the store has a work delay: the
// writer records ranges, and the worker copies them once the delay passes
// (bench/support/protected_mount_writes.h has the whole design).
#include "bench/support/protected_mount_writes.h"

int main(int argc, char** argv) {
  return vaultix::bench::RunProtectedMountWrites(argc, argv, {"mount-protected", 500, 0.7});
}
