#include "bench/support/protected_mount_writes.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/host_files.h"
#include "bench/support/mount_machine.h"
#include "bench/support/ratio.h"
#include "bench/support/write_loads.h"

namespace vaultix {
namespace {

constexpr uint64_t kFileBytes = 256u << 20;
constexpr uint32_t kSettleMs = 60000;
constexpr const char* kProtected = "C:\\DOCS\\SEQ.DOC";
constexpr const char* kUnprotected = "C:\\DOCS\\SEQ.TXT";

bench::MountMachine* machine = nullptr;
uint32_t workDelayMs = 0;
uint32_t seed = 1;

std::string FileName(const std::string& dosPath) { return dosPath.substr(dosPath.rfind('\\') + 1); }

// One run of the writes over `dosPath` through the mount, timed by fio,
// on a settled disk with the store at rest before and after.
std::string TimedWrite(const std::string& dosPath, double* seconds) {
  if (!machine->WaitUntilStoreAtRest(kSettleMs)) return "the store does not come to rest before the writes";
  sync();
  bench::FioWrite job;
  job.rw = "write";
  job.blockSize = "1M";
  job.bytes = kFileBytes;
  job.directory = machine->Mounted("C:\\DOCS");
  job.fileName = FileName(dosPath);
  job.seed = ++seed;
  job.hostFile = machine->Host(dosPath);
  std::string error = bench::RunWrites(job, machine->Folder() + "/fio.json", seconds);
  struct stat st {};
  if (error.empty() &&
      (stat(machine->Host(dosPath).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kFileBytes)) {
    error = "the live file " + machine->Host(dosPath) + " does not hold the bytes written";
  }
  // With no work delay the writes were written through: the store copy is
  // current the moment fio is done, before any worker could have run.
  if (error.empty() && workDelayMs == 0 && dosPath == kProtected) {
    if (std::string d = bench::CompareHostFiles(machine->Host(dosPath), machine->StoreCopy(dosPath)); !d.empty()) {
      error = "the writes were not written through to the store copy: " + d;
    }
  }
  if (error.empty() && !machine->WaitUntilStoreAtRest(workDelayMs + kSettleMs)) {
    error = "the store does not come to rest after the writes to " + dosPath;
  }
  return error;
}

void TimeWrites(benchmark::State& state, const char* dosPath) {
  bench::TimeWriteRuns(
      state, [dosPath](double* seconds) { return TimedWrite(dosPath, seconds); }, kFileBytes);
}

int Unavailable(const bench::ProtectedMountCase& which, const std::string& why) {
  return bench::PrintRatioUnavailable(which.name, why, ">=", which.budget);
}

}  // namespace

namespace bench {

int RunProtectedMountWrites(int argc, char** argv, const ProtectedMountCase& which) {
  bench::MountMachine mounted(bench::MountMachineOptions{.attachStore = true, .workDelayMs = which.workDelayMs});
  if (!mounted.ok()) return Unavailable(which, mounted.error());
  machine = &mounted;
  workDelayMs = which.workDelayMs;
  benchmark::RegisterBenchmark("BM_ProtectedWrites", [](benchmark::State& state) { TimeWrites(state, kProtected); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_UnprotectedWrites", [](benchmark::State& state) { TimeWrites(state, kUnprotected); })
      ->UseManualTime()
      ->Iterations(1);
  // Both files exist before the measured runs, so that every run
  // overwrites a file in place, and the protected one has its store copy.
  double ignored = 0;
  for (const char* dosPath : {kProtected, kUnprotected}) {
    if (std::string error = TimedWrite(dosPath, &ignored); !error.empty()) return Unavailable(which, error);
  }
  if (std::string error = bench::CompareHostFiles(mounted.Host(kProtected), mounted.StoreCopy(kProtected));
      !error.empty()) {
    return Unavailable(
        which, "the store copy of " + std::string(kProtected) + " is not current after it was written: " + error);
  }

  // Time is the divisor: the unprotected writes' time over the protected
  // ones' is the protected writes' throughput over the unprotected ones'.
  const bench::RatioSetup setup{which.name, "BM_ProtectedWrites", "BM_UnprotectedWrites", ">=", which.budget};
  int status = bench::RunRatioBenchmark(argc, argv, setup);

  // The last run's bytes must have reached the store by the time it is
  // detached; this line then replaces the ratio line as the last one.
  std::string error = mounted.DetachStore();
  if (error.empty()) {
    if (std::string d = bench::CompareHostFiles(mounted.Host(kProtected), mounted.StoreCopy(kProtected)); !d.empty()) {
      error = "after the detach the store copy of " + std::string(kProtected) + " differs from the live file: " + d;
    }
  }
  struct stat st {};
  if (error.empty() && stat(mounted.StoreCopy(kUnprotected).c_str(), &st) == 0) {
    error = std::string(kUnprotected) + " is not meant to be protected, yet has a store copy";
  }
  machine = nullptr;
  if (!error.empty()) return Unavailable(which, error);
  return status;
}

}  // namespace bench
}  // namespace vaultix
