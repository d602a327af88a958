// Random 4 KiB writes over a new 64 MiB file, every block once, ended by an
// fsync (fio) and an fsync of the host file (libfuse's passthrough example
// does not pass fsync on, so only this one makes both put the bytes on the
// disk), through the Vaultix mount of drive C: with no volume
// attached, against the same writes through libfuse's passthrough example
// over the same host directory. The ratio is the mount's throughput over
// passthrough's.
#include "bench/support/mount_vs_passthrough.h"

int main(int argc, char** argv) {
  vaultix::bench::FioWrite load;
  load.rw = "randwrite";
  load.blockSize = "4k";
  load.bytes = 64u << 20;
  load.fileName = "RAND.BIN";
  return vaultix::bench::RunMountAgainstPassthrough(argc, argv, "mount-rand-write", load, 0.8);
}
