// Extracting a tree of headers with tar: a tar of /usr/include (made once
// per run in the machine's folder; --source=DIR for another tree) is
// extracted by GNU tar through libfuse's passthrough_ll example over a
// twin folder, through the Vaultix mount into a folder that nothing
// protects (C:\TREEn), and through the Vaultix mount into the protected
// folder C:\DOCS\ (C:\DOCS\TREEn), where the directory store C:\VAULT
// protects the header and C files (.H and .C) with a 500 ms work delay,
// all in one machine and one run, in interleaved rounds. Each extraction
// goes into a new folder of its own; the disk is settled (sync) and the
// store brought to rest before each one, untimed, so the store copies of
// one round are not charged to the next.
//
// After every extraction the tree on the host is compared with the tar's
// (the same number of folders, files and links, and of file bytes), so an
// extraction that did something else fails the run instead of being
// measured; at the end the store must hold copies of the first protected
// extraction.
//
// Budgets, both of which must be met (the exit status is 1 otherwise):
// passthrough_ll's time over the unprotected extraction's >= 1.0, and over
// the protected extraction's >= 0.8, each the median of the rounds. The
// line before the last is the protected ratio, the last line the
// unprotected one.
//
// Flags: --rounds=R --source=DIR; Google Benchmark's flags, which
// scripts/bench passes to every benchmark, are accepted and ignored.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/flags.h"
#include "bench/support/mount_machine.h"
#include "bench/support/passthrough_mount.h"
#include "bench/support/ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vaultix;

constexpr const char* kName = "mount-untar";
constexpr double kUnprotectedBudget = 1.0;
constexpr double kProtectedBudget = 0.8;
constexpr uint32_t kWorkDelayMs = 500;
constexpr uint32_t kSettleMs = 120000;

// Runs a program to its end; "" or what failed.
std::string Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return "cannot run " + argv[0];
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost " + argv[0];
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    return line + "failed (status " + std::to_string(status) + ")";
  }
  return "";
}

// What a tree holds, links not followed.
struct TreeFigures {
  size_t folders = 0, files = 0, links = 0;
  uint64_t bytes = 0;
  bool operator==(const TreeFigures& o) const {
    return folders == o.folders && files == o.files && links == o.links && bytes == o.bytes;
  }
  std::string Text() const {
    return std::to_string(folders) + " folders, " + std::to_string(files) + " files of " + std::to_string(bytes) +
           " bytes, " + std::to_string(links) + " links";
  }
};

TreeFigures FiguresOf(const std::string& root) {
  TreeFigures f;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(root, e); !e && it != fs::end(it); it.increment(e)) {
    const fs::file_status st = it->symlink_status(e);
    if (fs::is_symlink(st))
      ++f.links;
    else if (fs::is_directory(st))
      ++f.folders;
    else if (fs::is_regular_file(st)) {
      ++f.files;
      f.bytes += it->file_size(e);
    }
  }
  return f;
}

struct Target {
  std::string label;
  std::string parent;      // where the extraction folders are made, as tar reaches it
  std::string hostParent;  // the same folder on the host
  std::string prefix;      // of the extraction folders' names
  bool store = false;      // the store is brought to rest before it
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Unavailable(const std::string& why) {
  std::printf("%s protected: ratio unavailable (budget >= %.2f)\n", kName, kProtectedBudget);
  return bench::PrintRatioUnavailable(kName, why, ">=", kUnprotectedBudget);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string source = "/usr/include";
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (bench::FlagValue(argv[i], "--rounds", &v))
      rounds = std::max(1, std::atoi(v));
    else if (bench::FlagValue(argv[i], "--source", &v))
      source = v;
    else if (std::strncmp(argv[i], "--benchmark_", 12) != 0) {
      std::fprintf(stderr, "%s: unknown flag %s\n", kName, argv[i]);
      return 2;
    }
  }
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  if (!fs::is_directory(source)) return Unavailable(source + " is not a folder");

  bench::MountMachineOptions options;
  options.attachStore = true;
  options.workDelayMs = kWorkDelayMs;
  options.protectedTypes = {"H", "C"};
  bench::MountMachine machine(options);
  if (!machine.ok()) return Unavailable(machine.error());

