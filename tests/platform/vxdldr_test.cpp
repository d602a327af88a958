// The device loader: loading modules by DOS path through the file system,
// the failures of a load, service calls, control messages to static and
// loaded devices, and unloading.

#include "platform/vxdldr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/platform/modules/test_vxd.h"
#include "tests/support/hook_shim.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using testing::TestMachine;

constexpr const char* kModulePath = "C:\\VAULTIX\\TESTVXD.VXD";

class VxdLoaderTest : public ::testing::Test {
 protected:
  // The module is installed in the constructor, before the machine starts, so a test can still add
  // files, modules or settings of its own and then call StartMachine itself.
  VxdLoaderTest() { machine_.InstallModule("TESTVXD.VXD", kModulePath); }

  // A fatal gtest assertion needs a function that returns void. When it fails here it ends this
  // helper and marks the test as failed, but control goes back to the calling test.
  void StartMachine() { ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text; }

  TestMachine machine_;
};

// Calls a service with zeroed registers apart from ebx and hands back the registers as the call
// left them. Callers read carry as the failure flag: it is set when the device is not loaded or
// lacks the service.
vxd::ServiceRegisters CallService(uint16_t deviceId, uint16_t service, uintptr_t ebx = 0) {
  vxd::ServiceRegisters regs{};
  regs.ebx = ebx;
  vmm::VxDCall(deviceId, service, &regs);
  return regs;
}

TEST_F(VxdLoaderTest, LoadByDosPathInitialisesTheDeviceAndServesItsVersion) {
  StartMachine();
  EXPECT_TRUE(CallService(testvxd::kDeviceId, testvxd::kServiceGetVersion).carry) << "not loaded yet";

  const vxd::DeviceDescriptor* ddb = nullptr;
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, &ddb), 0) << platform::LastLoadErrorText();
  ASSERT_NE(ddb, nullptr);
  EXPECT_EQ(ddb->deviceId, testvxd::kDeviceId);
  EXPECT_EQ(std::string(ddb->name, 8), "TESTVXD ");
  EXPECT_STREQ(platform::LastLoadErrorText(), "");
  EXPECT_EQ(platform::LoadedDeviceCount(), 1u);
  EXPECT_NE(platform::FindDeviceByName("testvxd"), 0u);
  EXPECT_EQ(platform::FindDeviceByName("TESTVX"), 0u);
  EXPECT_EQ(platform::FindDeviceById(testvxd::kDeviceId), platform::FindDeviceByDescriptor(ddb));

  vxd::ServiceRegisters version = CallService(testvxd::kDeviceId, testvxd::kServiceGetVersion);
  EXPECT_FALSE(version.carry);
  EXPECT_EQ(version.eax, testvxd::kVersion);
  EXPECT_TRUE(CallService(testvxd::kDeviceId, testvxd::kServiceCount).carry) << "a service the device lacks";
  EXPECT_TRUE(CallService(testvxd::kDeviceId + 1, testvxd::kServiceGetVersion).carry) << "another device";

  auto log = testvxd::CopyLog(testvxd::LogAddress());
  ASSERT_EQ(log->count, 1u);
  EXPECT_EQ(log->entries[0].message, vxd::Sys_Dynamic_Device_Init);
  EXPECT_EQ(log->entries[0].heldProcessor, 1u);
  EXPECT_EQ(ifs::LiveRing0Handles(), 0u) << "the module file is closed again";
}

TEST_F(VxdLoaderTest, LoadWithoutTheInitFlagSendsNoInit) {
  StartMachine();
  // The flags are 0, so no init message is asked for, and the null third argument shows that a
  // caller may do without the descriptor. The device is loaded all the same, since its log can be
  // read below.
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, 0, nullptr), 0) << platform::LastLoadErrorText();
  auto log = testvxd::CopyLog(testvxd::LogAddress());
  EXPECT_TRUE(testvxd::EntriesFor(*log, vxd::Sys_Dynamic_Device_Init).empty());
}

