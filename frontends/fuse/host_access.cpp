// Host-direct operations below the drive's host directory.

#include "frontends/fuse/host_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vaultix::frontends::host {
namespace {

// Opens `relative` below `root`, refusing any path that would leave it or
// pass through a symbolic link, as the drive itself would.
int OpenBeneath(int root, const std::string& relative, int flags, Fd* out) {
  // openat2 checks the whole structure and refuses a nonzero mode when nothing is being created,
  // so each field not set below has to be zero.
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // openat2 answers ENOENT for an empty path, so the root directory itself is asked for as ".".
  const char* path = relative.empty() ? "." : relative.c_str();
  long fd;
  do {
    fd = syscall(SYS_openat2, root, path, &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);  // a rename elsewhere raced the walk
  // On failure *out keeps whatever descriptor it held before.
  if (fd < 0) return -errno;
  *out = Fd(static_cast<int>(fd));
  return 0;
}

// Has to wrap the system call directly, because errno is read here. Callers compute this value
// before their HostEntry closes its descriptor, so that close cannot change the answer.
int Result(int r) { return r == 0 ? 0 : -errno; }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an Fd onto itself would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

// Slashes at both ends are dropped first: "/a/b/c/" gives "a/b" and "c", "/c" gives "" and "c".
// Null, "" and "/" all give "" and ".", so the root can go through the same *at() calls as any
// other entry.
HostPath SplitMountPath(const char* mountPath) {
  std::string path = mountPath != nullptr ? mountPath : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  HostPath out;
  if (path.empty()) {
    out.name = ".";
    return out;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    out.name = path;
  } else {
    out.directory = path.substr(0, slash);
    out.name = path.substr(slash + 1);
  }
  return out;
}

int ResolveEntry(int root, const char* mountPath, HostEntry* out) {
  out->path = SplitMountPath(mountPath);
  // O_PATH needs no read permission on the parent, yet serves as the base of the *at() calls.
  // Holding it open keeps the later call in this directory even if its path is renamed meanwhile.
  return OpenBeneath(root, out->path.directory, O_PATH | O_DIRECTORY, &out->parent);
}

int LStat(int root, const char* mountPath, struct stat* st) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  return Result(fstatat(e.parent.get(), e.path.name.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int OpenDirectory(int root, const char* mountPath, Fd* out) {
  HostPath p = SplitMountPath(mountPath);
  // Here the last name goes through OpenBeneath too, so a link in that place is refused like one
  // further up. "/a/b" becomes "a/b" again, and "/" becomes "".
  std::string relative = p.name == "." ? p.directory : (p.directory.empty() ? p.name : p.directory + "/" + p.name);
  return OpenBeneath(root, relative, O_RDONLY | O_DIRECTORY, out);
}

int ListDirectory(int directory, std::vector<ListedEntry>* entries) {
  entries->clear();
  int fd = fcntl(directory, F_DUPFD_CLOEXEC, 0);  // closedir takes its descriptor along
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, so the reason is kept first.
    int err = errno;
    close(fd);
    return -err;
  }
  // A duplicate shares its read position with `directory`; without the rewind, a second listing
  // would start where the previous one stopped.
  rewinddir(dir);
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call makes result 0 for a complete listing.
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      result = -errno;
      break;
    }
    ListedEntry e;
    e.name = d->d_name;
    e.inode = d->d_ino;
    e.type = d->d_type == DT_UNKNOWN ? 0 : DTTOIF(d->d_type);
    entries->push_back(std::move(e));
  }
  closedir(dir);
  // A listing that broke off is dropped, so the caller never gets a partial one.
  if (result != 0) entries->clear();
  return result;
}

int ReadLink(int root, const char* mountPath, char* buffer, size_t size) {
  if (size == 0) return -EINVAL;
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  // readlinkat writes no terminator, so one byte is held back for it: with size 5, the text
  // "target" arrives as "targ" and a zero.
  ssize_t n = readlinkat(e.parent.get(), e.path.name.c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int MakeSymlink(int root, const char* target, const char* mountPath) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  // The target text is stored as given; only the place of the new link is resolved below root.
  return Result(symlinkat(target, e.parent.get(), e.path.name.c_str()));
}

int MakeHardLink(int root, const char* from, const char* to) {
  HostEntry source, target;
  if (int r = ResolveEntry(root, from, &source)) return r;
  if (int r = ResolveEntry(root, to, &target)) return r;
  return Result(
      linkat(source.parent.get(), source.path.name.c_str(), target.parent.get(), target.path.name.c_str(), 0));
}

int MakeNode(int root, const char* mountPath, mode_t mode, dev_t device) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  if (mknodat(e.parent.get(), e.path.name.c_str(), mode, device) != 0) return -errno;
  // mknodat applies the process umask: 0666 under umask 022 creates 0644, and this call restores
  // 0666.
  return Result(fchmodat(e.parent.get(), e.path.name.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW));
}

int Unlink(int root, const char* mountPath) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  // Without AT_REMOVEDIR, unlinkat refuses a directory.
  return Result(unlinkat(e.parent.get(), e.path.name.c_str(), 0));
}

int Rename(int root, const char* from, const char* to, unsigned int flags) {
  HostEntry source, target;
  if (int r = ResolveEntry(root, from, &source)) return r;
  if (int r = ResolveEntry(root, to, &target)) return r;
  return Result(static_cast<int>(syscall(SYS_renameat2, source.parent.get(), source.path.name.c_str(),
                                         target.parent.get(), target.path.name.c_str(), flags)));
}

int Chmod(int root, const char* mountPath, mode_t mode) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  // The mask drops the file type bits, so 0100644 is passed as 0644.
  return Result(fchmodat(e.parent.get(), e.path.name.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW));
}

int Chown(int root, const char* mountPath, uid_t uid, gid_t gid) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  return Result(fchownat(e.parent.get(), e.path.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int SetTimes(int root, const char* mountPath, const struct timespec times[2]) {
  HostEntry e;
  if (int r = ResolveEntry(root, mountPath, &e)) return r;
  return Result(utimensat(e.parent.get(), e.path.name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int StatFs(int root, struct statvfs* out) { return Result(fstatvfs(root, out)); }

}  // namespace vaultix::frontends::host