  // The tar, made once; its tree unpacked on the host is the reference.
  const fs::path sourcePath(source);
  const std::string archive = machine.Folder() + "/tree.tar";
  if (std::string e =
          Run({"tar", "cf", archive, "-C", sourcePath.parent_path().string(), sourcePath.filename().string()});
      !e.empty()) {
    return Unavailable(e);
  }
  const std::string reference = machine.Folder() + "/reference";
  std::error_code e;
  fs::create_directories(reference, e);
  if (e) return Unavailable("cannot create " + reference);
  if (std::string why = Run({"tar", "xf", archive, "-C", reference}); !why.empty()) return Unavailable(why);
  const TreeFigures expected = FiguresOf(reference);

  const std::string twin = machine.Folder() + "/twin";
  const std::string passMountpoint = machine.Folder() + "/pass";
  fs::create_directories(twin, e);
  fs::create_directories(passMountpoint, e);
  if (e) return Unavailable("cannot create the twin folder: " + e.message());
  // passthrough_ll keeps a descriptor for every entry the kernel knows: it
  // is mounted afresh for each of its extractions, so that the rounds do
  // not add up beyond the process's limit.
  std::unique_ptr<bench::PassthroughMount> passthrough = bench::PassthroughMount::LowLevel(passMountpoint, twin);
  if (!passthrough->ok()) return Unavailable(passthrough->error());

  const std::vector<Target> targets = {
      {"passthrough_ll", passthrough->Mounted(twin), twin, "TREE", false},
      {"vaultix", machine.Mounted("C:\\"), machine.Host("C:\\"), "TREE", true},
      {"vaultix protected", machine.Mounted("C:\\DOCS"), machine.Host("C:\\DOCS"), "TREE", true},
  };
  std::printf("%s: %s (%s), %d rounds, in turn\n", kName, source.c_str(), expected.Text().c_str(), rounds);
  std::fflush(stdout);
  std::vector<std::vector<double>> times(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t t = 0; t < targets.size(); ++t) {
      const Target& target = targets[t];
      if (t == 0 && r > 0) {
        passthrough.reset();
        passthrough = bench::PassthroughMount::LowLevel(passMountpoint, twin);
        if (!passthrough->ok()) return Unavailable(passthrough->error());
      }
      const std::string folder = target.prefix + std::to_string(r + 1);
      if (mkdir((target.parent + "/" + folder).c_str(), 0755) != 0) {
        return Unavailable("mkdir " + target.parent + "/" + folder + ": " + std::strerror(errno));
      }
      if (target.store && !machine.WaitUntilStoreAtRest(kSettleMs)) {
        return Unavailable("the store does not come to rest before " + target.label);
      }
      sync();
      const Clock::time_point start = Clock::now();
      if (std::string why = Run({"tar", "xf", archive, "-C", target.parent + "/" + folder}); !why.empty()) {
        return Unavailable(target.label + ": " + why);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const TreeFigures got = FiguresOf(target.hostParent + "/" + folder);
      if (!(got == expected)) {
        return Unavailable(target.label + " extracted " + got.Text() + ", not " + expected.Text());
      }
      times[t].push_back(seconds);
    }
  }
  const double pass = Median(times[0]), unprotected = Median(times[1]), protectedTime = Median(times[2]);
  for (size_t t = 0; t < targets.size(); ++t) {
    std::printf("%s %-18s %.3f s (median of %d)\n", kName, targets[t].label.c_str(), Median(times[t]), rounds);
  }
  if (std::string why = machine.DetachStore(); !why.empty()) return Unavailable("the store does not detach: " + why);
  // The protected extraction was protected: the store holds copies of it.
  if (FiguresOf(machine.StoreCopy("C:\\DOCS\\TREE1")).files == 0) {
    return Unavailable("the store holds no copy of the protected extraction");
  }
  const double unprotectedRatio = pass / unprotected, protectedRatio = pass / protectedTime;
  std::printf("%s protected: ratio %.3f (budget >= %.2f)\n", kName, protectedRatio, kProtectedBudget);
  std::printf("%s: ratio %.3f (budget >= %.2f)\n", kName, unprotectedRatio, kUnprotectedBudget);
  return unprotectedRatio >= kUnprotectedBudget && protectedRatio >= kProtectedBudget ? 0 : 1;
}
