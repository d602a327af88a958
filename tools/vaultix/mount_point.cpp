#include "tools/vaultix/mount_point.h"

#include <fcntl.h>
#include <libmount.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/vaultix/file_lock.h"

namespace vaultix::cli {

bool FindMountAt(const std::string& directory, std::optional<MountTableEntry>* found, std::string* error) {
  found->reset();
  std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(), mnt_unref_table);
  if (!table) {
    *error = "libmount cannot allocate a mount table";
    return false;
  }
  // NULL: the mount table of this process's namespace (/proc/self/mountinfo).
  if (int r = mnt_table_parse_mtab(table.get(), nullptr); r != 0) {
    *error = std::string("the system's mount table cannot be read: ") + std::strerror(r < 0 ? -r : r);
    return false;
  }
  // No path cache is set, so targets are compared as the kernel wrote
  // them: no other mount is stat'ed (a hung one would hang the command).
  // Backward: the last entry for a target is the one on top.
  libmnt_fs* fs = mnt_table_find_target(table.get(), directory.c_str(), MNT_ITER_BACKWARD);
  if (fs == nullptr) return true;
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  *found = MountTableEntry{text(mnt_fs_get_target(fs)), text(mnt_fs_get_source(fs)), text(mnt_fs_get_fstype(fs))};
  return true;
}

bool DirectoryIsEmpty(const std::string& directory, std::string* error) {
  error->clear();
  std::error_code code;
  std::filesystem::directory_iterator it(directory, code);
  if (code) {
    *error = code.message();
    return false;
  }
  return it == std::filesystem::directory_iterator();
}

MountpointLock::MountpointLock(const std::string& mountpoint, std::string* error) {
  fd_ = OpenExclusivelyLocked(mountpoint, O_RDONLY | O_DIRECTORY, 0, error);
}

MountpointLock::~MountpointLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vaultix::cli