// Runs several failing loads on one machine. After each of them the device count and the number of
// open file handles must be back at zero, so a failure that left something behind would show at
// the case that caused it.
TEST_F(VxdLoaderTest, FailedLoadsAnswerTheirCodeAndLeaveNothingLoaded) {
  machine_.WriteFile("C:\\VAULTIX\\TEXT.VXD", "this is not a shared object\n");
  machine_.WriteFile("C:\\VAULTIX\\EMPTY.VXD", "");
  machine_.InstallModule("NOEXPORT.VXD", "C:\\VAULTIX\\NOEXPORT.VXD");
  StartMachine();
  struct Case {
    const char* path;
    uint32_t code;
    const char* reason;  // a piece of the loader's text
  };
  // The first three cases fail while opening, and their codes tell a missing file, a missing
  // directory and an absent drive apart. The later ones share ERROR_INVALID_PARAMETER, so the text
  // is what tells them apart.
  const Case cases[] = {
      {"C:\\VAULTIX\\MISSING.VXD", ERROR_FILE_NOT_FOUND, "open"},
      {"C:\\NODIR\\TESTVXD.VXD", ERROR_PATH_NOT_FOUND, "open"},
      {"Q:\\TESTVXD.VXD", ERROR_INVALID_DRIVE, "open"},
      {"C:\\VAULTIX\\TEXT.VXD", ERROR_INVALID_PARAMETER, "not a loadable module"},
      {"C:\\VAULTIX\\EMPTY.VXD", ERROR_INVALID_PARAMETER, "empty"},
      {"C:\\VAULTIX\\NOEXPORT.VXD", ERROR_INVALID_PARAMETER, "VxD_Ordinal_1"},
      {"", ERROR_INVALID_PARAMETER, "no module path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as a non-null address that is never dereferenced. Finding null afterwards proves that
    // a failed load clears the caller's pointer instead of leaving it alone.
    const vxd::DeviceDescriptor* ddb = reinterpret_cast<const vxd::DeviceDescriptor*>(&cases);
    EXPECT_W32(vmm::VXDLDR_LoadDevice(c.path, vmm::VXDLDR_INIT_DEVICE, &ddb), c.code);
    EXPECT_EQ(ddb, nullptr);
    std::string text = platform::LastLoadErrorText();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(platform::LoadedDeviceCount(), 0u);
    EXPECT_EQ(ifs::LiveRing0Handles(), 0u);
  }
}

// A device already loaded is recognised whatever path it is asked for by: the load succeeds,
// answers the first descriptor and sends no second init.
TEST_F(VxdLoaderTest, LoadingALoadedDeviceAgainAnswersTheLoadedOne) {
  machine_.InstallModule("TESTVXD.VXD", "C:\\OTHER\\COPY.VXD");
  StartMachine();
  const vxd::DeviceDescriptor* first = nullptr;
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, &first), 0);
  // The first path is another file holding the same module, so the match cannot rest on the path.
  // The second is the original path in lower case.
  const char* again[] = {"C:\\OTHER\\COPY.VXD", "c:\\vaultix\\testvxd.vxd"};
  for (const char* path : again) {
    SCOPED_TRACE(path);
    const vxd::DeviceDescriptor* ddb = nullptr;
    EXPECT_W32(vmm::VXDLDR_LoadDevice(path, vmm::VXDLDR_INIT_DEVICE, &ddb), 0);
    EXPECT_EQ(ddb, first);
  }
  EXPECT_EQ(platform::LoadedDeviceCount(), 1u);
  auto log = testvxd::CopyLog(testvxd::LogAddress());
  EXPECT_EQ(testvxd::EntriesFor(*log, vxd::Sys_Dynamic_Device_Init).size(), 1u) << "initialised once";
}

// A refused init undoes the whole load: the descriptor stays null, the error text names the
// message that was refused, the count returns to 0 and the device's service fails as if it had
// never been loaded.
TEST_F(VxdLoaderTest, ADeviceThatRefusesInitIsUnloadedAgain) {
  machine_.AddSystemIniEntry("RefuseInit", "1", testvxd::kSettingsSection);
  StartMachine();
  const vxd::DeviceDescriptor* ddb = nullptr;
  EXPECT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, &ddb), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(ddb, nullptr);
  EXPECT_NE(std::string(platform::LastLoadErrorText()).find("Sys_Dynamic_Device_Init"), std::string::npos);
  EXPECT_EQ(platform::LoadedDeviceCount(), 0u);
  EXPECT_TRUE(CallService(testvxd::kDeviceId, testvxd::kServiceGetVersion).carry);
}

// Records every request of the chain: its function, drive, file handle and
// (for path-based requests) its path.
struct SeenRequest {
  uint32_t function;
  uint32_t drive;
  uint32_t fileHandle;
  uint32_t length;
  // Filled for opens only; for other functions RecordingHook leaves it empty.
  std::string path;
};
std::vector<SeenRequest> g_seen;  // changed holding the processor
testing::HookShim g_recorder;

uint32_t RecordingHook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
  std::string path;
  if (ir->ir_ppath != nullptr && function == ifs::IFSFN_OPEN) {
    uint8_t text[300];
    uint64_t r = vmm::UniToBCSPath(text, ifs::FirstElement(ir->ir_ppath), sizeof text, ifs::BCS_OEM);
    path.assign(reinterpret_cast<char*>(text), r & 0xFFFF);
  }
  uint32_t result = g_recorder.PassOn(fsd, function, drive, resourceFlags, codePage, ir);
  g_seen.push_back({function, drive, ir->ir_fh, ir->ir_length, path});
  return result;
}

