// The worker bringing a 256 MiB store copy up to date, against cp of the
// same file on the same disk.
//
// Each run of the subject: a program writes the protected file
// C:\DOCS\BIG.DOC anew (CREATE_ALWAYS, then 1 MiB writes through the ring-3
// API, untimed) while the store has a work delay, so nothing is copied
// while it writes: each write starts the delay again, and the worker then
// copies the whole live file over the store copy of the run before, in
// place. The time runs
// from the moment the delay of the last write can end (the worker may
// start) until the store's in-use flag in "$CFG" is clear again with the
// last block of the store copy current: the last chunk is written, the
// store copy closed and its update bracket ended.
// The baseline: /bin/cp of the live file to a host file beside the store
// (replacing the one the last run made), timed from the spawn to the exit.
// Both start on a settled disk (sync, untimed): otherwise the worker's
// commits of "$CFG" would wait for the writeback of the writer's 256 MiB,
// which is the writer's cost, not the worker's.
//
// The ratio is the worker's throughput over cp's: cp's time divided by the
// worker's, so the worker's run is the divisor ("baseline") of the ratio.
//
// Every run checks that the worker had not begun before its time, and that
// once the store is at rest the store copy equals the live file byte for
// byte (every 4 KiB block of the live file carries the run's number, so a
// copy left from an earlier run never passes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/capture_machine.h"
#include "bench/support/host_files.h"
#include "bench/support/pattern_bytes.h"
#include "bench/support/ratio.h"
#include "platform/win32/win32_api.h"

extern char** environ;

