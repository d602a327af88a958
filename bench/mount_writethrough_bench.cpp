// Protected writes through the mount while the store has no work delay:
// each write reaches the store copy on the writer's thread before it
// returns, so a protected write costs at least two writes
// (bench/support/protected_mount_writes.h has the whole design).
#include "bench/support/protected_mount_writes.h"

int main(int argc, char** argv) {
  return vaultix::bench::RunProtectedMountWrites(argc, argv, {"mount-writethrough", 0, 0.5});
}