TEST_F(VxdLoaderTest, TheModuleFileIsReadThroughTheHookChain) {
  StartMachine();
  {
    platform::Ring0Scope ring0;
    g_seen.clear();
    g_recorder.Install(RecordingHook);
  }
  ASSERT_TRUE(g_recorder.Installed());
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, nullptr), 0);
  std::vector<SeenRequest> seen;
  {
    platform::Ring0Scope ring0;
    seen.swap(g_seen);
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().function, ifs::IFSFN_OPEN);
  EXPECT_EQ(seen.front().drive, 3u);
  EXPECT_EQ(seen.front().path, "\\VAULTIX\\TESTVXD.VXD");
  uint32_t handle = seen.front().fileHandle;
  EXPECT_EQ(seen.back().function, ifs::IFSFN_CLOSE);
  uint64_t bytesRead = 0;
  for (const SeenRequest& r : seen) {
    if (&r != &seen.front()) {
      EXPECT_EQ(r.fileHandle, handle) << "function " << r.function;
    }
    if (r.function == ifs::IFSFN_READ) bytesRead += r.length;
  }
  EXPECT_EQ(bytesRead, std::filesystem::file_size(machine_.HostPath(kModulePath)));
}

TEST_F(VxdLoaderTest, UnloadIsRefusedWhileTheDeviceAnswersCarry) {
  StartMachine();
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, nullptr), 0);
  // Taken while the device is loaded. It stays usable through the refused unloads because they
  // leave the module in place.
  const testvxd::Log* log = testvxd::LogAddress();
  // The value in ebx switches the refusal: 1 makes the device answer its exit message with carry,
  // 0 further down lets it go.
  ASSERT_FALSE(CallService(testvxd::kDeviceId, testvxd::kServiceRefuseExit, 1).carry);

  EXPECT_W32(vmm::VXDLDR_UnloadDevice(testvxd::kDeviceId, nullptr), ERROR_ACCESS_DENIED);
  // With id 0 the device is looked up by name, again without regard to case.
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(0, "TestVxD"), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CallService(testvxd::kDeviceId, testvxd::kServiceGetVersion).carry) << "still loaded";
  // Two refused unloads, two exit messages: the device is asked anew at each attempt.
  EXPECT_EQ(testvxd::EntriesFor(*testvxd::CopyLog(log), vxd::Sys_Dynamic_Device_Exit).size(), 2u);

  ASSERT_FALSE(CallService(testvxd::kDeviceId, testvxd::kServiceRefuseExit, 0).carry);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(testvxd::kDeviceId, nullptr), 0);
  EXPECT_TRUE(CallService(testvxd::kDeviceId, testvxd::kServiceGetVersion).carry) << "gone";
  EXPECT_EQ(platform::LoadedDeviceCount(), 0u);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(testvxd::kDeviceId, nullptr), ERROR_FILE_NOT_FOUND);

  // A new load maps a fresh copy: its state starts anew.
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, nullptr), 0);
  // The log address is asked for again because the earlier one belonged to the copy that was
  // unloaded. A count of 1 shows that none of the old entries came along.
  auto fresh = testvxd::CopyLog(testvxd::LogAddress());
  ASSERT_EQ(fresh->count, 1u);
  EXPECT_EQ(fresh->entries[0].message, vxd::Sys_Dynamic_Device_Init);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(testvxd::kDeviceId, nullptr), 0) << "refusal was the old copy's";
}

// Devices linked into the test: each logs the messages it gets into one
// shared list, and device B refuses message kRefusedByB.
constexpr uint32_t kRefusedByB = 0x7777;
struct Delivery {
  char device;
  uint32_t message;
  uint32_t edi;
};
std::vector<Delivery> g_deliveries;  // changed holding the processor

void ControlA(uint32_t message, vxd::ControlRegisters* regs) { g_deliveries.push_back({'A', message, regs->edi}); }
// Writes carry for every message, not just the refused one. The init message therefore gets a
// clear carry and the registration of B succeeds.
void ControlB(uint32_t message, vxd::ControlRegisters* regs) {
  g_deliveries.push_back({'B', message, regs->edi});
  regs->carry = message == kRefusedByB;
}

const vxd::DeviceDescriptor kDeviceA = {
    0,          0x0400,   0x7001,  1,       0,       0, {'S', 'T', 'A', 'T', 'I', 'C', 'A', ' '},
    0x80000000, ControlA, nullptr, nullptr, nullptr, 0};
