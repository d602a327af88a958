// The one errno translation: the codes that depend on where the host call
// failed, and the ones that do not.
#include "platform/fsd/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/win32_errors.h"
#include "tests/support/w32_assert.h"

namespace vaultix::fsd {
namespace {

// Checks Win32FromErrno against a table that pairs an errno and the place where the host call
// failed with the Win32 code expected. The place matters because one errno may stand for several
// codes: EEXIST must give ERROR_ALREADY_EXISTS at kTarget, ERROR_FILE_EXISTS at kCreateFile and
// ERROR_DIR_NOT_EMPTY at kRemoveDir. Other rows pin codes at a single place, so a pair that is not
// listed is not covered here.
TEST(Win32FromErrno, EachErrnoAnswersTheCodeOfWhereItHappened) {
  struct Case {
    int err;
    HostErrorAt at;
    // Errno 0 has to stay ERROR_SUCCESS at both places tried, kTarget and kLock, so callers may
    // translate without testing for failure first.
    uint32_t code;
  } cases[] = {
      {0, HostErrorAt::kTarget, ERROR_SUCCESS},
      {0, HostErrorAt::kLock, ERROR_SUCCESS},
      {ENOENT, HostErrorAt::kTarget, ERROR_FILE_NOT_FOUND},
      {ENOENT, HostErrorAt::kOnTheWay, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, HostErrorAt::kTarget, ERROR_PATH_NOT_FOUND},
      {EEXIST, HostErrorAt::kTarget, ERROR_ALREADY_EXISTS},
      {EEXIST, HostErrorAt::kCreateFile, ERROR_FILE_EXISTS},
      {EEXIST, HostErrorAt::kRemoveDir, ERROR_DIR_NOT_EMPTY},
      {ENOTEMPTY, HostErrorAt::kRemoveDir, ERROR_DIR_NOT_EMPTY},
      {EINVAL, HostErrorAt::kTarget, ERROR_INVALID_PARAMETER},
      {EINVAL, HostErrorAt::kRename, ERROR_ACCESS_DENIED},
      {EAGAIN, HostErrorAt::kTarget, ERROR_SHARING_VIOLATION},
      {EAGAIN, HostErrorAt::kLock, ERROR_LOCK_VIOLATION},
      {EACCES, HostErrorAt::kTarget, ERROR_ACCESS_DENIED},
      {EACCES, HostErrorAt::kLock, ERROR_LOCK_VIOLATION},
      {EBADF, HostErrorAt::kTarget, ERROR_INVALID_HANDLE},
      {EBADF, HostErrorAt::kLock, ERROR_ACCESS_DENIED},
      {EISDIR, HostErrorAt::kTarget, ERROR_ACCESS_DENIED},
      {ELOOP, HostErrorAt::kTarget, ERROR_ACCESS_DENIED},
      {ENOSPC, HostErrorAt::kTarget, ERROR_DISK_FULL},
      {EDQUOT, HostErrorAt::kTarget, ERROR_DISK_FULL},
      {EMFILE, HostErrorAt::kTarget, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, HostErrorAt::kTarget, ERROR_NOT_ENOUGH_MEMORY},
      {ENAMETOOLONG, HostErrorAt::kTarget, ERROR_FILENAME_EXCED_RANGE},
      {EROFS, HostErrorAt::kTarget, ERROR_WRITE_PROTECT},
      {EXDEV, HostErrorAt::kRename, ERROR_NOT_SAME_DEVICE},
      {EIO, HostErrorAt::kTarget, ERROR_GEN_FAILURE},
      {EIO, HostErrorAt::kLock, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    // The trace names the row that failed; the place appears as its enum number, counted in the
    // order HostErrorAt declares.
    SCOPED_TRACE(::testing::Message() << "errno " << c.err << " at " << static_cast<int>(c.at));
    EXPECT_W32(Win32FromErrno(c.err, c.at), c.code);
  }
}

}  // namespace
}  // namespace vaultix::fsd
