/*
 * Checks the path helpers on plain buffers, then drives start-up, a repeated start-up and shutdown
 * through ControlProcedure on a simulated machine. A start-up test fills config_ with registry
 * values and SYSTEM.INI devices, publishes it with Install, and then calls Find for the directory
 * search alone or Init for the whole start. Results are read from the global driverState and
 * workerState and from the platform's records of hooks and threads, so the fixture resets all of
 * these around each test.
 */
#include "engine/core/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/background/worker.h"
#include "engine/core/driver_state.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "platform/vmm_info.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

// The separating backslash belongs to neither part, while a colon stays with the directory:
// "D:VAULTIX.VXD" gives "D:" and "VAULTIX.VXD". With neither character present the directory is
// empty and the whole input is the name.
TEST(SplitDirectory, CutsAtTheLastBackslashOrAfterAColon) {
  struct Case {
    const char* full;
    const char* directory;
    const char* name;
  } cases[] = {
      {"C:\\WINDOWS\\SYSTEM\\VAULTIX.VXD", "C:\\WINDOWS\\SYSTEM", "VAULTIX.VXD"},
      {"D:VAULTIX.VXD", "D:", "VAULTIX.VXD"},
      {"VAULTIX.VXD", "", "VAULTIX.VXD"},
      {"C:\\A\\B.VXD", "C:\\A", "B.VXD"},
      {"C:\\", "C:", ""},
      {"C:\\DIR\\", "C:\\DIR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    char out[260];
    // Leaves no zero byte in the buffer, so the comparison holds only if SplitDirectory writes its
    // own terminator, even for an empty directory.
    std::memset(out, 'x', sizeof out);
    const char* name = SplitDirectory(c.full, out);
    EXPECT_STREQ(out, c.directory);
    EXPECT_STREQ(name, c.name);
    // The name is a pointer into the caller's path, not a copy, so it lives only as long as that
    // path. For "C:\\" it points at the terminator, hence "less or equal" at the upper end.
    EXPECT_GE(name, c.full);
    EXPECT_LE(name, c.full + std::strlen(c.full)) << "the name part is not inside the full path";
  }
}

TEST(SplitDirectory, AnOverlongPathIsCutTo259Characters) {
  std::string full = "C:\\" + std::string(300, 'A');
  char out[261];
  // Guard byte just past the 260 that SplitDirectory may fill. The 303-character input is cut to
  // "C:\\" and 256 letters, and splitting that leaves "C:".
  out[260] = 0x5A;
  SplitDirectory(full.c_str(), out);
  EXPECT_EQ(out[260], 0x5A) << "wrote past the 260-byte buffer";
  EXPECT_EQ(std::strlen(out), 2u) << "the cut copy's last backslash is at index 2";
}

TEST(JoinPath, PutsExactlyOneBackslashBetween) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\", "VXDir95.VXD", "C:\\VXDir95.VXD"},
      {"C:\\DIR", "VXDir95.VXD", "C:\\DIR\\VXDir95.VXD"},
      {"", "VXDir95.VXD", "VXDir95.VXD"},
      {"D:", "X.VXD", "D:\\X.VXD"},
  };
  for (const Case& c : cases) {
    char buffer[260];
    // JoinPath extends the directory in place, so it needs a writable buffer of 260 bytes. It does
    // not exactly undo SplitDirectory: "D:" gains a backslash here, although the split of
    // "D:X.VXD" never had one.
    std::strcpy(buffer, c.directory);
    EXPECT_STREQ(JoinPath(buffer, c.name), c.expected);
  }
}

TEST(JoinPath, StaysWithin260Bytes) {
  char buffer[262];
  std::memset(buffer, 0, sizeof buffer);
  std::memset(buffer, 'D', 257);
  buffer[260] = 0x5A;
  buffer[261] = 0x5A;
  JoinPath(buffer, "LONGNAME.VXD");
  // 257 letters, the backslash and the first character of the name make 259, and the terminator
  // takes the last of the 260 bytes. The rest of the name is dropped.
  EXPECT_EQ(std::strlen(buffer), 259u);
  EXPECT_EQ(buffer[258], 'L');
  EXPECT_EQ(buffer[260], 0x5A);
}

