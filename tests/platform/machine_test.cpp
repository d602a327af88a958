// A machine's start and stop, and what devices get from it through VWIN32:
// DeviceIoControl delivery with flat parameters, Terminate_Thread for
// ending threads, and the start-up messages in their order.

#include "platform/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/flat_memory.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/machine_config.h"
#include "platform/vmm_info.h"
#include "platform/vwin32.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "tests/platform/modules/test_vxd.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using testing::TestMachine;

constexpr const char* kModulePath = "C:\\VAULTIX\\TESTVXD.VXD";
// Relative to HKLM. A key right below VxD whose StaticVxD value names a module gets that module
// loaded at start; the tests below vary this key to show what is not taken.
constexpr const char* kStaticKey = "System\\CurrentControlSet\\Services\\VxD\\TestVxD";

// What a stopped machine must leave behind: nothing.
void ExpectNothingLeft() {
  EXPECT_EQ(platform::CurrentMachineConfig(), nullptr);
  EXPECT_EQ(ifs::MountedVolume(3), nullptr) << "drive C: still mounted";
  EXPECT_EQ(platform::LoadedDeviceCount(), 0u);
  EXPECT_EQ(ifs::InstalledHookCount(), 0u);
  EXPECT_EQ(vwin32::OpenDeviceHandleCount(), 0u);
  // Clearing the bit matters to the next machine, whose devices have to see it unset during their
  // init message and set afterwards.
  EXPECT_EQ(vmm::VMM_GetSystemInitState() & platform::kSystemInitComplete, 0u);
}

// The messages in `log` other than Terminate_Thread (which any ending
// thread causes) and W32_DeviceIoControl.
std::vector<uint32_t> LifecycleMessages(const testvxd::Log& log) {
  std::vector<uint32_t> messages;
  for (uint32_t i = 0; i < log.count; ++i) {
    uint32_t m = log.entries[i].message;
    if (m != vxd::Terminate_Thread && m != vxd::W32_DeviceIoControl) messages.push_back(m);
  }
  return messages;
}

// ---- Starting and stopping --------------------------------------------------

TEST(MachineStartTest, StaticVxdModulesAreLoadedWhileTheSystemInitialises) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  machine.AddRegistryValue(kStaticKey, "StaticVxD", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;

  ASSERT_EQ(machine.Machine().ModuleLoads().size(), 1u);
  const platform::ModuleLoad& load = machine.Machine().ModuleLoads()[0];
  EXPECT_W32(load.code, 0) << load.text;
  EXPECT_EQ(load.path, kModulePath);
  EXPECT_EQ(load.deviceId, testvxd::kDeviceId);
  EXPECT_NE(load.source.find("StaticVxD"), std::string::npos) << load.source;
  EXPECT_NE(vmm::VMM_GetSystemInitState() & platform::kSystemInitComplete, 0u);

  auto log = testvxd::CopyLog(testvxd::LogAddress());
  // Both messages have arrived by the time Start returns, in this order. The log also notes the
  // system's init state at each of them, which the next two checks use.
  ASSERT_EQ(LifecycleMessages(*log), (std::vector<uint32_t>{vxd::Sys_Dynamic_Device_Init, vxd::Kernel32_Initialized}));
  EXPECT_EQ(testvxd::EntriesFor(*log, vxd::Sys_Dynamic_Device_Init)[0].initState & platform::kSystemInitComplete, 0u)
      << "the init arrives while the system initialises";
  EXPECT_NE(testvxd::EntriesFor(*log, vxd::Kernel32_Initialized)[0].initState & platform::kSystemInitComplete, 0u)
      << "Kernel32_Initialized arrives once initialisation is complete";
}

TEST(MachineStartTest, SystemIniDevicePathsAreLoadedAndBuiltInDevicesSkipped) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  // The star marks a device the machine has built in: it is passed over and leaves no record, so
  // the list below has one load.
  machine.AddSystemIniEntry("device", "*vmm");
  // Device against device above: the entry name is matched without regard to case. The network
  // entry names a missing module and would show up as a failed load if it were read.
  machine.AddSystemIniEntry("Device", kModulePath);
  machine.AddSystemIniEntry("network", "C:\\VAULTIX\\MISSING.VXD");  // not a device entry
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;

  ASSERT_EQ(machine.Machine().ModuleLoads().size(), 1u);
  EXPECT_W32(machine.Machine().ModuleLoads()[0].code, 0);
  EXPECT_NE(machine.Machine().ModuleLoads()[0].source.find("SYSTEM.INI"), std::string::npos);
  EXPECT_NE(platform::FindDeviceById(testvxd::kDeviceId), 0u);
}

