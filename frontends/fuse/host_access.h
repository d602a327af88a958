// What the mount does on the host directly, for what the drive has no
// requests for (status, listings, links, special files, modes, owners,
// times, file system figures). Every call works below the descriptor of
// the drive's host directory (fsd::DuplicateHostRoot) and never leaves it:
// the parent of a path is opened with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), and the last name is used with *at() calls that do
// not follow a link there. Every call answers 0 or a negative errno (as
// FUSE operations answer), is thread-safe and can wait.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vaultix::frontends::host {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A path of the mount ("/a/b/c") split into its host directory ("a/b",
// "" for the root) and its last name ("c"; "." for the root itself).
struct HostPath {
  std::string directory;
  std::string name;
};
HostPath SplitMountPath(const char* mountPath);

// The parent directory of a mount path held open (O_PATH) with the last
// name, resolved below `root`.
struct HostEntry {
  Fd parent;
  HostPath path;
};
int ResolveEntry(int root, const char* mountPath, HostEntry* out);

// lstat of the entry (the root's own status for "/").
int LStat(int root, const char* mountPath, struct stat* st);

// Opens the directory `mountPath` for reading its entries (O_DIRECTORY);
// answers the descriptor in *out.
int OpenDirectory(int root, const char* mountPath, Fd* out);

// One entry of a directory as the host lists it.
struct ListedEntry {
  std::string name;
  ino_t inode = 0;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ...; 0 when the host does not say
};
// Every entry of the open directory, "." and ".." included, in the host's
// order.
int ListDirectory(int directory, std::vector<ListedEntry>* entries);

// readlinkat: the link's text into buffer, terminated, cut to size - 1
// bytes (as FUSE's readlink hands it on).
int ReadLink(int root, const char* mountPath, char* buffer, size_t size);

int MakeSymlink(int root, const char* target, const char* mountPath);
int MakeHardLink(int root, const char* from, const char* to);
// mknodat, then the exact permission bits of `mode` (the daemon's own
// umask does not apply).
int MakeNode(int root, const char* mountPath, mode_t mode, dev_t device);
// Removes an entry that is not a directory.
int Unlink(int root, const char* mountPath);
// renameat2 with its flags.
int Rename(int root, const char* from, const char* to, unsigned int flags);

// The permission bits (07777) of the entry, not following a link.
int Chmod(int root, const char* mountPath, mode_t mode);
// Owner and group ((uid_t)-1, (gid_t)-1 keep one), not following a link.
int Chown(int root, const char* mountPath, uid_t uid, gid_t gid);
// utimensat (UTIME_NOW and UTIME_OMIT as it takes them), not following a
// link; the root's own times for "/".
int SetTimes(int root, const char* mountPath, const struct timespec times[2]);

// fstatvfs of the host directory.
int StatFs(int root, struct statvfs* out);

}  // namespace vaultix::frontends::host
