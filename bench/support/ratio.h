// The benchmark convention: a benchmark measures a baseline and a subject
// in the same run and prints, as its last line,
//   NAME: ratio X (budget OP Y)
// where X is the subject's time per iteration over the baseline's. The
// process exits 0 when the ratio meets the budget and 1 when it does not.
#pragma once

#include <string>

namespace vaultix::bench {

struct RatioSetup {
  const char* name;      // the benchmark's name, as given to bench/run
  const char* baseline;  // the registered benchmark that is the baseline
  const char* subject;   // the registered benchmark that is measured
  const char* op;        // "<=" or ">="
  double budget;         // the ratio the subject must meet
};

// Runs every registered benchmark (Google Benchmark flags in argv apply),
// then prints the ratio line. Each benchmark's time is the median of its
// repetitions' real time per iteration; repetitions of all benchmarks are
// interleaved in random order (9 unless argv says otherwise).
int RunRatioBenchmark(int argc, char** argv, const RatioSetup& setup);

// Prints the last line of a benchmark that could not measure,
//   NAME: ratio unavailable (WHY) (budget OP Y)
// and answers 1, its exit status.
int PrintRatioUnavailable(const std::string& name, const std::string& why, const char* op, double budget);
// The same for `setup`'s name and budget.
int PrintRatioUnavailable(const RatioSetup& setup, const std::string& why);

}  // namespace vaultix::bench