// The module is installed and could be loaded, so an empty list shows that the entries were not
// taken. One key is a level too deep, one lies outside the VxD branch, and the last is the right
// key with a value of another name.
TEST(MachineStartTest, OnlyKeysRightBelowTheVxdKeyNameStaticDevices) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  machine.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\TestVxD\\Deeper", "StaticVxD", kModulePath);
  machine.AddRegistryValue("Software\\TestVxD", "StaticVxD", kModulePath);
  machine.AddRegistryValue(kStaticKey, "Other", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
  EXPECT_TRUE(machine.Machine().ModuleLoads().empty());
  EXPECT_EQ(platform::LoadedDeviceCount(), 0u);
}

TEST(MachineStartTest, AModuleNamedTwiceIsLoadedOnce) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  machine.AddRegistryValue(kStaticKey, "StaticVxD", kModulePath);
  // The same file in another case and from another source; paths are compared without regard to
  // case, and the repeat adds no record of its own.
  machine.AddSystemIniEntry("device", "c:\\vaultix\\testvxd.vxd");
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
  EXPECT_EQ(machine.Machine().ModuleLoads().size(), 1u);
  auto log = testvxd::CopyLog(testvxd::LogAddress());
  EXPECT_EQ(testvxd::EntriesFor(*log, vxd::Sys_Dynamic_Device_Init).size(), 1u);
}

TEST(MachineStartTest, AModuleThatFailsIsRecordedAndTheStartGoesOn) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  // Present but not a module, which gives ERROR_INVALID_PARAMETER, whereas the path that is
  // missing gives ERROR_FILE_NOT_FOUND.
  machine.WriteFile("C:\\VAULTIX\\BROKEN.VXD", "not a module");
  machine.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\Missing", "StaticVxD",
                           "C:\\VAULTIX\\MISSING.VXD");
  machine.AddSystemIniEntry("device", "C:\\VAULTIX\\BROKEN.VXD");
  machine.AddSystemIniEntry("device", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;

  // The failure from the registry key comes before the one from SYSTEM.INI, and the test relies on
  // that order. The good module is the last entry named and must not be held up by either.
  std::vector<platform::ModuleLoad> failed = machine.Machine().FailedLoads();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].path, "C:\\VAULTIX\\MISSING.VXD");
  EXPECT_W32(failed[0].code, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(failed[0].source.find("Missing"), std::string::npos) << failed[0].source;
  EXPECT_NE(failed[0].text.find("MISSING.VXD"), std::string::npos) << failed[0].text;
  EXPECT_EQ(failed[1].path, "C:\\VAULTIX\\BROKEN.VXD");
  EXPECT_W32(failed[1].code, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(failed[1].text.empty());
  EXPECT_EQ(machine.Machine().ModuleLoads().size(), 3u);
  EXPECT_NE(platform::FindDeviceById(testvxd::kDeviceId), 0u) << "the good module after them still loads";
}

TEST(MachineStartTest, StopShutsDevicesDownAndLeavesNothingBehind) {
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  machine.AddRegistryValue(kStaticKey, "StaticVxD", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
  // Taken while the module is loaded and used after Stop, when its device is gone, to see the last
  // message it got.
  const testvxd::Log* log = testvxd::LogAddress();
  ASSERT_NE(log, nullptr);
  // Not closed by the test: Stop has to release it, which ExpectNothingLeft sees in the handle
  // count, and a later call with it gets ERROR_INVALID_HANDLE.
  vwin32::DeviceHandle handle = 0;
  ASSERT_W32(vwin32::OpenDevice("TESTVXD", &handle), 0);

  machine.Stop();
  EXPECT_FALSE(machine.Machine().Running());
  ExpectNothingLeft();
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoEcho, 0, 0, 0, 0, nullptr), ERROR_INVALID_HANDLE);
  // Kernel32_Shutdown is delivered while the module can still log it, so it has to go out before
  // the device is unloaded.
  EXPECT_EQ(LifecycleMessages(*testvxd::CopyLog(log)),
            (std::vector<uint32_t>{vxd::Sys_Dynamic_Device_Init, vxd::Kernel32_Initialized, vxd::Kernel32_Shutdown}));
  machine.Stop();  // a second stop does nothing
  ExpectNothingLeft();
}

