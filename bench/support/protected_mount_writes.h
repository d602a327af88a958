// The body of the protected-mount write benchmarks: sequential 1 MiB
// writes over a 256 MiB file, ended by an fsync (fio), through the Vaultix
// mount of drive C:, to a protected file against the same writes to an
// unprotected one. The machine has the directory store C:\VAULT attached,
// protecting the DOC files under C:\DOCS\ with the case's work delay: the
// subject writes C:\DOCS\SEQ.DOC, the baseline C:\DOCS\SEQ.TXT (a type the
// store does not protect), through the same mount.
//
// Each run overwrites its file in place with bytes of its own (fio's seed
// is the run's number). Before and after every run the store is brought to
// rest, untimed: the worker's copy of a protected run's writes, which
// begins once the work delay has passed, is not charged to the next run.
// The ratio is the protected writes' throughput over the unprotected ones'.
//
// After the measured runs the store is detached (which brings every store
// copy up to date) and the store copy of SEQ.DOC must equal its live file,
// and SEQ.TXT must have none; otherwise the benchmark fails.
#pragma once

#include <cstdint>

namespace vaultix::bench {

struct ProtectedMountCase {
  const char* name;      // as given to bench/run
  uint32_t workDelayMs;  // the store's work delay (0: every write is written through)
  double budget;         // protected throughput over unprotected, at least
};

// Runs the case and prints its ratio line; answers the process's exit code.
int RunProtectedMountWrites(int argc, char** argv, const ProtectedMountCase& which);

}  // namespace vaultix::bench
