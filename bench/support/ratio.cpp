#include "bench/support/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vaultix::bench {
namespace {

// Prints as the console reporter does and keeps each run's time per
// iteration by benchmark name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}  // no colours: the ratio line stays plain

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median time per iteration of a benchmark, or a negative value if it did not run.
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int RunRatioBenchmark(int argc, char** argv, const RatioSetup& setup) {
  // Several repetitions by default, so one noisy run does not decide.
  std::vector<char*> args(argv, argv + argc);
  // Several repetitions, interleaved in random order, so that a noisy
  // stretch of time hits both benchmarks alike and one run does not decide.
  bool hasRepetitions = false;
  bool hasInterleaving = false;
  for (int i = 1; i < argc; ++i) {
    hasRepetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    hasInterleaving |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!hasRepetitions) args.push_back(repetitions);
  if (!hasInterleaving) args.push_back(interleaving);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double base = reporter.Median(setup.baseline);
  double subject = reporter.Median(setup.subject);
  if (base <= 0 || subject < 0) {
    return PrintRatioUnavailable(
        setup, std::string("baseline ") + setup.baseline + " or subject " + setup.subject + " did not run");
  }
  double ratio = subject / base;
  bool met = std::strcmp(setup.op, ">=") == 0 ? ratio >= setup.budget : ratio <= setup.budget;
  std::printf("%s: ratio %.3f (budget %s %.2f)\n", setup.name, ratio, setup.op, setup.budget);
  return met ? 0 : 1;
}

int PrintRatioUnavailable(const std::string& name, const std::string& why, const char* op, double budget) {
  std::printf("%s: ratio unavailable (%s) (budget %s %.2f)\n", name.c_str(), why.c_str(), op, budget);
  return 1;
}

int PrintRatioUnavailable(const RatioSetup& setup, const std::string& why) {
  return PrintRatioUnavailable(setup.name, why, setup.op, setup.budget);
}

}  // namespace vaultix::bench
