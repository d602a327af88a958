// Metadata operations in one large folder: N creates (open O_CREAT and
// close), N stats, N renames and N deletes of long names in one directory,
// through the Vaultix mount of drive C: (C:\BIG, no volume attached) and
// through libfuse's passthrough_ll example mounted over a twin folder on
// the same disk, in the same run. Rounds of the two alternate; each op's
// time is the median over the rounds of its per-operation time.
//
// Budgets, both of which must be met (the exit status is 1 otherwise):
//   - at N (default 10,000), for every operation, passthrough's time over
//     the mount's (the mount's speed relative to passthrough) >= 0.8;
//   - at the large N (default 100,000), for every operation, the mount's
//     per-operation time over its time at N <= 1.5: an operation's cost
//     does not grow with the folder's size. Only the mount runs at that
//     size: passthrough_ll holds a descriptor for every entry the kernel
//     knows, more than the process limit allows on many machines.
// The last line is the first budget's ratio, for the slowest operation;
// the line before it the second one's.
//
// After each phase the host folder is checked (all N files there after
// the creates and the stats, under their new names after the renames,
// empty after the deletes), so a phase that did something else fails the
// run instead of being measured. A phase that has not finished after
// --phase_limit_s seconds is stopped: the run fails with the time per
// operation of what was done (a lower bound, since each operation costs
// at least as much as the ones before it).
//
// Flags: --n=N --large_n=N (0 skips the large run) --rounds=R
// --large_rounds=R --phase_limit_s=S; Google Benchmark's flags, which
// scripts/bench passes to every benchmark, are accepted and ignored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/flags.h"
#include "bench/support/metadata_rounds.h"
#include "bench/support/mount_machine.h"
#include "bench/support/passthrough_mount.h"
#include "bench/support/ratio.h"

namespace {

namespace fs = std::filesystem;
using namespace vaultix;
using bench::kMetadataOpNames;
using bench::kMetadataOps;
using bench::MetadataRound;
using bench::MetadataTarget;

constexpr const char* kName = "mount-bigdir";
constexpr double kSpeedBudget = 0.8;
constexpr double kGrowthBudget = 1.5;

struct Settings {
  size_t n = 10000;
  size_t largeN = 100000;
  int rounds = 3;
  int largeRounds = 1;
  double phaseLimitSeconds = 300;
};

int Unavailable(const std::string& why) { return bench::PrintRatioUnavailable(kName, why, ">=", kSpeedBudget); }

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (bench::FlagValue(argv[i], "--n", &v))
      s.n = std::strtoull(v, nullptr, 10);
    else if (bench::FlagValue(argv[i], "--large_n", &v))
      s.largeN = std::strtoull(v, nullptr, 10);
    else if (bench::FlagValue(argv[i], "--rounds", &v))
      s.rounds = std::max(1, std::atoi(v));
    else if (bench::FlagValue(argv[i], "--large_rounds", &v))
      s.largeRounds = std::max(1, std::atoi(v));
    else if (bench::FlagValue(argv[i], "--phase_limit_s", &v))
      s.phaseLimitSeconds = std::atof(v);
    else if (std::strncmp(argv[i], "--benchmark_", 12) != 0) {
      std::fprintf(stderr, "%s: unknown flag %s\n", kName, argv[i]);
      return 2;
    }
  }
  if (s.n == 0) return Unavailable("--n must be at least 1");

  bench::MountMachine machine(bench::MountMachineOptions{});
  if (!machine.ok()) return Unavailable(machine.error());
  std::string twin = machine.Folder() + "/twin";
  std::string passMountpoint = machine.Folder() + "/pass";
  std::error_code e;
  fs::create_directories(twin + "/BIG", e);
  fs::create_directories(passMountpoint, e);
  if (e) return Unavailable("cannot create the twin folder: " + e.message());
  // The drive's folder is made through the mount, as a program would.
  if (mkdir(machine.Mounted("C:\\BIG").c_str(), 0755) != 0) {
    return Unavailable("mkdir through the mount: " + std::string(std::strerror(errno)));
  }
  std::unique_ptr<bench::PassthroughMount> passthrough = bench::PassthroughMount::LowLevel(passMountpoint, twin);
  if (!passthrough->ok()) return Unavailable(passthrough->error());

  const MetadataTarget vaultixTarget{"vaultix", machine.Mounted("C:\\BIG"), machine.Host("C:\\BIG")};
  const MetadataTarget passTarget{"passthrough_ll", passthrough->Mounted(twin + "/BIG"), twin + "/BIG"};
  std::vector<MetadataTarget> both = {vaultixTarget, passTarget};

  std::printf("%s: N=%zu, %d rounds each, in turn\n", kName, s.n, s.rounds);
  std::fflush(stdout);
  std::vector<std::array<double, kMetadataOps>> atN;
  MetadataRound partial;
  if (std::string error = bench::MeasureMetadata(both, s.n, s.rounds, s.phaseLimitSeconds, &atN, &partial);
      !error.empty()) {
    return Unavailable(error);
  }
  double worstSpeed = 1e300;
  const char* worstOp = "";
  for (int op = 0; op < kMetadataOps; ++op) {
    double ratio = atN[1][op] / atN[0][op];
    std::printf("%s %-6s N=%zu: vaultix %9.2f us/op, passthrough_ll %9.2f us/op, ratio %.3f\n", kName,
                kMetadataOpNames[op], s.n, atN[0][op] * 1e6, atN[1][op] * 1e6, ratio);
    if (ratio < worstSpeed) {
      worstSpeed = ratio;
      worstOp = kMetadataOpNames[op];
    }
  }
  bool met = worstSpeed >= kSpeedBudget;

  if (s.largeN > 0) {
    std::printf("%s: N=%zu, %d rounds of the mount alone\n", kName, s.largeN, s.largeRounds);
    std::fflush(stdout);
    std::vector<std::array<double, kMetadataOps>> atLarge;
    // The mount alone: passthrough_ll keeps a descriptor open for every
    // entry the kernel knows, more than a process may hold here at this
    // size, and the budget is the mount's own growth.
    const std::vector<MetadataTarget> mountOnly = {vaultixTarget};
    if (std::string error =
            bench::MeasureMetadata(mountOnly, s.largeN, s.largeRounds, s.phaseLimitSeconds, &atLarge, &partial);
        !error.empty()) {
      bench::PrintRatioUnavailable(std::string(kName) + " growth", error, "<=", kGrowthBudget);
      met = false;
    } else {
      double worstGrowth = 0;
      const char* growthOp = "";
      for (int op = 0; op < kMetadataOps; ++op) {
        double growth = atLarge[0][op] / atN[0][op];
        std::printf("%s %-6s N=%zu: vaultix %9.2f us/op (%.3f of N=%zu)\n", kName, kMetadataOpNames[op], s.largeN,
                    atLarge[0][op] * 1e6, growth, s.n);
        if (growth > worstGrowth) {
          worstGrowth = growth;
          growthOp = kMetadataOpNames[op];
        }
      }
      std::printf("%s growth (vaultix per-op time at N=%zu over N=%zu, %s): ratio %.3f (budget <= %.2f)\n", kName,
                  s.largeN, s.n, growthOp, worstGrowth, kGrowthBudget);
      met = met && worstGrowth <= kGrowthBudget;
    }
  }
  std::printf("%s: the slowest operation against passthrough_ll at N=%zu is %s\n", kName, s.n, worstOp);
  std::printf("%s: ratio %.3f (budget >= %.2f)\n", kName, worstSpeed, kSpeedBudget);
  return met ? 0 : 1;
}
