// The ring-3 driver client against the loaded driver: the volume record it
// builds, a list that outgrows the client's first buffer, and attach and
// detach answering the driver's codes.
#include "tools/control/driver_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/control/win32_control.h"
#include "engine/volumes/volume.h"
#include "platform/win32_errors.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;

// The record's path field has 260 bytes: 259 characters and the terminator. The drive, colon and
// backslash take 3, so 256 letters just fit, and of 300 letters the last 44 are dropped.
TEST(MakeVolumeRecordTest, FillsTheRecordTheDriverChecks) {
  struct Case {
    std::string path;
    uint32_t type, parameter;
    std::string expected;  // the path as the record holds it
  } cases[] = {
      {"C:\\VAULT", 1, 0, "C:\\VAULT"},
      {"D:\\STORE.VXV", 2, 0xFFFFFFFF, "D:\\STORE.VXV"},
      {"C:\\" + std::string(256, 'A'), 1, 7, "C:\\" + std::string(256, 'A')},  // 259: the longest
      {"C:\\" + std::string(300, 'B'), 1, 0, "C:\\" + std::string(256, 'B')},  // cut, still terminated
  };
  for (const Case& c : cases) {
    VolumeRecord r = control::MakeVolumeRecord(c.path, c.type, c.parameter);
    EXPECT_EQ(r.size, VOLUME_RECORD_SIZE) << c.path.size();
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.parameter, c.parameter);
    EXPECT_EQ(r.handle, 0u);
    EXPECT_EQ(r.providerVolume, 0u);
    // Fatal, because the next line reads the path up to its terminator and could run past the
    // field without one.
    ASSERT_EQ(r.path[sizeof r.path - 1], 0) << "the path must end inside its 260 bytes";
    EXPECT_EQ(std::string(r.path), c.expected);
  }
}

// Starts a machine with the driver and a provider module on its drive C, then opens a client to
// the driver. The store folders and the StaticVxD value that names the driver are in place before
// Start. A failed or skipped SetUp still reaches TearDown, so Close is also called on a client
// that never opened.
class DriverClientTest : public ::testing::Test {
 protected:
  static constexpr int kStores = 7;  // more than the client's first list buffer holds

  void SetUp() override {
    if (!fs::exists(testing::BuiltModuleDir() + "/VXDir95.VXD")) GTEST_SKIP() << "provider modules not built";
    machine_.AddDrive('C');
    machine_.InstallModule("VAULTIX.VXD", "C:\\VAULTIX\\VAULTIX.VXD");
    machine_.InstallModule("VXDir95.VXD", "C:\\VAULTIX\\VXDir95.VXD");
    machine_.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\Vaultix", "StaticVxD",
                              "C:\\VAULTIX\\VAULTIX.VXD");
    for (int i = 0; i < kStores; ++i) fs::create_directories(machine_.HostPath(StorePath(i)));
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    ASSERT_W32(driver_.Open(), 0);
  }
  void TearDown() override { driver_.Close(); }

  static std::string StorePath(int i) { return "C:\\VAULT" + std::to_string(i); }

  // Declared before the client, so it is destroyed after it.
  testing::TestMachine machine_;
  control::DriverClient driver_;
};

TEST_F(DriverClientTest, ListsEveryAttachedVolumeAndDetachesEach) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < kStores; ++i) {
    uint32_t handle = 0;
    ASSERT_W32(driver_.Attach(StorePath(i), 1, 0, &handle), 0) << StorePath(i);
    EXPECT_NE(handle, 0u);
    handles.push_back(handle);
  }
  // Starts non-zero, so that the 0 expected below can only come from the failed call.
  uint32_t again = 0xDEAD;
  EXPECT_W32(driver_.Attach(StorePath(0), 1, 0, &again), ERROR_ACCESS_DENIED) << "a store attached twice";
  EXPECT_EQ(again, 0u) << "a failed attach answers handle 0";

  std::vector<VolumeRecord> volumes;
  ASSERT_W32(driver_.List(&volumes), 0);
  ASSERT_EQ(volumes.size(), static_cast<size_t>(kStores));
  // The list is expected in the order of attaching, so entry i pairs with handles[i].
  for (int i = 0; i < kStores; ++i) {
    EXPECT_EQ(volumes[i].handle, handles[i]);
    EXPECT_EQ(std::string(volumes[i].path), StorePath(i));
    EXPECT_EQ(volumes[i].type, 1u);
  }

  for (uint32_t handle : handles) EXPECT_W32(driver_.Detach(handle), 0);
  // Detaching the first handle a second time must be refused as invalid, not quietly accepted.
  EXPECT_W32(driver_.Detach(handles[0]), ERROR_INVALID_HANDLE);
  // volumes still holds the seven records of the first List, so it ends up empty only if List
  // replaces the contents rather than adding to them.
  ASSERT_W32(driver_.List(&volumes), 0);
  EXPECT_TRUE(volumes.empty());
}

TEST_F(DriverClientTest, ASecondOpenStillReachesTheDriverAndCloseIsSafeTwice) {
  // SetUp has opened the client already, so this is the second open in a row.
  ASSERT_W32(driver_.Open(), 0) << "open again: the first handle is closed first";
  uint32_t version = 0, value = 0;
  EXPECT_W32(driver_.Signature(&version, &value), 0);
  EXPECT_EQ(version, SIGNATURE_VERSION);
  EXPECT_EQ(value, SIGNATURE_VALUE);
  driver_.Close();
  driver_.Close();
  EXPECT_FALSE(driver_.opened());
  // Which error comes back is left open; the test asks only that it is not 0.
  EXPECT_NE(driver_.Signature(&version, &value), 0u) << "a closed client reaches no driver";
}

}  // namespace
}  // namespace vaultix
