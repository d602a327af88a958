// Sequential 1 MiB writes of a new 256 MiB file, ended by an fsync (fio)
// and an fsync of the host file (libfuse's passthrough example does not
// pass fsync on, so only this one makes both put the bytes on the disk),
// through the Vaultix mount of drive C: with no volume attached, against
// the same writes through libfuse's passthrough example over the same host
// directory. The ratio is the mount's throughput over passthrough's.
#include "bench/support/mount_vs_passthrough.h"

int main(int argc, char** argv) {
  vaultix::bench::FioWrite load;
  load.rw = "write";
  load.blockSize = "1M";
  load.bytes = 256u << 20;
  load.fileName = "SEQ.BIN";
  return vaultix::bench::RunMountAgainstPassthrough(argc, argv, "mount-seq-write", load, 0.8);
}
