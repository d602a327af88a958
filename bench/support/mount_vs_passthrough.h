// The comparison of the mount-seq-write and mount-rand-write benchmarks:
// one write load through the Vaultix mount against the same load through
// libfuse's passthrough example, over the same host directory.
#pragma once

#include "bench/support/write_loads.h"

namespace vaultix::bench {

// `load` (its directory, file name and seed are filled in here) writes a
// new file in the host directory of drive C:\DATA, through the Vaultix
// mount of a machine with no volume attached (BM_VaultixMount) and through
// the passthrough example (BM_Passthrough), in interleaved runs. Before
// each run the file of the last one is deleted through the mount that
// writes next and the disk is settled (sync); each run ends with the
// host file's fsync (timed, see FioWrite::hostFile), so that both put the
// same bytes on the disk, and checks that the host file has all of them.
// The ratio is the mount's throughput over passthrough's. Answers the
// process's exit status (the ratio line is the last line printed).
int RunMountAgainstPassthrough(int argc, char** argv, const char* name, const FioWrite& load, double budget);

}  // namespace vaultix::bench