// A machine configuration installed for the driver's start-up, and the
// driver's global state reset around each test.
class DriverStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    // The SYSTEM.INI source is consulted only in this phase, so tests that rely on it need the
    // phase set before the search.
    platform::SetSystemInitState(platform::kSystemInitializing);
  }
  void TearDown() override {
    // Must come first: ResetDriver clears the thread handle, and without it a running worker could
    // no longer be stopped or joined.
    StopAndJoinWorker();
    ifs::RemoveAllHooks();
    platform::ClearMachineConfig();
    ResetDriver();
  }
  static void ResetDriver() {
    driverState = DriverState{};
    workerState = WorkerState{};
  }
  static void StopAndJoinWorker() {
    vmm::ThreadHandle worker = driverState.workerThread;
    if (worker == 0) return;
    {
      platform::Ring0Scope ring0;
      StopWorker();
    }
    // Joined outside the Ring0Scope, because the worker needs the processor to finish and would
    // never get it while this thread held it.
    platform::JoinRing0Thread(worker);
  }
  void Install(uint32_t vmmVersion = 0x400) {
    config_.vmmVersion = vmmVersion;
    platform::InstallMachineConfig(config_);
  }
  void AddValue(const std::string& key, const std::string& name, const std::string& data) {
    config_.registry.push_back({key, {{name, data}}});
  }
  void AddDevices(std::initializer_list<const char*> devices) {
    platform::ProfileSection section{"386Enh", {}};
    for (const char* d : devices) section.entries.push_back({"device", d});
    config_.systemIni.push_back(section);
  }
  // Compares the count of open keys before and after the search, so an early return in any source
  // that forgets to close its key is noticed, whether or not a directory was found.
  bool Find(std::string* directory) {
    char out[260] = {};
    platform::Ring0Scope ring0;
    uint32_t openBefore = platform::OpenRegistryKeyCount();
    bool found = FindInstallDir(out);
    EXPECT_EQ(platform::OpenRegistryKeyCount(), openBefore) << "a registry key was left open";
    *directory = out;
    return found;
  }
  // The control procedure reports failure through the carry flag, so a clear carry becomes true.
  bool Init() {
    platform::Ring0Scope ring0;
    vxd::ControlRegisters regs{};
    ControlProcedure(vxd::Sys_Dynamic_Device_Init, &regs);
    return !regs.carry;
  }

  platform::MachineConfig config_;
  const char* kVxdKey = "System\\CurrentControlSet\\Services\\VxD\\Vaultix";
  const char* kProductKey = "SOFTWARE\\Orbita Software\\Keepwell";
};

TEST_F(DriverStartTest, InstallDirectoryFromTheStaticVxdValue) {
  AddValue(kVxdKey, "StaticVxD", "C:\\VAULTIX\\VAULTIX.VXD");
  // A competing source that must lose. The winning value names the driver file, so its last
  // component is split off.
  AddValue(kProductKey, "Path", "C:\\ELSEWHERE");
  Install();
  std::string dir;
  ASSERT_TRUE(Find(&dir));
  EXPECT_EQ(dir, "C:\\VAULTIX");
}

TEST_F(DriverStartTest, InstallDirectoryFromSystemIniOnlyWhileInitialising) {
  // The search must pass over "*vmm" and another driver's path, then match the lower-case entry
  // and keep its spelling in the result.
  AddDevices({"*vmm", "C:\\WINDOWS\\SYSTEM\\OTHER.VXD", "c:\\progs\\vaultix\\vaultix.vxd"});
  Install();
  std::string dir;
  ASSERT_TRUE(Find(&dir));
  EXPECT_EQ(dir, "c:\\progs\\vaultix");
  platform::SetSystemInitState(platform::kSystemInitComplete);
  EXPECT_FALSE(Find(&dir)) << "SYSTEM.INI was read after initialisation";
}

TEST_F(DriverStartTest, InstallDirectoryFromTheProductKeyAndTheOrderOfSources) {
  AddValue(kVxdKey, "Other", "x");  // the key exists, the value does not: go on
  AddDevices({"C:\\WINDOWS\\SYSTEM\\OTHER.VXD"});
  AddValue(kProductKey, "Path", "D:\\KEEPWELL");
  Install();
  std::string dir;
  ASSERT_TRUE(Find(&dir));
  EXPECT_EQ(dir, "D:\\KEEPWELL") << "the product key's value is the directory itself";
}

TEST_F(DriverStartTest, AnOverlongRegistryValueFailsThatSource) {
  // The value is 315 characters long. It must be rejected rather than shortened, since a cut path
  // would name a different directory.
  AddValue(kVxdKey, "StaticVxD", "C:\\" + std::string(300, 'V') + "\\VAULTIX.VXD");
  AddValue(kProductKey, "Path", "C:\\FALLBACK");
  Install();
  std::string dir;
  ASSERT_TRUE(Find(&dir));
  EXPECT_EQ(dir, "C:\\FALLBACK");
}

TEST_F(DriverStartTest, WithNoSourceStartUpFailsAndNoHookIsInstalled) {
  AddDevices({"C:\\WINDOWS\\SYSTEM\\OTHER.VXD"});
  Install();
  EXPECT_FALSE(Init());
  EXPECT_EQ(ifs::InstalledHookCount(), 0u);
  EXPECT_EQ(driverState.prevHook, nullptr);
  EXPECT_EQ(driverState.workerThread, 0u);
  vxd::ControlRegisters regs{};
  platform::Ring0Scope ring0;
  ControlProcedure(vxd::Sys_Dynamic_Device_Exit, &regs);
  EXPECT_FALSE(regs.carry) << "a driver that never hooked may be unloaded";
}

