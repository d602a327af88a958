// The host system calls of the FSD, as one table of function pointers that
// every host call of platform/fsd goes through. The table in use is the
// host's own (each entry the libc call of that name) unless a test has put
// another in place, which lets a test make the host answer ENOSPC, EIO or
// anything else at exactly the call it chooses, and see what the FSD
// reports and what it leaves behind.
//
// Each entry has the signature and errno contract of its libc call. The
// table is read once per call (one atomic load): the indirection costs an
// indirect call, nothing a request can measure.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

namespace vaultix::fsd {

struct HostCalls {
  int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirFd, const char* name, struct stat* st, int flags);
  int (*statx)(int dirFd, const char* name, int flags, unsigned int mask, struct statx* out);
  int (*fstatvfs)(int fd, struct statvfs* out);
  int (*mkdirat)(int dirFd, const char* name, mode_t mode);
  int (*unlinkat)(int dirFd, const char* name, int flags);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchmodat)(int dirFd, const char* name, mode_t mode, int flags);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*futimens)(int fd, const struct timespec times[2]);
  ssize_t (*fgetxattr)(int fd, const char* key, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* key, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* key);
  // The extended attributes of the entry `name` of the directory `dirFd`,
  // a link itself rather than what it points to (the l*xattr calls'
  // contracts): the host's getxattrat, setxattrat and removexattrat where
  // the kernel has them, else l*xattr through /proc/self/fd.
  ssize_t (*getxattrat)(int dirFd, const char* name, const char* key, void* value, size_t size);
  int (*setxattrat)(int dirFd, const char* name, const char* key, const void* value, size_t size, int flags);
  int (*removexattrat)(int dirFd, const char* name, const char* key);
};

// The table the FSD calls through.
const HostCalls& Host();

// The host's own table (the libc calls), for a replacement to start from.
const HostCalls& RealHostCalls();

// For tests: puts `calls` in place of the table until the scope ends, then
// restores the one before. `calls` must outlive the scope; scopes nest and
// end in reverse order. Requests already inside a host call finish with
// the table they started with.
class ScopedHostCalls {
 public:
  explicit ScopedHostCalls(const HostCalls& calls);
  ~ScopedHostCalls();
  ScopedHostCalls(const ScopedHostCalls&) = delete;
  ScopedHostCalls& operator=(const ScopedHostCalls&) = delete;

 private:
  const HostCalls* previous_;
};

}  // namespace vaultix::fsd
