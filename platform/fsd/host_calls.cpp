/*
 * Supplies the table of host calls that the FSD goes through and the pointer that picks the table
 * in use. Most entries are the libc functions themselves; the three for attributes of a directory
 * entry first try a raw system call and otherwise go through a /proc path. One process-wide flag
 * remembers a kernel without those system calls, so later requests skip the attempt. Swapping
 * tables only exchanges the pointer, and no table is copied.
 */
#include "platform/fsd/host_calls.h"

#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace vaultix::fsd {
namespace {

// The libc openat is variadic, so its address does not fit the table's four-argument pointer; this
// gives it a fixed signature.
int OpenAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }

// The *xattrat system calls (Linux 6.13), by number: the C library has no
// wrappers for them yet. Their numbers are the same on every architecture
// that takes its table from asm-generic or follows it (x86-64 among them).
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kSetXattrAt = 463;
constexpr long kGetXattrAt = 464;
constexpr long kRemoveXattrAt = 466;
constexpr bool kHasXattrAtNumbers = true;
#else
constexpr long kSetXattrAt = -1, kGetXattrAt = -1, kRemoveXattrAt = -1;
constexpr bool kHasXattrAtNumbers = false;
#endif

// Passed by address with its size, so field order and widths must match the kernel's struct
// xattr_args (16 bytes).
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Cleared once the kernel answers ENOSYS: from then on the /proc path.
std::atomic<bool> xattrAtWorks{kHasXattrAtNumbers};

// The entry's path through the directory's descriptor, for the l*xattr calls.
std::string ProcPath(int dirFd, const char* name) { return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name; }

// Only ENOSYS means falling back; other failures, such as ENODATA, are the call's real answer and
// keep their errno. Relaxed order suffices: a thread that still sees the old flag just gets ENOSYS
// itself.
bool XattrAtMissing(long r) {
  if (r >= 0 || errno != ENOSYS) return false;
  xattrAtWorks.store(false, std::memory_order_relaxed);
  return true;
}

ssize_t GetXattrAt(int dirFd, const char* name, const char* key, void* value, size_t size) {
  if (xattrAtWorks.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long r = syscall(kGetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, key, &args, sizeof args);
    if (!XattrAtMissing(r)) return static_cast<ssize_t>(r);
  }
  // With dirFd 7 and name "a" the path is /proc/self/fd/7/a: the kernel follows the descriptor's
  // link, but not "a" itself.
  return ::lgetxattr(ProcPath(dirFd, name).c_str(), key, value, size);
}

int SetXattrAt(int dirFd, const char* name, const char* key, const void* value, size_t size, int flags) {
  if (xattrAtWorks.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), static_cast<uint32_t>(flags)};
    long r = syscall(kSetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, key, &args, sizeof args);
    if (!XattrAtMissing(r)) return static_cast<int>(r);
  }
  return ::lsetxattr(ProcPath(dirFd, name).c_str(), key, value, size, flags);
}

int RemoveXattrAt(int dirFd, const char* name, const char* key) {
  if (xattrAtWorks.load(std::memory_order_relaxed)) {
    long r = syscall(kRemoveXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, key);
    if (!XattrAtMissing(r)) return static_cast<int>(r);
  }
  return ::lremovexattr(ProcPath(dirFd, name).c_str(), key);
}

const HostCalls kReal = {
    .openat = OpenAt,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .statx = ::statx,
    .fstatvfs = ::fstatvfs,
    .mkdirat = ::mkdirat,
    .unlinkat = ::unlinkat,
    .renameat2 = ::renameat2,
    .fchmod = ::fchmod,
    .fchmodat = ::fchmodat,
    .fchown = ::fchown,
    .futimens = ::futimens,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .getxattrat = GetXattrAt,
    .setxattrat = SetXattrAt,
    .removexattrat = RemoveXattrAt,
};

// Holds a bare pointer, so a table must stay alive while it is installed or remembered by a scope.
std::atomic<const HostCalls*> current{&kReal};

}  // namespace

const HostCalls& Host() { return *current.load(std::memory_order_acquire); }

const HostCalls& RealHostCalls() { return kReal; }

ScopedHostCalls::ScopedHostCalls(const HostCalls& calls) : previous_(current.exchange(&calls)) {}

// Restores unconditionally, hence the reverse order: if an outer scope ended first, the inner one
// would then reinstall the outer's table.
ScopedHostCalls::~ScopedHostCalls() { current.store(previous_, std::memory_order_release); }

}  // namespace vaultix::fsd
