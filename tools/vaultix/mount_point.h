// Where `vaultix mount` may put a mount: what the system's mount table
// (libmount, reading /proc/self/mountinfo) and the directory itself say
// about a mountpoint before anything is started on it.
#pragma once

#include <optional>
#include <string>

namespace vaultix::cli {

struct MountTableEntry {
  std::string target;  // where it is mounted
  std::string source;  // what is mounted ("vaultix" for our own mounts)
  std::string fsType;  // "fuse.vaultix", "ext4", ...
};

// The mount whose target is `directory` (absolute and canonical, as the
// kernel records targets), the topmost one when several are stacked there.
// Answers true with *found empty when no mount has that target; false
// with *error when the mount table cannot be read.
bool FindMountAt(const std::string& directory, std::optional<MountTableEntry>* found, std::string* error);

// True when `directory` holds no entry at all (hidden ones count too);
// false with *error empty when it holds some, with *error set when it
// cannot be listed.
bool DirectoryIsEmpty(const std::string& directory, std::string* error);

// An exclusive lock (flock) on the directory `mountpoint`, held while it
// lives. `vaultix mount` holds it from its checks until the mount is up,
// so two mounts onto one directory take turns and the second one finds
// the first in the mount table.
class MountpointLock {
 public:
  // Waits for the lock; Held() is false with *error set when the directory
  // cannot be opened or locked.
  MountpointLock(const std::string& mountpoint, std::string* error);
  ~MountpointLock();
  bool Held() const { return fd_ >= 0; }
  MountpointLock(const MountpointLock&) = delete;
  MountpointLock& operator=(const MountpointLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vaultix::cli
