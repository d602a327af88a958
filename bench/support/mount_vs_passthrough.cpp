#include "bench/support/mount_vs_passthrough.h"

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/support/mount_machine.h"
#include "bench/support/passthrough_mount.h"
#include "bench/support/ratio.h"

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;

struct WriteTarget {
  std::string directory;  // where the load writes
  std::string hostFile;   // the file the load's file is on the host
};

struct Comparison {
  FioWrite load;
  WriteTarget vaultix;
  WriteTarget passthrough;
  std::string report;  // fio's report file
  uint32_t seed = 1;
};
Comparison* comparison = nullptr;

// One untimed preparation and one timed run of the load into `target`.
std::string TimedWrite(const WriteTarget& target, double* seconds) {
  FioWrite job = comparison->load;
  job.directory = target.directory;
  job.seed = ++comparison->seed;
  job.hostFile = target.hostFile;
  // A new file every run, written on a settled disk.
  std::string path = target.directory + "/" + job.fileName;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot delete " + path + ": " + std::strerror(errno);
  sync();
  std::string error = RunWrites(job, comparison->report, seconds);
  struct stat st {};
  if (error.empty() && (stat(target.hostFile.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != job.bytes)) {
    error = "the host file " + target.hostFile + " does not hold the " + std::to_string(job.bytes) + " bytes written";
  }
  return error;
}

void TimeTarget(benchmark::State& state, const WriteTarget& target) {
  TimeWriteRuns(
      state, [&target](double* seconds) { return TimedWrite(target, seconds); }, comparison->load.bytes);
}

int Unavailable(const char* name, const std::string& why, double budget) {
  return PrintRatioUnavailable(name, why, ">=", budget);
}

}  // namespace

int RunMountAgainstPassthrough(int argc, char** argv, const char* name, const FioWrite& load, double budget) {
  MountMachine machine(MountMachineOptions{});
  if (!machine.ok()) return Unavailable(name, machine.error(), budget);
  std::string passMountpoint = machine.Folder() + "/pass";
  std::error_code e;
  fs::create_directories(passMountpoint, e);
  fs::create_directories(machine.Host("C:\\DATA"), e);
  if (e) return Unavailable(name, "cannot create the data directory: " + e.message(), budget);
  PassthroughMount passthrough(passMountpoint);
  if (!passthrough.ok()) return Unavailable(name, passthrough.error(), budget);

  Comparison c;
  c.load = load;
  c.vaultix = {machine.Mounted("C:\\DATA"), machine.Host("C:\\DATA\\" + load.fileName)};
  c.passthrough = {passthrough.Mounted(machine.Host("C:\\DATA")), machine.Host("C:\\DATA\\" + load.fileName)};
  c.report = machine.Folder() + "/fio.json";
  comparison = &c;
  // One untimed run through each first: both paths work, and neither is
  // measured cold.
  double ignored = 0;
  for (const WriteTarget* target : {&c.vaultix, &c.passthrough}) {
    if (std::string error = TimedWrite(*target, &ignored); !error.empty()) {
      comparison = nullptr;
      return Unavailable(name, error, budget);
    }
  }
  benchmark::RegisterBenchmark("BM_VaultixMount", [](benchmark::State& s) { TimeTarget(s, comparison->vaultix); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_Passthrough", [](benchmark::State& s) { TimeTarget(s, comparison->passthrough); })
      ->UseManualTime()
      ->Iterations(1);
  // Time is the divisor: passthrough's time over the mount's is the
  // mount's throughput over passthrough's.
  const RatioSetup setup{name, "BM_VaultixMount", "BM_Passthrough", ">=", budget};
  int status = RunRatioBenchmark(argc, argv, setup);
  comparison = nullptr;
  return status;
}

}  // namespace vaultix::bench
