#include "bench/support/capture_machine.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/host_files.h"
#include "bench/support/pattern_bytes.h"
#include "engine/control/version_control.h"
#include "platform/win32/win32_api.h"

namespace vaultix::bench {

CaptureMachine::CaptureMachine(uint32_t workDelayMs) : workDelayMs_(workDelayMs) {
  error_ = machine_.CreateFolder("vaultix-bench");
  if (error_.empty()) error_ = machine_.Start(DriverMachineOptions{.attachStore = true, .workDelayMs = workDelayMs});
}

bool CaptureMachine::SetWatching(bool on) const {
  bool now = !on;
  return machine_.Driver().Enabled(on ? 1 : 0, &now) == 0 && now == on;
}

bool CaptureMachine::SetVersions(bool on, uint32_t quietSeconds) const {
  win32::FlatBuffer in(VERSION_SETTINGS_INPUT);
  if (!in) return false;
  const uint32_t words[3] = {machine_.Volume(), on ? 1u : 0u, quietSeconds};
  std::memcpy(in.data(), words, sizeof words);
  return machine_.Driver().Control(CONTROL_VERSION_SETTINGS, in.address(), VERSION_SETTINGS_INPUT, 0, 0) == 0;
}

// Stopping flushes all pending work and detaches the store.
CaptureMachine::~CaptureMachine() {
  machine_.Stop();
  machine_.RemoveFolder();
}

bool CaptureMachine::WaitUntilStoreAtRest(uint32_t timeoutMs, uint32_t pollMicroseconds,
                                          const std::function<bool()>& done) const {
  return machine_.WaitUntilStoreAtRest(timeoutMs, pollMicroseconds, done);
}

bool CaptureMachine::WaitUntilCopyCurrent(const std::string& dosPath, uint32_t timeoutMs) const {
  std::string live = Host(dosPath), copy = StoreCopy(dosPath);
  return WaitUntilStoreAtRest(timeoutMs, 1000, [&] { return CompareHostFiles(live, copy).empty(); });
}

namespace {

constexpr win32::DWORD kReadWrite = win32::GENERIC_READ | win32::GENERIC_WRITE;
constexpr win32::DWORD kShareAll = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE;
// Long enough for the worker to copy the region after any work delay the
// benchmarks use.
constexpr uint32_t kSettleMs = 30000;

const std::vector<char>& Region() {
  static const std::vector<char> bytes = PatternBytes(kRegionBytes, 0x9E3779B9u);
  return bytes;
}

// Must be called before any further API call, such as the CloseHandle that follows a failed write,
// can replace the last error.
std::string LastError(const char* call, const std::string& dosPath) {
  return std::string(call) + " of " + dosPath + " failed: " + std::to_string(win32::GetLastError());
}

}  // namespace

std::string PrepareRegion(const CaptureMachine& machine, const std::string& dosPath, bool protectedFile) {
  win32::HANDLE h = win32::CreateFile(dosPath.c_str(), kReadWrite, kShareAll, win32::OPEN_ALWAYS);
  if (h == win32::INVALID_HANDLE_VALUE) return LastError("CreateFile", dosPath);
  win32::DWORD written = 0;
  bool wrote = win32::WriteFile(h, Region().data(), kRegionBytes, &written) && written == kRegionBytes;
  std::string error = wrote ? "" : LastError("WriteFile", dosPath);
  if (!win32::CloseHandle(h) && error.empty()) error = LastError("CloseHandle", dosPath);
  // The work delay is added because deferred copying does not begin before it has passed: a delay
  // of 500 ms gives a limit of 30500 ms.
  uint32_t timeout = machine.WorkDelayMs() + kSettleMs;
  if (error.empty() && !protectedFile && !machine.WaitUntilStoreAtRest(timeout)) {
    error = "the store does not come to rest after " + dosPath + " was written";
  }
  if (error.empty() && protectedFile && !machine.WaitUntilCopyCurrent(dosPath, timeout)) {
    error = "the store copy of " + dosPath + " does not become current after it was written";
  }
  return error;
}

void TimeRegionWrites(benchmark::State& state, const CaptureMachine& machine, const std::string& dosPath,
                      StoreCopyAfterWrites expect) {
  const std::string live = machine.Host(dosPath);
  const std::string copy = machine.StoreCopy(dosPath);
  struct stat before {};
  if (expect == StoreCopyAfterWrites::kUntouched && stat(copy.c_str(), &before) != 0) {
    state.SkipWithError(("no store copy of " + dosPath + " before the writes").c_str());
    return;
  }
  win32::HANDLE h = win32::CreateFile(dosPath.c_str(), kReadWrite, kShareAll, win32::OPEN_EXISTING);
  if (h == win32::INVALID_HANDLE_VALUE) {
    state.SkipWithError(LastError("CreateFile", dosPath).c_str());
    return;
  }
  const char* bytes = Region().data();
  uint32_t position = 0;
  for (auto _ : state) {
    if (position == kRegionBytes) {
      position = 0;
      // Sends nothing: the position is the open's own.
      win32::SetFilePointer(h, 0, nullptr, win32::FILE_BEGIN);
    }
    win32::DWORD written = 0;
    if (!win32::WriteFile(h, bytes + position, kWriteBytes, &written) || written != kWriteBytes) {
      state.SkipWithError(LastError("WriteFile", dosPath).c_str());
      break;
    }
    position += kWriteBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteBytes);

  std::string error;
  struct stat after {};
  switch (expect) {
    case StoreCopyAfterWrites::kNone:
      if (stat(copy.c_str(), &after) == 0) error = dosPath + " is not meant to be protected, yet has a store copy";
      break;
    case StoreCopyAfterWrites::kUntouched:
      if (stat(copy.c_str(), &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
          after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        error = "the store copy of " + dosPath + " was written during the deferred writes";
      } else if (machine.StoreInUse() != 1) {
        error = "no work is pending after the deferred writes to " + dosPath;
      }
      break;
    case StoreCopyAfterWrites::kCurrent:
      if (std::string d = CompareHostFiles(live, copy); !d.empty()) {
        error = "the store copy of " + dosPath + " is not current right after the writes: " + d;
      }
      break;
  }
  if (!win32::CloseHandle(h) && error.empty()) error = LastError("CloseHandle", dosPath);
  uint32_t timeout = machine.WorkDelayMs() + kSettleMs;
  if (error.empty() && expect == StoreCopyAfterWrites::kNone && !machine.WaitUntilStoreAtRest(timeout)) {
    error = "the store does not come to rest after the writes to " + dosPath;
  }
  if (error.empty() && expect != StoreCopyAfterWrites::kNone && !machine.WaitUntilCopyCurrent(dosPath, timeout)) {
    error = "the store copy of " + dosPath + " does not become equal to the live file: " + CompareHostFiles(live, copy);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

}  // namespace vaultix::bench
