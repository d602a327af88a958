#include "bench/support/driver_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "bench/support/host_files.h"
#include "engine/volumes/volume.h"
#include "platform/machine_config.h"
#include "tools/store_config/store_config.h"

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleDir = VAULTIX_BENCH_MODULE_DIR;
constexpr const char* kDriverPath = "C:\\VAULTIX\\VAULTIX.VXD";
constexpr const char* kStorePath = "C:\\VAULT";
// Bit 0 of the flags word at offset 16 of "$CFG".
constexpr off_t kConfigFlagsOffset = 16;

// The configuration files of the directory store whose host folder is
// `hostStore`: the work delay, no purge (quota 100), the files of `types`
// under C:\DOCS\. A directory store holds each entry as the file of its
// name in the store folder, so these are written as host files.
std::string WriteStoreConfig(const std::string& hostStore, uint32_t workDelayMs,
                             const std::vector<std::string>& types) {
  store_config::ConfigSettings settings;
  settings.quotaPercent = 100;
  settings.workDelayMs = workDelayMs;
  settings.keepSeconds = 365 * 86400;
  std::vector<uint8_t> cfg, typesImage, backup;
  store_config::Status s = store_config::WriteConfig(settings, &cfg);
  if (s.ok()) s = store_config::BuildTypesImage(types, &typesImage);
  if (s.ok()) s = store_config::BuildBackupImage({{"C:\\DOCS\\", false}}, &backup);
  if (!s.ok()) return "cannot build the store's configuration: " + s.message;
  if (!WriteHostFile(hostStore + "/$CFG", cfg) || !WriteHostFile(hostStore + "/$TYPES", typesImage) ||
      !WriteHostFile(hostStore + "/$BACKUP", backup)) {
    return "cannot write the store's configuration files in " + hostStore;
  }
  return {};
}

// machine.ini in `folder`: drive C: is folder/c, the driver starts from
// C:\VAULTIX\VAULTIX.VXD.
std::string WriteMachineIni(const std::string& folder) {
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

}  // namespace

std::string DriverMachine::CreateFolder(const std::string& prefix) {
  std::string error;
  folder_ = MakeTempFolder(prefix, &error);
  return error;
}

std::string DriverMachine::Start(const DriverMachineOptions& options) {
  std::error_code e;
  std::vector<std::string> dirs = {Host("C:\\VAULTIX"), Host("C:\\DOCS")};
  if (options.attachStore) dirs.push_back(Host(kStorePath));
  for (const std::string& dir : dirs) {
    if (!fs::create_directories(dir, e) && e) return "cannot create " + dir + ": " + e.message();
  }
  for (const char* module : {"VAULTIX.VXD", "VXDir95.VXD"}) {
    std::string source = std::string(kModuleDir) + "/" + module;
    fs::copy_file(source, Host(std::string("C:\\VAULTIX\\") + module), fs::copy_options::overwrite_existing, e);
    if (e) return "cannot install the module " + source + ": " + e.message();
  }
  if (options.attachStore) {
    if (std::string why = WriteStoreConfig(Host(kStorePath), options.workDelayMs, options.protectedTypes);
        !why.empty()) {
      return why;
    }
  }
  if (std::string why = WriteMachineIni(folder_); !why.empty()) return why;

  platform::Failure startError;
  if (uint32_t r = machine_.Start(folder_, &startError)) {
    return "the machine does not start (" + std::to_string(r) + "): " + startError.text;
  }
  for (const platform::ModuleLoad& load : machine_.FailedLoads()) {
    return "cannot load " + load.path + " (" + std::to_string(load.code) + "): " + load.text;
  }

  if (uint32_t r = driver_.Open()) return "the driver's device does not open: " + std::to_string(r);
  if (options.attachStore) {
    if (uint32_t r = driver_.Attach(kStorePath, VOLUME_TYPE_DIRECTORY, 0, &volume_)) {
      return "the store " + std::string(kStorePath) + " does not attach: " + std::to_string(r);
    }
  }
  return {};
}

void DriverMachine::Stop() {
  DetachStore();
  driver_.Close();  // before the machine stops
  machine_.Stop();
}

void DriverMachine::RemoveFolder() {
  if (!folder_.empty()) RemoveFolderTree(folder_);
}

std::string DriverMachine::Host(const std::string& dosPath) const { return HostPathOf(folder_ + "/c", dosPath); }

std::string DriverMachine::StoreCopy(const std::string& dosPath) const {
  return Host(std::string(kStorePath) + "\\C" + dosPath.substr(2));
}

int DriverMachine::StoreInUse() const {
  if (volume_ == 0) return -1;
  int fd = open(Host("C:\\VAULT\\$CFG").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t flags = 0;
  ssize_t got = pread(fd, &flags, sizeof flags, kConfigFlagsOffset);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof flags)) return -1;
  return (flags & store_config::kConfigInUse) != 0 ? 1 : 0;
}

bool DriverMachine::WaitUntilStoreAtRest(uint32_t timeoutMs, uint32_t pollMicroseconds,
                                         const std::function<bool()>& done) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int inUse = StoreInUse();
    if (inUse == 0 && (!done || done())) return true;
    if (inUse < 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pollMicroseconds));
  }
}

std::string DriverMachine::DetachStore() {
  if (volume_ == 0 || !driver_.opened()) return "";
  uint32_t volume = volume_;
  volume_ = 0;
  if (uint32_t r = driver_.Detach(volume)) return "the store does not detach: " + std::to_string(r);
  return "";
}

}  // namespace vaultix::bench
