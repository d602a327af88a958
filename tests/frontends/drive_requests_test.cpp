// The mount's request layer and its errno mapping, without FUSE: the
// requests go down the hook chain to a host drive mounted as C:, as the
// mount's operations send them.
#include "frontends/fuse/drive_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "frontends/fuse/fuse_internal.h"
#include "platform/fsd/host_fsd.h"
#include "platform/win32_errors.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::frontends {
namespace {

namespace fs = std::filesystem;
using drive::DriveFile;
using drive::DrivePath;

constexpr uint32_t kDrive = 3;
// Access and sharing mode go in one word. Deny-none sharing lets other opens of the same file
// stand beside this one.
constexpr uint32_t kReadWrite = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;

// Each test gets a fresh fixture, so its own temporary directory, mounted as drive 3. Results can
// be checked from both sides: through the requests, and in the host directory underneath.
class DriveRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_W32(fsd::MountHostDrive(kDrive, root_.c_str()), 0); }
  void TearDown() override { fsd::UnmountHostDrive(kDrive); }
  // A function that returns a value cannot use a fatal gtest assertion, so a failed conversion is
  // recorded and the path is returned all the same.
  DrivePath Path(const char* linuxPath) {
    DrivePath p;
    EXPECT_W32(drive::MakeDrivePath(kDrive, linuxPath, &p), 0) << linuxPath;
    return p;
  }
  std::string HostContent(const std::string& relative) { return tempDir_.Read(relative); }
  // Must stay declared before root_: members are initialised in declaration order, and root_ takes
  // its value from this directory's path.
  vaultix::testing::TempDir tempDir_{"vaultix_drive_requests_"};
  std::string root_ = tempDir_.Path();
};

