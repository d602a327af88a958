// The ring-0 request functions on a mounted drive: what a request answers
// and what its outputs hold, on success and on failure (0, whatever they
// held before).
#include "platform/ifs/ring0_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/fsd/host_fsd.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::ifs {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStale = 0xDEADBEEF;  // what an output holds before a call

// Drive 3 is C:, backed by a fresh host directory, so a request for C:\LIVE.TXT reaches the file
// written in SetUp. The handle count taken there is compared in TearDown while the drive is still
// mounted, which catches a request that leaves a handle behind.
class Ring0CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tempDir_.Write("LIVE.TXT", "twelve bytes");
    ASSERT_W32(fsd::MountHostDrive(3, root_.c_str()), 0);
    handles_ = LiveRing0Handles();
  }
  void TearDown() override {
    EXPECT_EQ(LiveRing0Handles(), handles_) << "ring-0 handles left open";
    fsd::UnmountHostDrive(3);
  }
  vaultix::testing::TempDir tempDir_{"vaultix_r0calls_"};
  // Declared after tempDir_ because its initialiser asks that member for the path, and members are
  // initialised in order of declaration.
  std::string root_ = tempDir_.Path();
  uint32_t handles_ = 0;
};

TEST_F(Ring0CallsTest, ASucceedingRequestFillsItsOutputs) {
  platform::Ring0Scope ring0;
  uint32_t handle = 0, taken = kStale;
  ASSERT_W32(Ring0Open("C:\\LIVE.TXT", ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENEXISTING, 0, &handle, &taken), 0);
  EXPECT_NE(handle, 0u);
  EXPECT_NE(taken, kStale);
  uint32_t size = kStale;
  EXPECT_W32(Ring0FileSize(handle, &size), 0);
  EXPECT_EQ(size, 12u);
  char buffer[16] = {};
  uint32_t done = kStale;
  // Six bytes are asked for at position 7 of a 12-byte file, so 12 - 7 = 5 come back: reaching the
  // end is a short read, not an error.
  EXPECT_W32(Ring0Read(handle, buffer, 6, 7, &done), 0);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  EXPECT_W32(Ring0Write(handle, "TW", 2, 0, &done), 0);
  EXPECT_EQ(done, 2u);
  uint64_t time = 0x01D0000000000000ull;
  EXPECT_W32(Ring0FileTime(handle, SET_MODIFY_DATETIME, &time), 0);
  uint64_t read = 0;
  EXPECT_W32(Ring0FileTime(handle, GET_MODIFY_DATETIME, &read), 0);
  EXPECT_EQ(read / 20000000, time / 20000000) << "the time set is read back (to the host's resolution)";
  uint32_t bits = kStale;
  EXPECT_W32(Ring0GetHostMode(handle, &bits), 0);
  // The expected value comes straight from the host file behind the drive, not through another
  // ring-0 request.
  EXPECT_EQ(bits, static_cast<uint32_t>(fs::status(root_ + "/LIVE.TXT").permissions() & fs::perms::mask));
  EXPECT_W32(Ring0Close(handle), 0);
  uint32_t attributes = kStale;
  EXPECT_W32(Ring0GetAttributes("C:\\LIVE.TXT", &attributes), 0);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  FindData data{};
  uint32_t find = 0;
  EXPECT_W32(Ring0FindFirst("C:\\*.TXT", 0, &data, &find), 0);
  EXPECT_NE(find, 0u);
  // A search has its own handle and its own close request, Ring0FindClose.
  EXPECT_W32(Ring0FindClose(find), 0);
  DiskGeometry geometry{};
  EXPECT_W32(Ring0DiskGeometry(3, &geometry), 0);
  EXPECT_NE(geometry.bytesPerSector, 0u);
}

TEST_F(Ring0CallsTest, AFailingRequestAnswersTheServicesCodeAndLeavesEveryOutputZero) {
  platform::Ring0Scope ring0;
  // No open in this test succeeds, so no request has handed out this value.
  constexpr uint32_t kDeadHandle = 0x7FFFFFF0;
  struct Case {
    const char* what;
    uint32_t code;
    // The cases reduce their request to one 32-bit output, so the loop can preset it with kStale
    // and expect 0 for them all.
    std::function<uint32_t(uint32_t*)> call;  // the one output it has
  } cases[] = {
      {"open of a missing file", ERROR_FILE_NOT_FOUND,
       [](uint32_t* out) { return Ring0Open("C:\\NONE.TXT", ACCESS_READWRITE, ACTION_OPENEXISTING, 0, out, nullptr); }},
      {"action taken of a failed open", ERROR_FILE_NOT_FOUND,
       [](uint32_t* out) {
         // The handle is checked here because the loop watches the action taken, the second output
         // of the same request.
         uint32_t handle = kStale;
         uint32_t e = Ring0Open("C:\\NONE.TXT", ACCESS_READWRITE, ACTION_OPENEXISTING, 0, &handle, out);
         EXPECT_EQ(handle, 0u);
         return e;
       }},
      {"size of a dead handle", ERROR_INVALID_HANDLE, [](uint32_t* out) { return Ring0FileSize(kDeadHandle, out); }},
      {"read of a dead handle", ERROR_INVALID_HANDLE,
       [](uint32_t* out) {
         char b[4];
         return Ring0Read(kDeadHandle, b, 4, 0, out);
       }},
      {"write of a dead handle", ERROR_INVALID_HANDLE,
       [](uint32_t* out) { return Ring0Write(kDeadHandle, "x", 1, 0, out); }},
      {"host bits of a dead handle", ERROR_INVALID_HANDLE,
       [](uint32_t* out) { return Ring0GetHostMode(kDeadHandle, out); }},
      {"attributes of a missing file", ERROR_FILE_NOT_FOUND,
       [](uint32_t* out) { return Ring0GetAttributes("C:\\NONE.TXT", out); }},
      {"search that finds nothing", ERROR_FILE_NOT_FOUND,
       [](uint32_t* out) {
         FindData data{};
         return Ring0FindFirst("C:\\*.NONE", 0, &data, out);
       }},
      {"time of a dead handle", ERROR_INVALID_HANDLE,
       [](uint32_t* out) {
         // The 64-bit time has to fit the one 32-bit output, so its halves are joined with OR,
         // which gives 0 only if both are 0. Left untouched, this start value would give
         // 0x89ABCDEF.
         uint64_t time = 0x0123456789ABCDEFull;
         uint32_t e = Ring0FileTime(kDeadHandle, GET_MODIFY_DATETIME, &time);
         *out = static_cast<uint32_t>(time) | static_cast<uint32_t>(time >> 32);
         return e;
       }},
      {"geometry of a drive not mounted", ERROR_INVALID_DRIVE,
       [](uint32_t* out) {
         // Same folding for four fields: one that kept kStale would leave bits in the result.
         // Drive 20 is not mounted by the fixture, which mounts 3 alone.
         DiskGeometry g{kStale, kStale, kStale, kStale};
         uint32_t e = Ring0DiskGeometry(20, &g);
         *out = g.sectorsPerCluster | g.freeClusters | g.bytesPerSector | g.totalClusters;
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t out = kStale;
    EXPECT_W32(c.call(&out), c.code);
    EXPECT_EQ(out, 0u);
  }
}

}  // namespace
}  // namespace vaultix::ifs