TEST(MachineStartTest, TwoMachinesOneAfterAnotherEachGetAFreshDevice) {
  const testvxd::Log* first = nullptr;
  {
    // The block ends the first machine through its destructor; no call to Stop is needed before
    // the checks that follow.
    TestMachine machine;
    machine.InstallModule("TESTVXD.VXD", kModulePath);
    machine.AddRegistryValue(kStaticKey, "StaticVxD", kModulePath);
    ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
    first = testvxd::LogAddress();
    ASSERT_NE(first, nullptr);
  }
  ExpectNothingLeft();
  TestMachine machine;
  machine.InstallModule("TESTVXD.VXD", kModulePath);
  machine.AddSystemIniEntry("device", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
  const testvxd::Log* second = testvxd::LogAddress();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "a new copy of the module";
  EXPECT_EQ(LifecycleMessages(*testvxd::CopyLog(second)),
            (std::vector<uint32_t>{vxd::Sys_Dynamic_Device_Init, vxd::Kernel32_Initialized}));
  // The log of the first module is read again after the second has started: its last entry is
  // still the shutdown, so no lifecycle message for the new device reached the old one.
  EXPECT_EQ(LifecycleMessages(*testvxd::CopyLog(first)).back(), vxd::Kernel32_Shutdown);
  EXPECT_NE(ifs::MountedVolume(3), nullptr);
}

TEST(MachineStartTest, OnlyOneMachineRunsAtATime) {
  TestMachine running;
  ASSERT_W32(running.Start(), 0) << running.StartError().text;
  TestMachine second;
  EXPECT_W32(second.Start(), ERROR_ALREADY_EXISTS);
  // The rule covers the running machine itself too. Neither refused start may disturb what the
  // first one set up, hence the checks of the configuration and of drive C: below.
  EXPECT_W32(running.Start(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(second.Machine().Running());
  EXPECT_TRUE(running.Machine().Running());
  EXPECT_NE(platform::CurrentMachineConfig(), nullptr) << "the running machine keeps its configuration";
  EXPECT_NE(ifs::MountedVolume(3), nullptr);
}

TEST(MachineStartTest, AStartThatFailsAnswersWhyAndLeavesNothingBehind) {
  TestMachine machine;  // its folder has no machine.ini until Start writes one
  struct Case {
    const char* what;
    std::string folder;
    std::string ini;  // written to folder/machine.ini unless empty
    uint32_t code;
    const char* inText;
  };
  std::string folder = machine.Folder();
  // C: is usable and D: is not, so the start may fail with part of its work done, and
  // ExpectNothingLeft shows that no mount of C: remains.
  std::string missingDrive = "[drives]\nC = " + folder + "/c\nD = " + folder + "/no-such-dir\n";
  const Case cases[] = {
      {"no machine.ini", folder, "", ERROR_FILE_NOT_FOUND, "machine.ini"},
      {"no folder", folder + "/nowhere", "", ERROR_PATH_NOT_FOUND, "no such machine folder"},
      {"bad content", folder, "[drives]\nC = c\nC = c\n", ERROR_INVALID_PARAMETER, "machine.ini:3"},
      {"a drive that cannot be mounted", folder, missingDrive, ERROR_PATH_NOT_FOUND, "drive D"},
      {"an unknown code page", folder, "[machine]\ncode_page = 1252\n", ERROR_INVALID_PARAMETER,
       "machine.ini:2: code_page '1252' is not a code page this machine has (UTF-8 or 437)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string iniPath = folder + "/machine.ini";
    // A file left by the previous case would spoil a case that needs none. The temporary stream in
    // the next line is flushed and closed at the end of its statement, before Start reads the
    // file.
    std::filesystem::remove(iniPath);
    if (!c.ini.empty()) std::ofstream(iniPath) << c.ini;
    platform::Machine m;
    platform::Failure error;
    EXPECT_W32(m.Start(c.folder, &error), c.code);
    EXPECT_W32(error.code, c.code);
    EXPECT_NE(error.text.find(c.inText), std::string::npos) << error.text;
    EXPECT_FALSE(m.Running());
    ExpectNothingLeft();
  }
  std::filesystem::remove(folder + "/machine.ini");
  EXPECT_W32(machine.Start(), 0) << "a good machine starts after the failures";
}

// The machine's code page is the one every name conversion uses while it
// runs; a machine that names none, like one stopped, converts with CP437.
TEST(MachineStartTest, TheCodePageOfMachineIniHoldsWhileTheMachineRuns) {
  struct Case {
    const char* setting;
    const char* charset;
  } cases[] = {{platform::kCodePageUtf8, "UTF-8"}, {platform::kCodePage437, "CP437"}, {"", "CP437"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Begins from the page the case does not expect, so a Start that left the setting alone would
    // fail. For an empty setting that is UTF-8, and CP437 has to replace it.
    ASSERT_W32(ifs::SetOemCodePage(std::strcmp(c.charset, "UTF-8") == 0 ? "CP437" : "UTF-8"), 0);  // the other one
    TestMachine machine;
    machine.Config().codePage = c.setting;
    ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
    EXPECT_EQ(ifs::OemCodePage(), c.charset);
    machine.Machine().Stop();
    // Stop goes to CP437, not back to the page in force before Start: in the last two cases that
    // was UTF-8.
    EXPECT_EQ(ifs::OemCodePage(), "CP437");
  }
}

// ---- VWIN32: device handles and DeviceIoControl ------------------------------

class DeviceIoTest : public ::testing::Test {
 protected:
  // Prepares the machine without starting it, so that a test can still change the registry or add
  // SYSTEM.INI entries first.
  void SetUp() override {
    machine_.InstallModule("TESTVXD.VXD", kModulePath);
    machine_.AddRegistryValue(kStaticKey, "StaticVxD", kModulePath);
  }
  void StartMachine() {
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    log_ = testvxd::LogAddress();
    ASSERT_NE(log_, nullptr);
  }
  std::unique_ptr<testvxd::Log> Log() { return testvxd::CopyLog(log_); }

  TestMachine machine_;
  // Address of the module's log, taken after the start and kept because one test reads it when the
  // machine has stopped. Log() makes a new copy on each call, so a copy held by a test does not
  // grow.
  const testvxd::Log* log_ = nullptr;
};

TEST_F(DeviceIoTest, OpenAndCloseAreDeliveredAsDiocOpenAndDiocCloseHandle) {
  StartMachine();
  vwin32::DeviceHandle handle = 0;
  ASSERT_W32(vwin32::OpenDevice("testvxd", &handle), 0);
  EXPECT_NE(handle, 0u);
  vwin32::DeviceHandle second = 0;
  ASSERT_W32(vwin32::OpenDevice("\\\\.\\TESTVXD", &second), 0);
  EXPECT_NE(second, handle);
  EXPECT_EQ(vwin32::OpenDeviceHandleCount(), 2u);

  std::vector<testvxd::LogEntry> opens = testvxd::EntriesFor(*Log(), vxd::W32_DeviceIoControl);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].ioControlCode, vxd::DIOC_OPEN);
  EXPECT_EQ(opens[0].hDevice, handle);
  // The device is called with the processor held, which its log records as 1.
  EXPECT_EQ(opens[0].heldProcessor, 1u);
  EXPECT_EQ(opens[1].hDevice, second);

  EXPECT_W32(vwin32::CloseDevice(handle), 0);
  std::vector<testvxd::LogEntry> calls = testvxd::EntriesFor(*Log(), vxd::W32_DeviceIoControl);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].ioControlCode, vxd::DIOC_CLOSEHANDLE);
  EXPECT_EQ(calls[2].hDevice, handle);
  EXPECT_W32(vwin32::CloseDevice(handle), ERROR_INVALID_HANDLE);
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoEcho, 0, 0, 0, 0, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_W32(vwin32::CloseDevice(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(testvxd::EntriesFor(*Log(), vxd::W32_DeviceIoControl).size(), 3u) << "bad handles reach no device";
  EXPECT_W32(vwin32::CloseDevice(second), 0);
  EXPECT_EQ(vwin32::OpenDeviceHandleCount(), 0u);
}

TEST_F(DeviceIoTest, OpeningAModulePathLoadsItFirst) {
  // Without the registry value Start loads nothing, so OpenDevice itself has to load the module
  // from its path.
  machine_.Config().registry.clear();  // not loaded at start
  ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  ASSERT_EQ(testvxd::LogAddress(), nullptr);

  vwin32::DeviceHandle handle = 0;
  ASSERT_W32(vwin32::OpenDevice(kModulePath, &handle), 0);
  log_ = testvxd::LogAddress();
  ASSERT_NE(log_, nullptr);
  vwin32::DeviceHandle again = 0;
  ASSERT_W32(vwin32::OpenDevice("c:\\vaultix\\testvxd.vxd", &again), 0) << "the loaded device, not a second load";

  auto log = Log();
  // Kernel32_Initialized is missing here because it went out during Start, before the module was
  // loaded; a late module does not get it afterwards.
  EXPECT_EQ(LifecycleMessages(*log), (std::vector<uint32_t>{vxd::Sys_Dynamic_Device_Init}));
  std::vector<testvxd::LogEntry> opens = testvxd::EntriesFor(*log, vxd::W32_DeviceIoControl);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].ioControlCode, vxd::DIOC_OPEN);
  EXPECT_EQ(opens[0].hDevice, handle);
  EXPECT_EQ(opens[1].hDevice, again);
  EXPECT_EQ(log->entries[0].message, vxd::Sys_Dynamic_Device_Init) << "loaded before it is opened";
}

TEST_F(DeviceIoTest, OpenFailuresAnswerTheirCodeAndOpenNothing) {
  // The setting makes the test module answer DIOC_OPEN with 5, which is ERROR_ACCESS_DENIED, and
  // OpenDevice passes that on.
  machine_.AddSystemIniEntry("OpenResult", "5", testvxd::kSettingsSection);
  StartMachine();
  struct Case {
    const char* name;
    uint32_t code;
  };
  const Case cases[] = {
      {"NOSUCH", ERROR_FILE_NOT_FOUND}, {"TESTVXD1", ERROR_FILE_NOT_FOUND},
      {"", ERROR_FILE_NOT_FOUND},       {"C:\\VAULTIX\\MISSING.VXD", ERROR_FILE_NOT_FOUND},
      {"TESTVXD", ERROR_ACCESS_DENIED},  // the device answers DIOC_OPEN with 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value other than 0 shows that a failed open clears its output. TESTVXD1 in the table shows
    // that a name matches whole, not by its beginning.
    vwin32::DeviceHandle handle = 0x1234;
    EXPECT_W32(vwin32::OpenDevice(c.name, &handle), c.code);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(vwin32::OpenDeviceHandleCount(), 0u);
  }
}

TEST_F(DeviceIoTest, DeviceIoControlHandsTheDeviceFlatAddressesOnTheCallersThread) {
  StartMachine();
  vwin32::DeviceHandle handle = 0;
  ASSERT_W32(vwin32::OpenDevice("TESTVXD", &handle), 0);
  platform::FlatAddress in = platform::FlatAlloc(16);
  platform::FlatAddress out = platform::FlatAlloc(16);
  platform::FlatAddress cell = platform::FlatAlloc(4);
  ASSERT_TRUE(in != 0 && out != 0 && cell != 0);
  std::memcpy(platform::FlatPointer(in, 6), "hello", 6);
  // This count lies in the flat region, so the device can be given its address directly; the later
  // hostCount is on the stack and needs a flat word in between.
  auto* count = static_cast<uint32_t*>(platform::FlatPointer(cell, 4));
  // Taken after the three allocations, so the same figure after the call means that the call freed
  // what it allocated for its own parameters.
  uint64_t flatFree = platform::FlatBytesFree();

  // The input is 6 bytes, hello with its terminator, so the echoed copy is a complete string and
  // the count is 6.
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoEcho, in, 6, out, 16, count), 0);
  EXPECT_STREQ(static_cast<const char*>(platform::FlatPointer(out, 6)), "hello");
  EXPECT_EQ(*count, 6u);
  auto log = Log();
  const vxd::DIOCParams& p = log->lastParams;
  EXPECT_EQ(p.dwIoControlCode, testvxd::kIoEcho);
  EXPECT_EQ(p.lpvInBuffer, in);
  EXPECT_EQ(p.cbInBuffer, 6u);
  EXPECT_EQ(p.lpvOutBuffer, out);
  EXPECT_EQ(p.cbOutBuffer, 16u);
  EXPECT_EQ(p.lpcbBytesReturned, cell) << "the caller's own flat word";
  EXPECT_EQ(p.hDevice, handle);
  EXPECT_EQ(p.vmHandle, platform::kSystemVmHandle);
  EXPECT_NE(log->lastParamsFlat, 0u) << "the DIOCParams itself lies in the flat region";
  EXPECT_EQ(platform::FlatBytesFree(), flatFree) << "and is freed after the call";

  // A count word outside the flat region: the device writes a flat word
  // that is copied back.
  uint32_t hostCount = 99;
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoEcho, in, 3, out, 16, &hostCount), 0);
  EXPECT_EQ(hostCount, 3u);
  EXPECT_NE(Log()->lastParams.lpcbBytesReturned, 0u);

  uint32_t caller = 0;
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoThreadHandle, 0, 0, out, 4, count), 0);
  std::memcpy(&caller, platform::FlatPointer(out, 4), 4);
  EXPECT_EQ(caller, vmm::Get_Cur_Thread_Handle()) << "delivered on the calling thread";

  EXPECT_W32(vwin32::DeviceIoControl(handle, 0x55, 0, 0, 0, 0, count), ERROR_INVALID_FUNCTION)
      << "the device's own answer";
  EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoEcho, in, 6, 0x10, 16, count), ERROR_INVALID_PARAMETER)
      << "the device's answer to an address it refuses";
  EXPECT_W32(vwin32::DeviceIoControl(handle + 1, testvxd::kIoEcho, in, 6, out, 16, count), ERROR_INVALID_HANDLE);
  for (platform::FlatAddress a : {in, out, cell}) platform::FlatFree(a);
  EXPECT_W32(vwin32::CloseDevice(handle), 0);
}

