#include "platform/fsd/host_calls.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace vaultix::fsd {
namespace {

int OpenAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }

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
    .lgetxattr = ::lgetxattr,
    .fsetxattr = ::fsetxattr,
    .lsetxattr = ::lsetxattr,
    .fremovexattr = ::fremovexattr,
    .lremovexattr = ::lremovexattr,
};

std::atomic<const HostCalls*> current{&kReal};

}  // namespace

const HostCalls& Host() { return *current.load(std::memory_order_acquire); }

const HostCalls& RealHostCalls() { return kReal; }

ScopedHostCalls::ScopedHostCalls(const HostCalls& calls) : previous_(current.exchange(&calls)) {}

ScopedHostCalls::~ScopedHostCalls() { current.store(previous_, std::memory_order_release); }

}  // namespace vaultix::fsd