TEST_F(DriverStartTest, VmmVersionSelectsTheHandleModeOffset) {
  AddValue(kProductKey, "Path", "C:\\V");
  struct Case {
    uint32_t version;
    uint32_t offset;
  } cases[] = {{0x400, 0x22}, {0x40A, 0x26}, {0x45A, 0x26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each round needs a fresh start in the same order as TearDown; with the state of the previous
    // round in place, start-up would change nothing and the old offset would remain.
    StopAndJoinWorker();
    ifs::RemoveAllHooks();
    ResetDriver();
    Install(c.version);
    ASSERT_TRUE(Init());
    EXPECT_EQ(driverState.handleModeOffset, c.offset);
  }
}

TEST_F(DriverStartTest, StartsHookedAndRunningAndASecondRunChangesNothing) {
  AddValue(kProductKey, "Path", "C:\\VAULTIX");
  Install(0x40A);
  ASSERT_TRUE(Init());
  EXPECT_STREQ(driverState.installDir, "C:\\VAULTIX");
  EXPECT_NE(driverState.copyBuffer, nullptr);
  EXPECT_NE(driverState.prevHook, nullptr);
  EXPECT_EQ(ifs::InstalledHookCount(), 1u);
  ASSERT_NE(driverState.workerThread, 0u);
  EXPECT_EQ(platform::ThreadWin32Priority(driverState.workerThread), 1u);
  EXPECT_EQ(driverState.enabled, 1u);

  ifs::FileSystemApiHookFunc* hook = driverState.prevHook;
  vmm::ThreadHandle worker = driverState.workerThread;
  // Compared later as a pointer, so even a new allocation holding the same text would count as a
  // change.
  char* dir = driverState.installDir;
  {
    platform::Ring0Scope ring0;
    vxd::ControlRegisters regs{};
    ControlProcedure(vxd::Kernel32_Initialized, &regs);
    EXPECT_FALSE(regs.carry);
  }
  EXPECT_EQ(ifs::InstalledHookCount(), 1u) << "a second hook was installed";
  EXPECT_EQ(driverState.prevHook, hook);
  EXPECT_EQ(driverState.workerThread, worker) << "a second worker was started";
  EXPECT_EQ(driverState.installDir, dir);
  // The newer VMM raises the offset from 0x22 by 4; a second raise would give 0x2A.
  EXPECT_EQ(driverState.handleModeOffset, 0x26u) << "the offset was raised twice";
  EXPECT_EQ(driverState.enabled, 1u);

  platform::Ring0Scope ring0;
  vxd::ControlRegisters regs{};
  // The installed hook still leads into the driver's code, so unloading has to be refused by
  // setting carry.
  ControlProcedure(vxd::Sys_Dynamic_Device_Exit, &regs);
  EXPECT_TRUE(regs.carry) << "a hooked driver let itself be unloaded";
}

TEST_F(DriverStartTest, AWorkerThatCannotStartLeavesTheDriverHookedButOff) {
  AddValue(kProductKey, "Path", "C:\\VAULTIX");
  Install();
  platform::FailNextThreadCreate();
  ASSERT_TRUE(Init()) << "a missing worker is not a start-up failure";
  EXPECT_NE(driverState.prevHook, nullptr);
  EXPECT_EQ(driverState.workerThread, 0u);
  // With enabled at zero the installed hook passes requests on without calling a handler.
  EXPECT_EQ(driverState.enabled, 0u);
}

TEST_F(DriverStartTest, ShutdownStopsTheWorkerAndKeepsTheHook) {
  AddValue(kProductKey, "Path", "C:\\VAULTIX");
  Install();
  ASSERT_TRUE(Init());
  vmm::ThreadHandle worker = driverState.workerThread;
  {
    platform::Ring0Scope ring0;
    vxd::ControlRegisters regs{};
    ControlProcedure(vxd::Kernel32_Shutdown, &regs);
    EXPECT_FALSE(regs.carry);
  }
  EXPECT_W32(platform::JoinRing0Thread(worker), 0);  // it ends by itself
  EXPECT_EQ(workerState.wakeId, 0u);
  EXPECT_EQ(ifs::InstalledHookCount(), 1u);
  EXPECT_EQ(driverState.enabled, 1u);
  // The worker has already been joined, so the handle is cleared to keep TearDown from stopping
  // and joining it again.
  driverState.workerThread = 0;
}

}  // namespace
}  // namespace vaultix
