// Sequential 1 MiB writes over a 256 MiB file, ended by an fsync (fio),
// through the Vaultix mount of drive C:, to a protected file against the
// same writes to an unprotected one. The machine has the directory store
// C:\VAULT attached, protecting the DOC files under C:\DOCS\ with a 500 ms
// work delay: the subject writes C:\DOCS\SEQ.DOC, the baseline
// C:\DOCS\SEQ.TXT (a type the store does not protect), through the same
// mount.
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
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/capture_machine.h"
#include "bench/support/mount_machine.h"
#include "bench/support/ratio.h"

namespace {

using namespace vaultix;

constexpr uint32_t kWorkDelayMs = 500;
constexpr uint64_t kFileBytes = 256u << 20;
constexpr uint32_t kSettleMs = 60000;
constexpr const char* kProtected = "C:\\DOCS\\SEQ.DOC";
constexpr const char* kUnprotected = "C:\\DOCS\\SEQ.TXT";
constexpr const char* kName = "mount-protected";
constexpr double kBudget = 0.7;

bench::MountMachine* machine = nullptr;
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
  if (error.empty() && (stat(machine->Host(dosPath).c_str(), &st) != 0 ||
                        static_cast<uint64_t>(st.st_size) != kFileBytes)) {
    error = "the live file " + machine->Host(dosPath) + " does not hold the bytes written";
  }
  if (error.empty() && !machine->WaitUntilStoreAtRest(kWorkDelayMs + kSettleMs)) {
    error = "the store does not come to rest after the writes to " + dosPath;
  }
  return error;
}

void TimeWrites(benchmark::State& state, const char* dosPath) {
  for (auto _ : state) {
    double seconds = 0;
    std::string error = TimedWrite(dosPath, &seconds);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_ProtectedWrites(benchmark::State& state) { TimeWrites(state, kProtected); }
BENCHMARK(BM_ProtectedWrites)->UseManualTime()->Iterations(1);

void BM_UnprotectedWrites(benchmark::State& state) { TimeWrites(state, kUnprotected); }
BENCHMARK(BM_UnprotectedWrites)->UseManualTime()->Iterations(1);

int Unavailable(const std::string& why) {
  std::printf("%s: ratio unavailable (%s) (budget >= %.2f)\n", kName, why.c_str(), kBudget);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::MountMachine mounted(bench::MountMachineOptions{.attachStore = true, .workDelayMs = kWorkDelayMs});
  if (!mounted.ok()) return Unavailable(mounted.error());
  machine = &mounted;
  // Both files exist before the measured runs, so that every run
  // overwrites a file in place, and the protected one has its store copy.
  double ignored = 0;
  for (const char* dosPath : {kProtected, kUnprotected}) {
    if (std::string error = TimedWrite(dosPath, &ignored); !error.empty()) return Unavailable(error);
  }
  if (std::string error = bench::CompareHostFiles(mounted.Host(kProtected), mounted.StoreCopy(kProtected));
      !error.empty()) {
    return Unavailable("the store copy of " + std::string(kProtected) + " is not current after it was written: " +
                       error);
  }

  // Time is the divisor: the unprotected writes' time over the protected
  // ones' is the protected writes' throughput over the unprotected ones'.
  const bench::RatioSetup setup{kName, "BM_ProtectedWrites", "BM_UnprotectedWrites", ">=", kBudget};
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
  if (!error.empty()) return Unavailable(error);
  return status;
}
