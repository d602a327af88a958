#include "bench/support/mount_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "bench/support/capture_machine.h"
#include "bench/support/host_files.h"
#include "bench/support/unmount_registry.h"
#include "engine/volumes/volume.h"
#include "tools/store_config/store_config.h"

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModuleDir = VAULTIX_BENCH_MODULE_DIR;
constexpr const char* kStorePath = "C:\\VAULT";
// Bit 0 of the flags word at offset 16 of "$CFG".
constexpr off_t kConfigFlagsOffset = 16;

}  // namespace

// ---- the machine ---------------------------------------------------------------------

MountMachine::MountMachine(const MountMachineOptions& options) : options_(options) { Build(); }

void MountMachine::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
}

void MountMachine::Build() {
  folder_ = MakeTempFolder("vaultix-mount", &error_);
  if (!ok()) return;
  RegisterLiveFolder(folder_);
  std::error_code e;
  std::vector<std::string> dirs = {Host("C:\\VAULTIX"), Host("C:\\DOCS"), folder_ + "/mnt"};
  if (options_.attachStore) dirs.push_back(Host(kStorePath));
  for (const std::string& dir : dirs) {
    if (!fs::create_directories(dir, e) && e) return Fail("cannot create " + dir + ": " + e.message());
  }
  for (const char* module : {"VAULTIX.VXD", "VXDir95.VXD"}) {
    std::string source = std::string(kModuleDir) + "/" + module;
    fs::copy_file(source, Host(std::string("C:\\VAULTIX\\") + module), fs::copy_options::overwrite_existing, e);
    if (e) return Fail("cannot install the module " + source + ": " + e.message());
  }

  if (options_.attachStore) {
    if (std::string why = WriteBenchStoreConfig(Host(kStorePath), options_.workDelayMs, options_.protectedTypes); !why.empty()) {
      return Fail(why);
    }
  }
  if (std::string why = WriteBenchMachineIni(folder_); !why.empty()) return Fail(why);

  platform::MachineError startError;
  if (uint32_t r = machine_.Start(folder_, &startError)) {
    return Fail("the machine does not start (" + std::to_string(r) + "): " + startError.text);
  }
  started_ = true;
  for (const platform::ModuleLoad& load : machine_.FailedLoads()) {
    return Fail("cannot load " + load.path + " (" + std::to_string(load.code) + "): " + load.text);
  }

  if (uint32_t r = driver_.Open()) return Fail("the driver's device does not open: " + std::to_string(r));
  if (options_.attachStore) {
    if (uint32_t r = driver_.Attach(kStorePath, VOLUME_TYPE_DIRECTORY, 0, &volume_)) {
      return Fail("the store " + std::string(kStorePath) + " does not attach: " + std::to_string(r));
    }
  }

  mountpoint_ = folder_ + "/mnt";
  std::string why;
  mount_ = frontends::FuseMount::Start(frontends::FuseMountOptions{.drive = 3, .mountpoint = mountpoint_}, &why);
  if (!mount_) return Fail("the Vaultix mount does not start: " + why);
  if (RegisterLive(mountpoint_, -1) == nullptr) return Fail("too many mounts");
}

MountMachine::~MountMachine() {
  if (mount_) {
    mount_->Stop();
    UnregisterLive(FindLive(mountpoint_));
    mount_.reset();
  }
  DetachStore();
  driver_.Close();  // before the machine stops
  if (started_) machine_.Stop();
  if (folder_.empty()) return;
  ForgetLiveFolder();
  // Never into a mount that is still in place (the passthrough one would
  // lead into the host's root): then the folder stays.
  if (MountedUnder(folder_)) {
    std::fprintf(stderr, "%s still has a mount in it: not removed\n", folder_.c_str());
    return;
  }
  std::error_code ignored;
  // Files the machine made read-only must not keep their folder alive.
  for (auto it = fs::recursive_directory_iterator(folder_, ignored); !ignored && it != fs::end(it);
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(folder_, ignored);
}

std::string MountMachine::Host(const std::string& dosPath) const {
  std::string path = folder_ + "/c";
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

std::string MountMachine::Mounted(const std::string& dosPath) const {
  std::string path = folder_ + "/mnt";
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

std::string MountMachine::StoreCopy(const std::string& dosPath) const {
  return Host(std::string(kStorePath) + "\\C" + dosPath.substr(2));
}

int MountMachine::StoreInUse() const {
  if (volume_ == 0) return -1;
  int fd = open(Host("C:\\VAULT\\$CFG").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t flags = 0;
  ssize_t got = pread(fd, &flags, sizeof flags, kConfigFlagsOffset);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof flags)) return -1;
  return (flags & store_config::kConfigInUse) != 0 ? 1 : 0;
}

bool MountMachine::WaitUntilStoreAtRest(uint32_t timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int inUse = StoreInUse();
    if (inUse == 0) return true;
    if (inUse < 0 || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string MountMachine::DetachStore() {
  if (volume_ == 0 || !driver_.opened()) return "";
  uint32_t volume = volume_;
  volume_ = 0;
  if (uint32_t r = driver_.Detach(volume)) return "the store does not detach: " + std::to_string(r);
  return "";
}

}  // namespace vaultix::bench
