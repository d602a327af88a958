#include "platform/vmm_info.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine_config.h"
#include "platform/win32_errors.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::vmm {
namespace {

class VmmInfoTest : public ::testing::Test {
 protected:
  // Configuration and state belong to the process, so both are put back here; the state test
  // relies on starting with the completion bit clear.
  void TearDown() override {
    platform::ClearMachineConfig();
    platform::SetSystemInitState(platform::kSystemInitializing);
  }
};

TEST_F(VmmInfoTest, VersionComesFromTheMachineAndDefaultsTo400) {
  platform::ClearMachineConfig();
  EXPECT_EQ(Get_VMM_Version(), 0x400u) << "no machine";
  platform::InstallMachineConfig(platform::MachineConfig{});
  EXPECT_EQ(Get_VMM_Version(), 0x400u) << "a machine that sets no version";
  for (uint32_t version : {0x400u, 0x40Au, 0x45Au}) {
    platform::MachineConfig config;
    config.vmmVersion = version;
    platform::InstallMachineConfig(std::move(config));
    EXPECT_EQ(Get_VMM_Version(), version);
  }
}

TEST_F(VmmInfoTest, InitialisationStateIsWhatTheMachineLastSet) {
  EXPECT_EQ(VMM_GetSystemInitState() & platform::kSystemInitComplete, 0u) << "still initialising at start";
  platform::SetSystemInitState(platform::kSystemInitComplete);
  // The bit is written out as a number so that the test also pins the value of
  // kSystemInitComplete.
  EXPECT_NE(VMM_GetSystemInitState() & 0x40000000u, 0u);
  // Sets a further bit besides the completion bit, to show that the whole word comes back and not
  // just a yes or no.
  platform::SetSystemInitState(0x50000000u);
  EXPECT_EQ(VMM_GetSystemInitState(), 0x50000000u);
  platform::SetSystemInitState(platform::kSystemInitializing);
  EXPECT_EQ(VMM_GetSystemInitState() & 0x40000000u, 0u);
}

TEST_F(VmmInfoTest, ExecPathAndItsLengthThroughTheLastBackslash) {
  struct Case {
    const char* path;
    uint32_t throughLastBackslash;
  } cases[] = {
      {"C:\\WINDOWS\\SYSTEM\\VMM32.VXD", 18},
      {"C:\\VMM32.VXD", 3},
      {"D:\\A\\B\\", 7},
  };
  for (const Case& c : cases) {
    platform::MachineConfig config;
    config.execPath = c.path;
    platform::InstallMachineConfig(std::move(config));
    // Any value other than the expected ones will do; it shows that the call really stores the
    // length.
    uint32_t length = 12345;
    const char* path = Get_Exec_Path(&length);
    ASSERT_NE(path, nullptr) << c.path;
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(length, c.throughLastBackslash) << c.path;
    EXPECT_EQ(path[length - 1], '\\') << c.path;
    // For the path that ends in a backslash this search starts at the terminating zero, which is
    // still inside the string.
    EXPECT_EQ(std::strchr(path + length, '\\'), nullptr) << "no backslash after the counted part: " << c.path;
    EXPECT_EQ(Get_Exec_Path(nullptr), path) << "the length is optional";
  }
}

TEST_F(VmmInfoTest, NoExecPathAnswersNullAndZero) {
  platform::ClearMachineConfig();
  uint32_t length = 12345;
  EXPECT_EQ(Get_Exec_Path(&length), nullptr);
  EXPECT_EQ(length, 0u);
  platform::InstallMachineConfig(platform::MachineConfig{});
  // Set again because the call before stored 0, which would hide a call that stores nothing.
  length = 12345;
  EXPECT_EQ(Get_Exec_Path(&length), nullptr) << "a machine that names no executable";
  EXPECT_EQ(length, 0u);
}

TEST_F(VmmInfoTest, AnswersFromAMachineFolder) {
  testing::TempDir folder("vaultix-vmminfo-");
  std::string file = folder.Write(platform::kMachineIniName,
                                  "[machine]\nvmm_version = 0x40A\nexec_path = C:\\WIN98\\SYSTEM\\VMM32.VXD\n");
  platform::MachineConfig config;
  platform::MachineConfigFailure error;
  uint32_t loaded = platform::LoadMachineConfigFile(file, &config, &error);
  ASSERT_W32(loaded, ERROR_SUCCESS) << error.text;
  platform::InstallMachineConfig(std::move(config));
  EXPECT_EQ(Get_VMM_Version(), 0x40Au);
  uint32_t length = 0;
  EXPECT_STREQ(Get_Exec_Path(&length), "C:\\WIN98\\SYSTEM\\VMM32.VXD");
  EXPECT_EQ(length, std::strlen("C:\\WIN98\\SYSTEM\\"));
}

}  // namespace
}  // namespace vaultix::vmm
