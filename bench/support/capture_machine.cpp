#include "bench/support/capture_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/volumes/volume.h"
#include "platform/machine_config.h"
#include "platform/win32/win32_api.h"
#include "tools/store_config/store_config.h"

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleDir = VAULTIX_BENCH_MODULE_DIR;
constexpr const char* kDriverPath = "C:\\VAULTIX\\VAULTIX.VXD";
constexpr const char* kStorePath = "C:\\VAULT";
// Bit 0 of the flags word at offset 16 of "$CFG".
constexpr off_t kConfigFlagsOffset = 16;

std::string MakeTempFolder(std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/vaultix-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    *error = "cannot create a temporary folder from " + pattern + ": " + std::strerror(errno);
    return {};
  }
  return buffer.data();
}

bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out.good();
}

}  // namespace

CaptureMachine::CaptureMachine(uint32_t workDelayMs) : workDelayMs_(workDelayMs) { Build(); }

void CaptureMachine::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
}

void CaptureMachine::Build() {
  folder_ = MakeTempFolder(&error_);
  if (!ok()) return;
  std::error_code e;
  for (const char* dir : {"C:\\VAULTIX", "C:\\VAULT", "C:\\DOCS"}) {
    if (!fs::create_directories(Host(dir), e) && e) return Fail("cannot create " + Host(dir) + ": " + e.message());
  }
  for (const char* module : {"VAULTIX.VXD", "VXDir95.VXD"}) {
    std::string source = std::string(kModuleDir) + "/" + module;
    fs::copy_file(source, Host(std::string("C:\\VAULTIX\\") + module), fs::copy_options::overwrite_existing, e);
    if (e) return Fail("cannot install the module " + source + ": " + e.message());
  }

  if (std::string why = WriteBenchStoreConfig(Host(kStorePath), workDelayMs_); !why.empty()) return Fail(why);
  if (std::string why = WriteBenchMachineIni(folder_); !why.empty()) return Fail(why);

  platform::Failure startError;
  if (uint32_t r = machine_.Start(folder_, &startError)) {
    return Fail("the machine does not start (" + std::to_string(r) + "): " + startError.text);
  }
  for (const platform::ModuleLoad& load : machine_.FailedLoads()) {
    return Fail("cannot load " + load.path + " (" + std::to_string(load.code) + "): " + load.text);
  }

  if (uint32_t r = driver_.Open()) return Fail("the driver's device does not open: " + std::to_string(r));
  if (uint32_t r = driver_.Attach(kStorePath, VOLUME_TYPE_DIRECTORY, 0, &volume_)) {
    return Fail("the store " + std::string(kStorePath) + " does not attach: " + std::to_string(r));
  }
}

bool CaptureMachine::SetWatching(bool on) const {
  bool now = !on;
  return driver_.Enabled(on ? 1 : 0, &now) == 0 && now == on;
}

CaptureMachine::~CaptureMachine() {
  if (driver_.opened() && volume_ != 0) driver_.Detach(volume_);
  driver_.Close();  // before the machine stops
  machine_.Stop();
  if (folder_.empty()) return;
  std::error_code ignored;
  // Files the machine made read-only must not keep their folder alive.
  for (auto it = fs::recursive_directory_iterator(folder_, ignored); !ignored && it != fs::end(it);
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(folder_, ignored);
}

std::string CaptureMachine::Host(const std::string& dosPath) const {
  std::string path = folder_ + "/c";
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

std::string CaptureMachine::StoreCopy(const std::string& dosPath) const {
  return Host(std::string(kStorePath) + "\\C" + dosPath.substr(2));
}

int CaptureMachine::StoreInUse() const {
  int fd = open(Host("C:\\VAULT\\$CFG").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t flags = 0;
  ssize_t got = pread(fd, &flags, sizeof flags, kConfigFlagsOffset);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof flags)) return -1;
  return (flags & store_config::kConfigInUse) != 0 ? 1 : 0;
}

bool CaptureMachine::WaitUntilStoreAtRest(uint32_t timeoutMs, uint32_t pollMicroseconds,
                                          const std::function<bool()>& done) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int inUse = StoreInUse();
    if (inUse == 0 && (!done || done())) return true;
    if (inUse < 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pollMicroseconds));
  }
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

// Bytes that differ from block to block, so that nothing is written twice
// by chance in the same place.
std::vector<char> RegionBytes() {
  std::vector<char> bytes(kRegionBytes);
  uint32_t x = 0x9E3779B9u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

const std::vector<char>& Region() {
  static const std::vector<char> bytes = RegionBytes();
  return bytes;
}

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
    error = "the store copy of " + dosPath + " does not become equal to the live file: " +
            CompareHostFiles(live, copy);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

std::string CompareHostFiles(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string result;
  if (fa < 0 || fb < 0) {
    result = std::string("cannot open ") + (fa < 0 ? a : b) + ": " + std::strerror(errno);
  } else {
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> ba(kChunk), bb(kChunk);
    uint64_t offset = 0;
    for (;;) {
      ssize_t na = pread(fa, ba.data(), kChunk, static_cast<off_t>(offset));
      ssize_t nb = pread(fb, bb.data(), kChunk, static_cast<off_t>(offset));
      if (na < 0 || nb < 0) {
        result = "read error at offset " + std::to_string(offset) + ": " + std::strerror(errno);
        break;
      }
      size_t common = static_cast<size_t>(na < nb ? na : nb);
      if (std::memcmp(ba.data(), bb.data(), common) != 0) {
        size_t i = 0;
        while (ba[i] == bb[i]) ++i;
        result = "first difference at offset " + std::to_string(offset + i);
        break;
      }
      if (na != nb) {
        result = "one file ends at offset " + std::to_string(offset + common) + ", the other does not";
        break;
      }
      if (na == 0) break;
      offset += static_cast<uint64_t>(na);
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return result;
}

std::string WriteBenchStoreConfig(const std::string& hostStore, uint32_t workDelayMs) {
  store_config::ConfigSettings settings;
  settings.quotaPercent = 100;
  settings.workDelayMs = workDelayMs;
  settings.keepSeconds = 365 * 86400;
  std::vector<uint8_t> cfg, types, backup;
  store_config::Status s = store_config::WriteConfig(settings, &cfg);
  if (s.ok()) s = store_config::BuildTypesImage({"DOC"}, &types);
  if (s.ok()) s = store_config::BuildBackupImage({{"C:\\DOCS\\", false}}, &backup);
  if (!s.ok()) return "cannot build the store's configuration: " + s.message;
  if (!WriteHostFile(hostStore + "/$CFG", cfg) || !WriteHostFile(hostStore + "/$TYPES", types) ||
      !WriteHostFile(hostStore + "/$BACKUP", backup)) {
    return "cannot write the store's configuration files in " + hostStore;
  }
  return {};
}

std::string WriteBenchMachineIni(const std::string& folder) {
  platform::MachineConfig config;
  config.drives.push_back({'C', folder + "/c"});
  config.registry.push_back({"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", kDriverPath}}});
  platform::MachineConfigFailure invalid;
  if (platform::ValidateMachineConfig(config, &invalid) != 0) return "bad machine configuration: " + invalid.text;
  std::ofstream ini(folder + "/" + platform::kMachineIniName, std::ios::binary | std::ios::trunc);
  ini << platform::FormatMachineIni(config);
  ini.close();
  if (!ini.good()) return "cannot write machine.ini in " + folder;
  return {};
}

}  // namespace vaultix::bench
