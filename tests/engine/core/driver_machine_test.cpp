// The driver as a module on a test machine: found and started through each
// of its install-directory sources, answering its signature, and passing
// every file request of a ring-3 program through its hook to the host.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/control/control_codes.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using namespace vaultix::win32;

constexpr const char* kDriverPath = "C:\\VAULTIX\\VAULTIX.VXD";
constexpr const char* kVxdKey = "System\\CurrentControlSet\\Services\\VxD\\Vaultix";
constexpr const char* kProductKey = "SOFTWARE\\Orbita Software\\Keepwell";

class DriverMachineTest : public ::testing::Test {
 protected:
  // Installs the module but does not start the machine. Each test first adds the setting through
  // which the driver is to be found and then calls Start itself.
  void SetUp() override {
    machine_.AddDrive('C');
    machine_.InstallModule("VAULTIX.VXD", kDriverPath);
  }

  // Judges by the first recorded load of the driver's path: true if its code is 0, and false if it
  // failed or there was none. Case is ignored because the path comes from the configuration as
  // written, in lower case in the system.ini test.
  bool DriverLoaded() {
    for (const auto& load : machine_.Machine().ModuleLoads()) {
      if (strcasecmp(load.path.c_str(), kDriverPath) == 0) return load.code == 0;
    }
    return false;
  }

  // Opens the driver and reads its signature (CONTROL_SIGNATURE).
  void ExpectSignature() {
    HANDLE device = CreateFile("\\\\.\\VAULTIX", 0, 0, 0);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
    FlatBuffer out(8);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, CONTROL_SIGNATURE, 0, 0, out.address(), 8, &returned)) << GetLastError();
    uint32_t words[2];
    std::memcpy(words, out.data(), 8);
    EXPECT_EQ(words[0], 0x100u);
    EXPECT_EQ(words[1], 0x56583935u);
    FlatBuffer small(7);
    EXPECT_FALSE(DeviceIoControl(device, CONTROL_SIGNATURE, 0, 0, small.address(), 7, &returned));
    EXPECT_W32(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_FALSE(DeviceIoControl(device, CONTROL_SCANNER_OFF + 2, 0, 0, 0, 0, &returned));
    EXPECT_W32(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(device));
  }

  testing::TestMachine machine_;
};

TEST_F(DriverMachineTest, StartsThroughTheStaticVxdValue) {
  machine_.AddRegistryValue(kVxdKey, "StaticVxD", kDriverPath);
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ASSERT_TRUE(DriverLoaded());
  EXPECT_EQ(ifs::InstalledHookCount(), 1u) << "the driver hooked once, even though it got two start messages";
  ExpectSignature();
}

// The driver's entry has to be found behind another device entry and with its path in lower case.
TEST_F(DriverMachineTest, StartsThroughSystemIniDeviceEntries) {
  machine_.AddSystemIniEntry("device", "*vmm");
  machine_.AddSystemIniEntry("device", "c:\\vaultix\\vaultix.vxd");
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ASSERT_TRUE(DriverLoaded());
  EXPECT_EQ(ifs::InstalledHookCount(), 1u);
  ExpectSignature();
}

TEST_F(DriverMachineTest, StartsThroughTheProductKey) {
  // This makes the machine load the module, but does not tell the driver where it is installed.
  // The registry value on the next line does that, and the test after this one leaves it out.
  machine_.Config().startModules.push_back(kDriverPath);
  machine_.AddRegistryValue(kProductKey, "Path", "C:\\VAULTIX");
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ASSERT_TRUE(DriverLoaded());
  EXPECT_EQ(ifs::InstalledHookCount(), 1u);
  ExpectSignature();
}

TEST_F(DriverMachineTest, WithoutAnInstallDirectoryStartUpFailsAndNothingIsHooked) {
  machine_.Config().startModules.push_back(kDriverPath);
  // The machine itself starts with 0 even though the driver refuses to load. The failure shows in
  // the recorded load, in the hook count and in the device that cannot be opened.
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  EXPECT_FALSE(DriverLoaded());
  EXPECT_EQ(ifs::InstalledHookCount(), 0u);
  EXPECT_EQ(CreateFile("\\\\.\\VAULTIX", 0, 0, 0), INVALID_HANDLE_VALUE);
}

// Makes each change through the Win32 calls and then looks at the host's directory, so a request
// lost on its way through the hook shows up at the step where it happens.
TEST_F(DriverMachineTest, FilesOfARing3ProgramReachTheHostThroughTheHook) {
  machine_.AddRegistryValue(kVxdKey, "StaticVxD", kDriverPath);
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ASSERT_EQ(ifs::InstalledHookCount(), 1u);
  std::string host = machine_.HostPath("C:\\");
  // Opens the file again on each call, so it shows what is on the host at that moment. Binary mode
  // keeps the bytes as they are.
  auto hostContent = [&](const std::string& name) {
    std::ifstream in(host + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(CreateDirectory("C:\\DOCS"));
  EXPECT_TRUE(fs::is_directory(host + "/DOCS"));
  HANDLE f = CreateFile("C:\\DOCS\\Plan.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "first draft", 11, &n));
  // Checked while the file is still open: the written bytes must be on the host without waiting
  // for the close.
  EXPECT_EQ(hostContent("DOCS/Plan.txt"), "first draft");
  // SetEndOfFile cuts at the file pointer, so moving it to 6 leaves "first ", the space included.
  ASSERT_EQ(SetFilePointer(f, 6, nullptr, FILE_BEGIN), 6u);
  ASSERT_TRUE(SetEndOfFile(f));
  EXPECT_EQ(fs::file_size(host + "/DOCS/Plan.txt"), 6u);
  char buffer[16] = {};
  // The pointer still stands at 6, the new end of the file, and a read from there would return
  // nothing.
  SetFilePointer(f, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "first ");
  ASSERT_TRUE(CloseHandle(f));

  ASSERT_TRUE(MoveFile("C:\\DOCS\\Plan.txt", "C:\\DOCS\\Final.txt"));
  EXPECT_FALSE(fs::exists(host + "/DOCS/Plan.txt"));
  EXPECT_EQ(hostContent("DOCS/Final.txt"), "first ");
  // The file goes first, because a directory has to be empty before it can be removed.
  ASSERT_TRUE(DeleteFile("C:\\DOCS\\Final.txt"));
  EXPECT_TRUE(fs::is_empty(host + "/DOCS"));
  ASSERT_TRUE(RemoveDirectory("C:\\DOCS"));
  EXPECT_FALSE(fs::exists(host + "/DOCS"));
}

// Shows that a stopped machine leaves nothing behind that would keep a second one from starting in
// the same process.
TEST_F(DriverMachineTest, TwoMachinesOneAfterAnother) {
  machine_.AddRegistryValue(kVxdKey, "StaticVxD", kDriverPath);
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ExpectSignature();
  machine_.Stop();
  // The count has to be back at 0 before the second start. Otherwise the 1 expected later could
  // not be put down to the second machine's driver.
  EXPECT_EQ(ifs::InstalledHookCount(), 0u);
  testing::TestMachine second;
  second.AddDrive('C');
  second.InstallModule("VAULTIX.VXD", kDriverPath);
  second.AddRegistryValue(kVxdKey, "StaticVxD", kDriverPath);
  ASSERT_W32(second.Start(), 0) << second.StartError().text;
  EXPECT_EQ(ifs::InstalledHookCount(), 1u);
  ExpectSignature();
}

}  // namespace
}  // namespace vaultix
