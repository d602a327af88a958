#include "platform/fsd/errors.h"

#include <cerrno>

#include "platform/win32_errors.h"

namespace vaultix::fsd {

uint32_t Win32FromErrno(int err, HostErrorAt at) {
  if (at == HostErrorAt::kLock) {
    if (err == EAGAIN || err == EACCES) return ERROR_LOCK_VIOLATION;
    if (err == EBADF) return ERROR_ACCESS_DENIED;  // a lock kind the open's access does not allow
  }
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return at == HostErrorAt::kOnTheWay ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:  // a link met with O_NOFOLLOW: links are not part of the drive
    case ENOTSUP:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      if (at == HostErrorAt::kCreateFile) return ERROR_FILE_EXISTS;
      if (at == HostErrorAt::kRemoveDir) return ERROR_DIR_NOT_EMPTY;
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return at == HostErrorAt::kRename ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:  // a lease or mandatory lock held by a host program
      return ERROR_SHARING_VIOLATION;
    default:
      return ERROR_GEN_FAILURE;  // EIO and anything without a closer meaning
  }
}

}  // namespace vaultix::fsd
