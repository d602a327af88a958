// The capture benchmarks' one body: 4 KiB writes through the ring-3 API to
// a file no rule protects (the baseline) and to a protected file of the
// same folder, on one machine whose store has the case's work delay, so
// both pay the hook and the file system alike and the difference is what
// protection adds on the writer's thread.
#pragma once

#include <cstdint>

#include "bench/support/capture_machine.h"

namespace vaultix::bench {

struct CaptureWriteCase {
  const char* name;             // as given to bench/run
  uint32_t workDelayMs;         // the store's work delay
  StoreCopyAfterWrites expect;  // what the protected run must leave in the store
  const char* protectedBench;   // the registered name of the protected run
  double budget;                // protected / unprotected time per write, at most
};

// Prepares the machine and both files, registers the two runs (a fixed
// number of writes each, so that each repetition pays the settling wait
// once), runs them and prints the ratio line. Answers the process's exit
// code: non-zero when the machine cannot be made or the budget is missed.
// With `versions` the store keeps versions of in-place edits (quiet period
// ten minutes), so each protected write also looks for old bytes to save.
int RunCaptureWriteBench(int argc, char** argv, const CaptureWriteCase& which, bool versions = false);

}  // namespace vaultix::bench
