// Metadata at the speed of a plain FUSE file system: 10,000 creates (open
// O_CREAT and close), stats, renames and deletes of long names in one
// folder, through the Vaultix mount of drive C: (C:\META, no volume
// attached) and through libfuse's passthrough_ll example mounted over a
// twin folder on the same disk, in interleaved rounds of the same run
// (bench/support/metadata_rounds.h: each phase checked on the host). Each
// op's time is the median over the rounds of its per-operation time.
//
// Budget: for every operation, passthrough_ll's time over the mount's
// (the mount's speed relative to passthrough_ll) >= 1.0. The lines before
// the last give each operation's figures; the last line is the ratio of
// the slowest operation. The exit status is 1 when the budget is not met.
//
// Flags: --n=N --rounds=R --phase_limit_s=S; Google Benchmark's flags,
// which scripts/bench passes to every benchmark, are accepted and ignored.
#include <sys/stat.h>

#include <algorithm>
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

using namespace vaultix;
using bench::kMetadataOpNames;
using bench::kMetadataOps;

constexpr const char* kName = "mount-metadata";
constexpr double kBudget = 1.0;

int Unavailable(const std::string& why) { return bench::PrintRatioUnavailable(kName, why, ">=", kBudget); }

}  // namespace

int main(int argc, char** argv) {
  size_t n = 10000;
  int rounds = 3;
  double phaseLimitSeconds = 300;
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (bench::FlagValue(argv[i], "--n", &v))
      n = std::strtoull(v, nullptr, 10);
    else if (bench::FlagValue(argv[i], "--rounds", &v))
      rounds = std::max(1, std::atoi(v));
    else if (bench::FlagValue(argv[i], "--phase_limit_s", &v))
      phaseLimitSeconds = std::atof(v);
    else if (std::strncmp(argv[i], "--benchmark_", 12) != 0) {
      std::fprintf(stderr, "%s: unknown flag %s\n", kName, argv[i]);
      return 2;
    }
  }
  if (n == 0) return Unavailable("--n must be at least 1");

  bench::MountMachine machine(bench::MountMachineOptions{});
  if (!machine.ok()) return Unavailable(machine.error());
  const std::string twin = machine.Folder() + "/twin";
  const std::string passMountpoint = machine.Folder() + "/pass";
  std::error_code e;
  std::filesystem::create_directories(twin + "/META", e);
  std::filesystem::create_directories(passMountpoint, e);
  if (e) return Unavailable("cannot create the twin folder: " + e.message());
  if (mkdir(machine.Mounted("C:\\META").c_str(), 0755) != 0) {
    return Unavailable("mkdir through the mount: " + std::string(std::strerror(errno)));
  }
  std::unique_ptr<bench::PassthroughMount> passthrough = bench::PassthroughMount::LowLevel(passMountpoint, twin);
  if (!passthrough->ok()) return Unavailable(passthrough->error());

  const std::vector<bench::MetadataTarget> both = {
      {"vaultix", machine.Mounted("C:\\META"), machine.Host("C:\\META")},
      {"passthrough_ll", passthrough->Mounted(twin + "/META"), twin + "/META"},
  };
  std::printf("%s: N=%zu, %d rounds each, in turn\n", kName, n, rounds);
  std::fflush(stdout);
  std::vector<std::array<double, kMetadataOps>> medians;
  bench::MetadataRound partial;
  if (std::string error = bench::MeasureMetadata(both, n, rounds, phaseLimitSeconds, &medians, &partial);
      !error.empty()) {
    return Unavailable(error);
  }
  double worst = 1e300;
  const char* worstOp = "";
  for (int op = 0; op < kMetadataOps; ++op) {
    const double ratio = medians[1][op] / medians[0][op];
    std::printf("%s %-6s: vaultix %9.2f us/op, passthrough_ll %9.2f us/op, ratio %.3f\n", kName, kMetadataOpNames[op],
                medians[0][op] * 1e6, medians[1][op] * 1e6, ratio);
    if (ratio < worst) {
      worst = ratio;
      worstOp = kMetadataOpNames[op];
    }
  }
  std::printf("%s: the slowest operation against passthrough_ll is %s\n", kName, worstOp);
  std::printf("%s: ratio %.3f (budget >= %.2f)\n", kName, worst, kBudget);
  return worst >= kBudget ? 0 : 1;
}
