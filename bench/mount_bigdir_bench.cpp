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
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/mount_machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vaultix;

constexpr const char* kName = "mount-bigdir";
constexpr double kSpeedBudget = 0.8;
constexpr double kGrowthBudget = 1.5;

enum Op { kCreate, kStat, kRename, kDelete, kOps };
constexpr std::array<const char*, kOps> kOpNames = {"create", "stat", "rename", "delete"};

struct Settings {
  size_t n = 10000;
  size_t largeN = 100000;
  int rounds = 3;
  int largeRounds = 1;
  double phaseLimitSeconds = 300;
};

// The per-operation times (seconds) of one round, or why it failed.
struct Round {
  std::array<double, kOps> perOp{};
  std::string error;
  bool stopped = false;  // a phase ran past the limit; error says which
};

// Long names, as programs make them: each also gets an 8.3 alias on the
// drive.
std::string FileName(size_t i, bool renamed) {
  char name[64];
  std::snprintf(name, sizeof name, renamed ? "renamed-entry-%07zu.data" : "bigdir-entry-%07zu.data", i);
  return name;
}

// How many entries of `hostDir` start with `prefix`; -1 when it cannot be read.
long CountEntries(const std::string& hostDir, const char* prefix, long* others) {
  DIR* d = opendir(hostDir.c_str());
  if (d == nullptr) return -1;
  long count = 0;
  *others = 0;
  size_t length = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strncmp(e->d_name, prefix, length) == 0) ++count;
    else ++*others;
  }
  closedir(d);
  return count;
}

std::string CheckHost(const std::string& hostDir, const char* prefix, size_t expected, const char* after) {
  long others = 0;
  long count = CountEntries(hostDir, prefix, &others);
  if (count < 0) return "cannot list " + hostDir;
  if (static_cast<size_t>(count) != expected || others != 0) {
    return std::string("after the ") + after + " " + hostDir + " holds " + std::to_string(count) + " entries named " +
           prefix + "... and " + std::to_string(others) + " others, not " + std::to_string(expected) + " and 0";
  }
  return "";
}

// One operation on entry i in `dir`; "" or what failed.
std::string DoOp(Op op, const std::string& dir, size_t i) {
  std::string path = dir + "/" + FileName(i, op == kDelete);
  switch (op) {
    case kCreate: {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return "create " + path + ": " + std::strerror(errno);
      if (close(fd) != 0) return "close " + path + ": " + std::strerror(errno);
      return "";
    }
    case kStat: {
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return "stat " + path + ": " + std::strerror(errno);
      if (!S_ISREG(st.st_mode) || st.st_size != 0) return "stat " + path + ": not an empty file";
      return "";
    }
    case kRename: {
      std::string to = dir + "/" + FileName(i, true);
      if (rename(path.c_str(), to.c_str()) != 0) return "rename " + path + ": " + std::strerror(errno);
      return "";
    }
    case kDelete:
      if (unlink(path.c_str()) != 0) return "unlink " + path + ": " + std::strerror(errno);
      return "";
    default:
      return "no such operation";
  }
}

// Creates, stats, renames and deletes n entries in `dir` (whose host
// folder is `hostDir`), timing each phase.
Round RunRound(const std::string& label, const std::string& dir, const std::string& hostDir, size_t n,
               double limitSeconds) {
  Round round;
  if (std::string e = CheckHost(hostDir, "bigdir-entry-", 0, "last round"); !e.empty()) {
    round.error = e;
    return round;
  }
  sync();
  for (int op = 0; op < kOps; ++op) {
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limitSeconds));
    size_t done = 0;
    for (; done < n; ++done) {
      if (std::string e = DoOp(static_cast<Op>(op), dir, done); !e.empty()) {
        round.error = label + ": " + e;
        return round;
      }
      // The clock is read every 64 operations: the check costs nothing
      // measurable and a stop comes within 64 operations of the limit.
      if ((done & 63) == 63 && Clock::now() > deadline) {
        ++done;
        break;
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.perOp[op] = seconds / static_cast<double>(done);
    if (done < n) {
      char text[256];
      std::snprintf(text, sizeof text, "%s %s at N=%zu stopped after %.0f s with %zu done (%.1f us/op so far)",
                    label.c_str(), kOpNames[op], n, seconds, done, round.perOp[op] * 1e6);
      round.error = text;
      round.stopped = true;
      return round;
    }
    std::string check;
    switch (op) {
      case kCreate:
      case kStat: check = CheckHost(hostDir, "bigdir-entry-", n, kOpNames[op]); break;
      case kRename: check = CheckHost(hostDir, "renamed-entry-", n, "renames"); break;
      default: check = CheckHost(hostDir, "", 0, "deletes"); break;
    }
    if (!check.empty()) {
      round.error = label + ": " + check;
      return round;
    }
  }
  return round;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Target {
  std::string label;
  std::string dir;      // where the operations go
  std::string hostDir;  // the same folder on the host
};

// Rounds of the targets in turn; the median per-op time of each op per
// target. Answers "" or the first failure (and the partial round's times
// in *partial when a phase was stopped).
std::string Measure(const std::vector<Target>& targets, size_t n, int rounds, double limit,
                    std::vector<std::array<double, kOps>>* medians, Round* partial) {
  std::vector<std::array<std::vector<double>, kOps>> times(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t t = 0; t < targets.size(); ++t) {
      Round round = RunRound(targets[t].label, targets[t].dir, targets[t].hostDir, n, limit);
      if (!round.error.empty()) {
        *partial = round;
        return round.error;
      }
      for (int op = 0; op < kOps; ++op) times[t][op].push_back(round.perOp[op]);
    }
  }
  medians->assign(targets.size(), {});
  for (size_t t = 0; t < targets.size(); ++t) {
    for (int op = 0; op < kOps; ++op) (*medians)[t][op] = Median(times[t][op]);
  }
  return "";
}