const vxd::DeviceDescriptor kDeviceB = {
    0,          0x0400,   0x7002,  1,       0,       0, {'S', 'T', 'A', 'T', 'I', 'C', 'B', ' '},
    0x80000000, ControlB, nullptr, nullptr, nullptr, 0};
const vxd::DeviceDescriptor kDeviceAAgain = {
    0,          0x0400,   0x7001,  1,       0,       0, {'O', 'T', 'H', 'E', 'R', ' ', ' ', ' '},
    0x80000000, ControlB, nullptr, nullptr, nullptr, 0};
const vxd::DeviceDescriptor kNoControl = {
    0,          0x0400,  0x7003,  1,       0,       0, {'N', 'O', 'C', 'T', 'R', 'L', ' ', ' '},
    0x80000000, nullptr, nullptr, nullptr, nullptr, 0};

// Empties the shared list and returns what was in it, holding the processor for the swap. Each
// call thus yields only the deliveries made since the call before.
std::vector<Delivery> TakeDeliveries() {
  platform::Ring0Scope ring0;
  std::vector<Delivery> taken;
  taken.swap(g_deliveries);
  return taken;
}

TEST_F(VxdLoaderTest, ControlMessagesReachStaticAndLoadedDevicesInLoadOrder) {
  StartMachine();
  // The list is global and outlives a test, so anything left in it is dropped first.
  TakeDeliveries();
  // Without the init flag the device is registered silently; B, registered with it, gets the init
  // message.
  ASSERT_W32(platform::RegisterStaticDevice(&kDeviceA), 0);
  ASSERT_W32(platform::RegisterStaticDevice(&kDeviceB, vmm::VXDLDR_INIT_DEVICE), 0);
  EXPECT_W32(platform::RegisterStaticDevice(&kDeviceAAgain), ERROR_ALREADY_EXISTS);
  EXPECT_W32(platform::RegisterStaticDevice(&kNoControl), ERROR_INVALID_PARAMETER);
  EXPECT_W32(platform::RegisterStaticDevice(nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, nullptr), 0);
  const testvxd::Log* log = testvxd::LogAddress();

  // The loaded module writes to its own log, so its init does not appear in this list.
  std::vector<Delivery> init = TakeDeliveries();
  ASSERT_EQ(init.size(), 1u) << "only B asked for the init";
  EXPECT_EQ(init[0].device, 'B');
  EXPECT_EQ(init[0].message, vxd::Sys_Dynamic_Device_Init);

  vxd::ControlRegisters regs{};
  regs.edi = 0x1234;
  // The answer is the number of devices that set carry. The message still goes to the devices
  // after the one that refuses: TESTVXD comes after B and logs it too.
  EXPECT_EQ(platform::BroadcastControlMessage(kRefusedByB, regs), 1u) << "B refuses, A and TESTVXD do not";
  std::vector<Delivery> broadcast = TakeDeliveries();
  ASSERT_EQ(broadcast.size(), 2u);
  EXPECT_EQ(broadcast[0].device, 'A');
  EXPECT_EQ(broadcast[1].device, 'B');
  EXPECT_EQ(broadcast[1].edi, 0x1234u);
  auto copy = testvxd::CopyLog(log);
  ASSERT_EQ(testvxd::EntriesFor(*copy, kRefusedByB).size(), 1u);
  EXPECT_EQ(testvxd::EntriesFor(*copy, kRefusedByB)[0].edi, 0x1234u);

  vxd::ControlRegisters one{};
  // The return value says whether a device with that id exists; the refusal itself is in carry.
  // For an unknown id, as below, the answer is false and carry is set as well.
  EXPECT_TRUE(platform::SendControlMessage(0x7002, kRefusedByB, &one));
  EXPECT_TRUE(one.carry);
  std::vector<Delivery> direct = TakeDeliveries();
  ASSERT_EQ(direct.size(), 1u) << "to B alone";
  EXPECT_EQ(direct[0].device, 'B');
  vxd::ControlRegisters none{};
  EXPECT_FALSE(platform::SendControlMessage(0x7009, 0x20, &none));
  EXPECT_TRUE(none.carry);
  EXPECT_TRUE(CallService(0x7001, 0).carry) << "A offers no services";

  // A static device is unloaded like a loaded one: it gets the exit message and disappears from
  // the lookup. B and TESTVXD remain, hence the count of 2.
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(0x7001, nullptr), 0);
  std::vector<Delivery> exit = TakeDeliveries();
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(exit[0].message, vxd::Sys_Dynamic_Device_Exit);
  EXPECT_EQ(platform::FindDeviceById(0x7001), 0u);
  EXPECT_EQ(platform::LoadedDeviceCount(), 2u);
}

}  // namespace
}  // namespace vaultix
