#include "bench/support/mount_machine.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bench/support/host_files.h"
#include "bench/support/unmount_registry.h"

namespace vaultix::bench {

namespace fs = std::filesystem;

MountMachine::MountMachine(const MountMachineOptions& options) : options_(options) { Build(); }

void MountMachine::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
}

void MountMachine::Build() {
  if (std::string why = machine_.CreateFolder("vaultix-mount"); !why.empty()) return Fail(why);
  RegisterLiveFolder(Folder());
  mountpoint_ = Folder() + "/mnt";
  std::error_code e;
  if (!fs::create_directories(mountpoint_, e) && e) return Fail("cannot create " + mountpoint_ + ": " + e.message());
  if (std::string why = machine_.Start(options_); !why.empty()) return Fail(why);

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
  machine_.Stop();
  if (Folder().empty()) return;
  ForgetLiveFolder();
  // Never into a mount that is still in place (the passthrough one would
  // lead into the host's root): then the folder stays.
  if (MountedUnder(Folder())) {
    std::fprintf(stderr, "%s still has a mount in it: not removed\n", Folder().c_str());
    return;
  }
  machine_.RemoveFolder();
}

std::string MountMachine::Mounted(const std::string& dosPath) const { return HostPathOf(mountpoint_, dosPath); }

bool MountMachine::WaitUntilStoreAtRest(uint32_t timeoutMs) const {
  return machine_.WaitUntilStoreAtRest(timeoutMs, 1000);
}

}  // namespace vaultix::bench