namespace {

using namespace vaultix;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFileBytes = 256u << 20;
constexpr uint32_t kWriteChunk = 1u << 20;
constexpr uint32_t kBlock = 4096;
// Far longer than the gap between two writes of the writer, and long
// enough for the writer's bytes to reach the disk before the worker starts.
constexpr uint32_t kWorkDelayMs = 2000;
constexpr const char* kLive = "C:\\DOCS\\BIG.DOC";
constexpr uint32_t kSettleMs = 120000;

bench::CaptureMachine* machine = nullptr;
std::string cpDestination;
uint32_t runNumber = 1;  // stamped into every block of the live file; 1 is the set-up's

// Writes the live file anew, run `run`: every 4 KiB block starts with the
// run number and the block's index, the rest is a fixed pattern. Stores
// the time just before the last write was sent. "" or what failed.
std::string WriteLiveFile(uint32_t run, Clock::time_point* lastWriteSent) {
  static std::vector<char> chunk = bench::PatternBytes(kWriteChunk, 0x2545F491u);
  win32::HANDLE h = win32::CreateFile(kLive, win32::GENERIC_READ | win32::GENERIC_WRITE,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::CREATE_ALWAYS);
  if (h == win32::INVALID_HANDLE_VALUE)
    return "CreateFile of the live file failed: " + std::to_string(win32::GetLastError());
  std::string error;
  for (uint32_t position = 0; position < kFileBytes && error.empty(); position += kWriteChunk) {
    for (uint32_t block = 0; block < kWriteChunk; block += kBlock) {
      uint32_t stamp[2] = {run, (position + block) / kBlock};
      std::memcpy(chunk.data() + block, stamp, sizeof stamp);
    }
    *lastWriteSent = Clock::now();
    win32::DWORD written = 0;
    if (!win32::WriteFile(h, chunk.data(), kWriteChunk, &written) || written != kWriteChunk) {
      error = "WriteFile of the live file failed: " + std::to_string(win32::GetLastError());
    }
  }
  if (!win32::CloseHandle(h) && error.empty()) error = "CloseHandle failed: " + std::to_string(win32::GetLastError());
  return error;
}

// The run number stamped in the block at `offset` of the store copy; false
// when the copy is missing, shorter than the live file (the worker has
// recreated it) or unreadable.
bool StoreCopyRun(uint32_t offset, uint32_t* run) {
  std::string path = machine->StoreCopy(kLive);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(kFileBytes)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = pread(fd, run, sizeof *run, offset) == static_cast<ssize_t>(sizeof *run);
  close(fd);
  return ok;
}

// Whether the worker is done with run `run`: the store's in-use flag is
// clear (checked by the caller) and the last block of the store copy holds
// the run's bytes. The flag alone is clear for a moment while the worker
// recreates the copy; the chunks are copied in ascending order, so the last
// block is the last to arrive.
bool LastBlockOfRun(uint32_t run) {
  uint32_t found = 0;
  return StoreCopyRun(kFileBytes - kBlock, &found) && found == run;
}

void BM_WorkerCopy(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t run = ++runNumber;
    Clock::time_point lastWriteSent;
    std::string error = WriteLiveFile(run, &lastWriteSent);
    // The last write's delay started after it was sent; the platform's
    // clock counts whole milliseconds, so it may end up to 1 ms early.
    Clock::time_point start = lastWriteSent + std::chrono::milliseconds(kWorkDelayMs - 1);
    if (error.empty()) {
      // The writer's bytes go to the disk before the worker starts, so that
      // the worker's own waits on the disk (its commits of "$CFG") do not
      // wait for the writer's writeback; cp starts on a settled disk too.
      sync();
      if (Clock::now() > start - std::chrono::milliseconds(50)) {
        error = "the disk did not settle within the work delay (" + std::to_string(kWorkDelayMs) + " ms)";
      }
    }
    if (error.empty()) {
      std::this_thread::sleep_until(start - std::chrono::milliseconds(3));
      // The store copy still holds the last run's bytes, untouched: the
      // worker has not begun.
      uint32_t found = 0;
      if (Clock::now() >= start || !StoreCopyRun(0, &found) || found != run - 1) {
        error = "the worker began copying before its work delay ended";
      } else if (machine->StoreInUse() != 1) {
        error = "no work is pending after the live file was written";
      }
    }
    if (error.empty()) {
      std::this_thread::sleep_until(start);
      if (!machine->WaitUntilStoreAtRest(kSettleMs, 50, [run] { return LastBlockOfRun(run); })) {
        error = "the store copy does not come up to date";
      }
    }
    Clock::time_point end = Clock::now();
    if (error.empty()) {
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      if (std::string d = bench::CompareHostFiles(machine->Host(kLive), machine->StoreCopy(kLive)); !d.empty()) {
        error = "the store copy differs from the live file: " + d;
      }
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_WorkerCopy)->UseManualTime()->Iterations(1);

// Runs /bin/cp SOURCE DESTINATION; "" or what failed.
std::string RunCp(const std::string& source, const std::string& destination) {
  char cp[] = "/bin/cp";
  std::vector<char> from(source.begin(), source.end()), to(destination.begin(), destination.end());
  from.push_back(0);
  to.push_back(0);
  char* args[] = {cp, from.data(), to.data(), nullptr};
  pid_t pid = 0;
  if (int e = posix_spawn(&pid, cp, nullptr, nullptr, args, environ)) return std::string("spawn: ") + std::strerror(e);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + std::strerror(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cp failed with status " + std::to_string(status);
  return "";
}

void BM_Cp(benchmark::State& state) {
  for (auto _ : state) {
    // As before the worker's runs: nothing of earlier runs still on its
    // way to the disk.
    sync();
    Clock::time_point start = Clock::now();
    std::string error = RunCp(machine->Host(kLive), cpDestination);
    Clock::time_point end = Clock::now();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_Cp)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const bench::RatioSetup setup{"worker-copy", "BM_WorkerCopy", "BM_Cp", ">=", 0.9};
  bench::CaptureMachine capture(kWorkDelayMs);
  machine = &capture;
  std::string error = capture.error();
  // Run 1 makes the live file, its store copy and cp's copy, so that every
  // measured run replaces files that exist, as the other does.
  if (error.empty()) {
    Clock::time_point ignored;
    error = WriteLiveFile(runNumber, &ignored);
  }
  if (error.empty() && !capture.WaitUntilStoreAtRest(kSettleMs, 1000, [] { return LastBlockOfRun(runNumber); })) {
    error = "the store copy does not come up to date";
  }
  if (error.empty()) error = bench::CompareHostFiles(capture.Host(kLive), capture.StoreCopy(kLive));
  if (error.empty()) {
    cpDestination = capture.Host("C:\\CPCOPY\\BIG.DOC");
    std::error_code e;
    std::filesystem::create_directories(capture.Host("C:\\CPCOPY"), e);
    error = RunCp(capture.Host(kLive), cpDestination);
  }
  if (!error.empty()) {
    return bench::PrintRatioUnavailable(setup, error);
  }
  return bench::RunRatioBenchmark(argc, argv, setup);
}