// ---- VWIN32: Terminate_Thread -------------------------------------------------

size_t TerminationsOf(const testvxd::Log& log, vmm::ThreadHandle thread) {
  // The handle of the ended thread arrives in edi. The count is exact, so a second delivery for
  // the same thread would show as 2.
  size_t n = 0;
  for (const testvxd::LogEntry& e : testvxd::EntriesFor(log, vxd::Terminate_Thread)) {
    if (e.edi == thread) {
      ++n;
      EXPECT_EQ(e.heldProcessor, 1u);
    }
  }
  return n;
}

TEST_F(DeviceIoTest, TerminateThreadIsDeliveredOnceForAThreadThatEnded) {
  StartMachine();
  vwin32::DeviceHandle handle = 0;
  ASSERT_W32(vwin32::OpenDevice("TESTVXD", &handle), 0);
  platform::FlatAddress out = platform::FlatAlloc(4);
  uint32_t ended = 0;
  // The thread learns its own handle by having the device report its caller, so that it can be
  // looked up in the log once the thread is gone.
  std::thread caller([&] {
    uint32_t count = 0;
    EXPECT_W32(vwin32::DeviceIoControl(handle, testvxd::kIoThreadHandle, 0, 0, out, 4, &count), 0);
    std::memcpy(&ended, platform::FlatPointer(out, 4), 4);
    EXPECT_EQ(TerminationsOf(*Log(), ended), 0u) << "not before it ends";
  });
  // Join returns after the thread has ended, and its message has to be in the log by then.
  caller.join();
  ASSERT_NE(ended, 0u);
  EXPECT_EQ(TerminationsOf(*Log(), ended), 1u);
  EXPECT_EQ(TerminationsOf(*Log(), vmm::Get_Cur_Thread_Handle()), 0u) << "this thread has not ended";
  platform::FlatFree(out);
}