TEST_F(DriveRequestsTest, AFileMadeWrittenAndReadThroughTheRequestsIsTheHostFile) {
  DrivePath path = Path("/notes.txt");
  DriveFile file;
  uint32_t outcome = 0;
  ASSERT_W32(drive::Open(kDrive, path, kReadWrite, ifs::ACTION_OPENALWAYS, 0x20, &file, &outcome), 0);
  EXPECT_EQ(outcome, ifs::ACTION_CREATED);
  EXPECT_EQ(file.drive, kDrive);
  uint32_t done = 0;
  ASSERT_W32(drive::Write(file, "hello world", 11, 0, &done), 0);
  EXPECT_EQ(done, 11u);
  // Cuts the 11 bytes written down to the first 5, "hello", which the size, the reads and the host
  // file below all depend on.
  ASSERT_W32(drive::SetSize(file, 5), 0);
  uint32_t size = 0;
  EXPECT_W32(drive::QuerySize(file, &size), 0);
  EXPECT_EQ(size, 5u);
  char buffer[16] = {};
  // Asks for 16 bytes from offset 1 of a 5-byte file and gets the 4 that are left. The string is
  // built from the count, not from a terminator.
  EXPECT_W32(drive::Read(file, buffer, sizeof buffer, 1, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "ello");
  EXPECT_W32(drive::Read(file, buffer, sizeof buffer, 5, &done), 0);
  EXPECT_EQ(done, 0u) << "a read at the end answers nothing";
  uint64_t time = 0x01D5000000000000ull, read = 0;
  EXPECT_W32(drive::FileTime(file, ifs::SET_MODIFY_DATETIME, &time), 0);
  EXPECT_W32(drive::FileTime(file, ifs::GET_MODIFY_DATETIME, &read), 0);
  // Only the quotients must agree, so a time kept more coarsely than it was given still passes.
  EXPECT_EQ(read / 20000000, time / 20000000);
  EXPECT_W32(drive::Commit(file), 0);
  EXPECT_W32(drive::Close(file), 0);
  EXPECT_EQ(HostContent("notes.txt"), "hello");

  DriveFile again;
  // The same open-always action as before, but the file now exists, so only the outcome tells
  // opening from creating.
  ASSERT_W32(drive::Open(kDrive, path, kReadWrite, ifs::ACTION_OPENALWAYS, 0x20, &again, &outcome), 0);
  EXPECT_EQ(outcome, ifs::ACTION_OPENED);
  EXPECT_W32(drive::Close(again), 0);
}

TEST_F(DriveRequestsTest, FailingRequestsAnswerTheFileSystemsCodeAndZeroTheirOutputs) {
  // The unnamed streams close at the end of their statements, so the contents are on the host
  // before the first request.
  std::ofstream(root_ + "/taken.txt") << "x";
  std::ofstream(root_ + "/other.txt") << "y";
  fs::create_directory(root_ + "/full");
  std::ofstream(root_ + "/full/inside.txt") << "z";

  DrivePath missing = Path("/missing.txt");
  // Filled with non-zero values, so the zeros checked after the failed open must have been written
  // by the request.
  DriveFile file{7, 7, 7, 7};
  uint32_t outcome = 99;
  EXPECT_W32(drive::Open(kDrive, missing, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &outcome),
             ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(file.fsdHandle, 0u);
  EXPECT_EQ(file.drive, 0u);
  uint32_t attributes = 99;
  EXPECT_W32(drive::GetAttributes(kDrive, missing, &attributes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(attributes, 0u);
  EXPECT_W32(drive::Delete(kDrive, missing), ERROR_FILE_NOT_FOUND);

  DrivePath taken = Path("/taken.txt"), other = Path("/other.txt");
  // Without the replace flag an existing target refuses the rename and keeps its "x". With the
  // flag, the same rename puts "y" there.
  EXPECT_W32(drive::Rename(kDrive, other, taken, 0), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(HostContent("taken.txt"), "x");
  EXPECT_W32(drive::Rename(kDrive, other, taken, ifs::RENAME_REPLACE_EXISTING), 0);
  EXPECT_EQ(HostContent("taken.txt"), "y");

  DrivePath full = Path("/full");
  EXPECT_W32(drive::Directory(kDrive, full, ifs::CHECK_DIR), 0);
  EXPECT_W32(drive::Directory(kDrive, full, ifs::DELETE_DIR), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(fs::exists(root_ + "/full/inside.txt"));

  ifs::DiskInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_NE(drive::DiskInfo(20, &info), 0u) << "a drive that is not mounted";
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  // Checks the whole structure byte by byte against the 0xAB fill, and stops at the first byte
  // left over.
  for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the disk information";
}

TEST(ErrnoFromWin32, EachDriveAnswerBecomesTheErrnoALinuxProgramExpects) {
  // Several codes share one errno, so the mapping cannot be reversed. The last row passes 0x10002,
  // whose low word 2 must still give ENOENT.
  struct Case {
    uint32_t code;
    int err;
  } cases[] = {
      {ERROR_SUCCESS, 0},
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_NO_MORE_FILES, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_INVALID_HANDLE, EBADF},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_INVALID_PARAMETER, EINVAL},
      {ERROR_INVALID_NAME, EINVAL},
      {ERROR_INVALID_DRIVE, ENODEV},
      {ERROR_NOT_SAME_DEVICE, EXDEV},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_SHARING_VIOLATION, EBUSY},
      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_INVALID_FUNCTION, ENOSYS},
      {ERROR_GEN_FAILURE, EIO},
      {ERROR_NO_UNICODE_TRANSLATION, EIO},
      {0x10000 | ERROR_FILE_NOT_FOUND, ENOENT},  // only the low word is the code
  };
  for (const Case& c : cases) {
    // Names the code in a failure message, as the rows share one expectation and the loop goes on
    // after a mismatch.
    SCOPED_TRACE(testing::DescribeW32(c.code));
    EXPECT_EQ(ErrnoFromWin32(c.code), c.err);
  }
}

}  // namespace
}  // namespace vaultix::frontends
