// Host errors as Win32 results: the one translation of an errno into a
// Win32 code, used by the host FSD and by everything else in the platform
// that reports a failed host call (the machine file loader among them).
#pragma once

#include <cstdint>

namespace vaultix::fsd {

// Where a host call failed, for the codes whose meaning depends on it.
enum class HostErrorAt {
  kTarget,      // the entry the request names
  kOnTheWay,    // a directory on the way to it (ENOENT is 3, not 2)
  kCreateFile,  // creating a file (EEXIST is 80, not 183)
  kRemoveDir,   // removing a directory (EEXIST is 145)
  kRename,      // renaming (EINVAL is a directory moved into itself: 5)
  kLock,        // a region lock (EAGAIN/EACCES: another open holds it, 33; EBADF: the open's access, 5)
};

// The Win32 result of host errno `err` (0 gives 0); an errno without a
// closer meaning (EIO among them) is ERROR_GEN_FAILURE. Never fails.
uint32_t Win32FromErrno(int err, HostErrorAt at = HostErrorAt::kTarget);

}  // namespace vaultix::fsd