// Written on the ring-0 thread and read on the test's, hence atomic. Two tests share it, so both
// reset it to 0 first.
std::atomic<uint32_t> g_ring0Self{0};
void RecordOwnHandle(uintptr_t) { g_ring0Self.store(vmm::Get_Cur_Thread_Handle()); }

TEST_F(DeviceIoTest, TerminateThreadIsDeliveredForARing0ThreadThatEnded) {
  StartMachine();
  g_ring0Self.store(0);
  vmm::ThreadHandle thread = vmm::VWIN32_CreateRing0Thread(0, RecordOwnHandle, 0);
  ASSERT_NE(thread, 0u);
  // After the join the thread function has run and the message has been delivered, so both checks
  // can follow without waiting.
  ASSERT_W32(platform::JoinRing0Thread(thread), 0);
  EXPECT_EQ(g_ring0Self.load(), thread);
  EXPECT_EQ(TerminationsOf(*Log(), thread), 1u);
}

TEST_F(DeviceIoTest, StopWaitsForRing0ThreadsAndTheirTerminations) {
  StartMachine();
  g_ring0Self.store(0);
  vmm::ThreadHandle thread = vmm::VWIN32_CreateRing0Thread(0, RecordOwnHandle, 0);
  ASSERT_NE(thread, 0u);
  // No join before this: Stop itself has to wait for the thread, and may unload the device only
  // after Terminate_Thread has been delivered to it.
  machine_.Stop();
  EXPECT_EQ(g_ring0Self.load(), thread) << "the thread ran to its end before Stop returned";
  EXPECT_FALSE(platform::IsLiveThread(thread));
  auto log = testvxd::CopyLog(log_);
  EXPECT_EQ(TerminationsOf(*log, thread), 1u);
}

}  // namespace
}  // namespace vaultix
