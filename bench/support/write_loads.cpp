#include "bench/support/write_loads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

#include "bench/support/host_files.h"

namespace vaultix::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool HaveFio() { return RunProgram({"sh", "-c", "command -v fio >/dev/null 2>&1"}) == 0; }

namespace {

std::string RunFio(const FioWrite& job, const std::string& reportPath, double* seconds) {
  std::vector<std::string> argv = {
      "fio",
      "--name=" + job.rw,
      "--rw=" + job.rw,
      "--bs=" + job.blockSize,
      "--size=" + std::to_string(job.bytes),
      "--directory=" + job.directory,
      "--filename=" + job.fileName,
      "--ioengine=psync",
      "--fallocate=none",
      "--end_fsync=1",
      "--output-format=json",
      "--output=" + reportPath,
  };
  if (job.seed != 0) argv.push_back("--randseed=" + std::to_string(job.seed));
  std::error_code ignored;
  fs::remove(reportPath, ignored);
  int status = RunProgram(argv);
  std::ifstream in(reportPath);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0) return "fio failed (status " + std::to_string(status) + ")";
  // fio may put notes before the report.
  size_t start = report.find('{');
  if (start == std::string::npos) return "fio wrote no report to " + reportPath;
  nlohmann::json parsed =
      nlohmann::json::parse(report.begin() + static_cast<std::ptrdiff_t>(start), report.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("jobs") || parsed["jobs"].empty()) {
    return "fio's report in " + reportPath + " cannot be read";
  }
  const nlohmann::json& result = parsed["jobs"][0];
  if (result.value("error", 0) != 0) return "fio's job failed with error " + std::to_string(result.value("error", 0));
  if (!result.contains("write") || !result["write"].is_object()) return "fio's report has no writes";
  const nlohmann::json& write = result["write"];
  uint64_t written = write.value("io_bytes", uint64_t{0});
  double runtimeMs = write.value("runtime", 0.0);
  if (written != job.bytes) {
    return "fio wrote " + std::to_string(written) + " bytes, not " + std::to_string(job.bytes);
  }
  if (runtimeMs <= 0) return "fio reports no run time";
  *seconds = runtimeMs / 1000.0;
  return "";
}

uint64_t BlockBytes(const std::string& size) {
  uint64_t n = std::strtoull(size.c_str(), nullptr, 10);
  switch (size.empty() ? 0 : size.back()) {
    case 'k':
    case 'K':
      return n << 10;
    case 'm':
    case 'M':
      return n << 20;
    default:
      return n;
  }
}

// dd of zeros over the file, timed from its start to its end.
std::string RunDd(const FioWrite& job, uint64_t block, double* seconds) {
  std::vector<std::string> argv = {"dd",
                                   "if=/dev/zero",
                                   "of=" + job.directory + "/" + job.fileName,
                                   "bs=" + std::to_string(block),
                                   "count=" + std::to_string(job.bytes / block),
                                   "conv=notrunc,fsync",
                                   "status=none"};
  Clock::time_point start = Clock::now();
  int status = RunProgram(argv);
  Clock::time_point end = Clock::now();
  if (status != 0) return "dd failed (status " + std::to_string(status) + ")";
  *seconds = std::chrono::duration<double>(end - start).count();
  return "";
}

// Every block of the file written once, in an order shuffled by the seed.
std::string RunOwnRandomWriter(const FioWrite& job, uint64_t block, double* seconds) {
  std::string path = job.directory + "/" + job.fileName;
  std::vector<uint64_t> order(job.bytes / block);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 random(job.seed);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<char> bytes(block);
  for (char& b : bytes) b = static_cast<char>(random());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  std::string error;
  Clock::time_point start = Clock::now();
  for (uint64_t index : order) {
    if (pwrite(fd, bytes.data(), block, static_cast<off_t>(index * block)) != static_cast<ssize_t>(block)) {
      error = "write to " + path + " failed: " + std::strerror(errno);
      break;
    }
  }
  if (error.empty() && fsync(fd) != 0) error = "fsync of " + path + " failed: " + std::strerror(errno);
  Clock::time_point end = Clock::now();
  close(fd);
  *seconds = std::chrono::duration<double>(end - start).count();
  return error;
}

// The time of an fsync of a host file.
std::string TimeHostFsync(const std::string& path, double* seconds) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  Clock::time_point start = Clock::now();
  int r = fsync(fd);
  Clock::time_point end = Clock::now();
  int e = errno;
  close(fd);
  if (r != 0) return "fsync of " + path + " failed: " + std::strerror(e);
  *seconds = std::chrono::duration<double>(end - start).count();
  return "";
}

std::string RunLoad(const FioWrite& job, const std::string& reportPath, double* seconds) {
  static const bool haveFio = HaveFio();
  if (haveFio) return RunFio(job, reportPath, seconds);
  uint64_t block = BlockBytes(job.blockSize);
  if (block == 0 || job.bytes % block != 0) return "bad block size " + job.blockSize;
  std::string error = job.rw == "write" ? RunDd(job, block, seconds) : RunOwnRandomWriter(job, block, seconds);
  struct stat st {};
  if (error.empty() &&
      (stat((job.directory + "/" + job.fileName).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < job.bytes)) {
    error = "the written file is shorter than " + std::to_string(job.bytes) + " bytes";
  }
  return error;
}

}  // namespace

void TimeWriteRuns(benchmark::State& state, const std::function<std::string(double* seconds)>& run, uint64_t bytes) {
  for (auto _ : state) {
    double seconds = 0;
    std::string error = run(&seconds);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

std::string RunWrites(const FioWrite& job, const std::string& reportPath, double* seconds) {
  double load = 0, flush = 0;
  std::string error = RunLoad(job, reportPath, &load);
  if (error.empty() && !job.hostFile.empty()) error = TimeHostFsync(job.hostFile, &flush);
  *seconds = load + flush;
  return error;
}

}  // namespace vaultix::bench