int Unavailable(const std::string& why) {
  std::printf("%s: ratio unavailable (%s) (budget >= %.2f)\n", kName, why.c_str(), kSpeedBudget);
  return 1;
}

bool Flag(const char* arg, const char* name, const char** value) {
  size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (Flag(argv[i], "--n", &v)) s.n = std::strtoull(v, nullptr, 10);
    else if (Flag(argv[i], "--large_n", &v)) s.largeN = std::strtoull(v, nullptr, 10);
    else if (Flag(argv[i], "--rounds", &v)) s.rounds = std::max(1, std::atoi(v));
    else if (Flag(argv[i], "--large_rounds", &v)) s.largeRounds = std::max(1, std::atoi(v));
    else if (Flag(argv[i], "--phase_limit_s", &v)) s.phaseLimitSeconds = std::atof(v);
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

  const Target vaultixTarget{"vaultix", machine.Mounted("C:\\BIG"), machine.Host("C:\\BIG")};
  const Target passTarget{"passthrough_ll", passthrough->Mounted(twin + "/BIG"), twin + "/BIG"};
  std::vector<Target> both = {vaultixTarget, passTarget};

  std::printf("%s: N=%zu, %d rounds each, in turn\n", kName, s.n, s.rounds);
  std::fflush(stdout);
  std::vector<std::array<double, kOps>> atN;
  Round partial;
  if (std::string error = Measure(both, s.n, s.rounds, s.phaseLimitSeconds, &atN, &partial); !error.empty()) {
    return Unavailable(error);
  }
  double worstSpeed = 1e300;
  const char* worstOp = "";
  for (int op = 0; op < kOps; ++op) {
    double ratio = atN[1][op] / atN[0][op];
    std::printf("%s %-6s N=%zu: vaultix %9.2f us/op, passthrough_ll %9.2f us/op, ratio %.3f\n", kName, kOpNames[op],
                s.n, atN[0][op] * 1e6, atN[1][op] * 1e6, ratio);
    if (ratio < worstSpeed) {
      worstSpeed = ratio;
      worstOp = kOpNames[op];
    }
  }
  bool met = worstSpeed >= kSpeedBudget;

  if (s.largeN > 0) {
    std::printf("%s: N=%zu, %d rounds of the mount alone\n", kName, s.largeN, s.largeRounds);
    std::fflush(stdout);
    std::vector<std::array<double, kOps>> atLarge;
    // The mount alone: passthrough_ll keeps a descriptor open for every
    // entry the kernel knows, more than a process may hold here at this
    // size, and the budget is the mount's own growth.
    const std::vector<Target> mountOnly = {vaultixTarget};
    if (std::string error = Measure(mountOnly, s.largeN, s.largeRounds, s.phaseLimitSeconds, &atLarge, &partial);
        !error.empty()) {
      std::printf("%s growth: ratio unavailable (%s) (budget <= %.2f)\n", kName, error.c_str(), kGrowthBudget);
      met = false;
    } else {
      double worstGrowth = 0;
      const char* growthOp = "";
      for (int op = 0; op < kOps; ++op) {
        double growth = atLarge[0][op] / atN[0][op];
        std::printf("%s %-6s N=%zu: vaultix %9.2f us/op (%.3f of N=%zu)\n", kName, kOpNames[op], s.largeN,
                    atLarge[0][op] * 1e6, growth, s.n);
        if (growth > worstGrowth) {
          worstGrowth = growth;
          growthOp = kOpNames[op];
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
