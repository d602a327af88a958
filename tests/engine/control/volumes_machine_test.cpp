// Attaching, listing and detaching both kinds of store on a test machine,
// through DeviceIoControl and the protected-mode API of the loaded driver,
// with the real provider modules loaded from the install directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "engine/volumes/volume.h"
#include "platform/processor.h"
#include "platform/selectors.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"
#include "tools/control/driver_client.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
namespace fs = std::filesystem;

// Looks for the module in the host's build directory, before anything is installed on the test
// machine.
bool ModuleBuilt(const char* name) { return fs::exists(testing::BuiltModuleDir() + "/" + name); }

class VolumesMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ModuleBuilt("VXDir95.VXD") || !ModuleBuilt("VXVol95.VXD")) GTEST_SKIP() << "provider modules not built";
    machine_.AddDrive('C');
    machine_.InstallModule("VAULTIX.VXD", "C:\\VAULTIX\\VAULTIX.VXD");
    machine_.InstallModule("VXDir95.VXD", "C:\\VAULTIX\\VXDir95.VXD");
    machine_.InstallModule("VXVol95.VXD", "C:\\VAULTIX\\VXVol95.VXD");
    machine_.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\Vaultix", "StaticVxD",
                              "C:\\VAULTIX\\VAULTIX.VXD");
    fs::create_directories(machine_.HostPath("C:\\VAULT"));
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    ASSERT_W32(driver_.Open(), 0);
  }
  void TearDown() override { driver_.Close(); }

  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) {
    return driver_.Control(code, in, inSize, out, outSize);
  }
  uint32_t Attach(const char* path, uint32_t type, uint32_t parameter, uint32_t* handle) {
    return driver_.Attach(path, type, parameter, handle);
  }
  // Makes an empty volume store as the store writer does: its provider's
  // open volume asked to create it (an attach never creates one).
  void CreateVolumeStore(const char* path) {
    platform::Ring0Scope ring0;
    ASSERT_W32(vmm::VXDLDR_LoadDevice("C:\\VAULTIX\\VXVol95.VXD", vmm::VXDLDR_INIT_DEVICE, nullptr), 0);
    vxd::ServiceRegisters regs{};
    vmm::VxDCall(0xCAF2, 0, &regs);
    ASSERT_FALSE(regs.carry);
    const auto* p = reinterpret_cast<const StorageProvider*>(regs.edx);
    uint32_t volume = 0;
    ASSERT_W32(p->openVolume(path, volstore::kOpenVolumeCreate, &volume), 0) << path;
    ASSERT_W32(p->closeVolume(volume), 0);
  }
  std::vector<VolumeRecord> List() {
    std::vector<VolumeRecord> records;
    EXPECT_W32(driver_.List(&records), 0);
    return records;
  }

  testing::TestMachine machine_;
  control::DriverClient driver_;
};

TEST_F(VolumesMachineTest, BothStoreKindsAttachListAndDetach) {
  CreateVolumeStore("C:\\VAULT.VXV");
  uint32_t dir = 0, vol = 0;
  ASSERT_W32(Attach("c:\\vault", 1, 0, &dir), 0);
  ASSERT_W32(Attach("C:\\Vault.vxv", 2, 3, &vol), 0);
  EXPECT_NE(dir, 0u);
  EXPECT_NE(vol, 0u);
  uint32_t again = 0;
  EXPECT_W32(Attach("C:\\VAULT", 1, 0, &again), ERROR_ACCESS_DENIED);
  std::vector<VolumeRecord> list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].path, "C:\\VAULT");
  EXPECT_EQ(list[0].handle, dir);
  EXPECT_EQ(list[0].type, 1u);
  EXPECT_STREQ(list[1].path, "C:\\VAULT.VXV");
  EXPECT_EQ(list[1].type, 2u);

  // The gateway reaches the volume store's provider: volume information.
  FlatBuffer info(VOLUME_INFO_SIZE);
  uint32_t words[2] = {VOLUME_INFO_SIZE, 0};
  std::memcpy(info.data(), words, 4);
  FlatBuffer request(16);
  uint32_t call[4] = {vol, SLOT_VOLUME_INFORMATION, list[1].providerVolume, info.address()};
  std::memcpy(request.data(), call, sizeof call);
  EXPECT_W32(Control(CONTROL_CALL_PROVIDER, request.address(), 16, 0, 0), 0);

  EXPECT_W32(Control(CONTROL_DETACH_VOLUME, dir, 4, 0, 0), 0);
  EXPECT_W32(Control(CONTROL_DETACH_VOLUME, dir, 4, 0, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(VolumesMachineTest, TheProtectedModeApiListsAttachesAndDetaches) {
  CreateVolumeStore("C:\\PM.VXV");
  FlatBuffer buffer(1024);
  uint16_t es = platform::AllocateSelector(buffer.address(), 1023);
  VolumeRecord r = control::MakeVolumeRecord("C:\\PM.VXV", 2, 1);
  std::memcpy(buffer.data(), &r, sizeof r);
  vxd::ClientRegisters c{};
  c.eax = 2;
  c.es = es;
  ASSERT_TRUE(platform::CallProtectedModeApi(0xCAFF, &c));
  EXPECT_EQ(c.eax & 0xFFFF, 0u);
  uint32_t handle;
  std::memcpy(&handle, static_cast<uint8_t*>(buffer.data()) + 8, 4);
  ASSERT_NE(handle, 0u);
  c = {};
  c.eax = 1;
  c.ecx = 8;
  c.es = es;
  platform::CallProtectedModeApi(0xCAFF, &c);
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(c.ecx & 0xFFFF, 284u);
  c = {};
  c.eax = 3;
  c.ecx = handle >> 16;
  c.edx = handle & 0xFFFF;
  platform::CallProtectedModeApi(0xCAFF, &c);
  EXPECT_EQ(c.eax & 0xFFFF, 0u);
  c.eax = 3;  // AX came back with the result
  platform::CallProtectedModeApi(0xCAFF, &c);
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(c.eflags & vxd::CF_MASK);
  platform::FreeSelector(es);
}

// A buffer that starts inside a selector's limit and runs past it is not
// the caller's: the list is not written, whatever lies beyond the limit.
TEST_F(VolumesMachineTest, TheProtectedModeApiWritesNothingPastASelectorsLimit) {
  FlatBuffer buffer(1024);
  std::memset(buffer.data(), 0xA5, 1024);
  uint16_t es = platform::AllocateSelector(buffer.address(), 15);  // 16 bytes of the 1024 are given
  vxd::ClientRegisters c{};
  c.eax = 1;
  c.ebx = 12;
  c.ecx = 8;  // bytes 12 to 19: four of them beyond the limit
  c.es = es;
  ASSERT_TRUE(platform::CallProtectedModeApi(0xCAFF, &c));
  const auto* bytes = static_cast<const uint8_t*>(buffer.data());
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " was written";
  c = {};
  c.eax = 1;
  c.ebx = 8;
  c.ecx = 8;  // bytes 8 to 15: all given
  c.es = es;
  ASSERT_TRUE(platform::CallProtectedModeApi(0xCAFF, &c));
  EXPECT_EQ(c.eax & 0xFFFF, 0u);
  EXPECT_NE(bytes[8], 0xA5) << "the list's size is written where it fits";
  platform::FreeSelector(es);
}

// A mistyped store path: the attach answers the provider's "not found" and
// leaves nothing behind on the disk, for either kind of store.
TEST_F(VolumesMachineTest, AttachingAStoreThatDoesNotExistFailsAndCreatesNothing) {
  // Takes the names on the drive before the attaches, for comparison with the names afterwards.
  const auto before = fs::directory_iterator(machine_.HostPath("C:\\"));
  std::vector<std::string> names;
  for (const auto& e : before) names.push_back(e.path().filename().string());
  // The code tells what is missing. With the drive's root present, a missing volume file is
  // ERROR_FILE_NOT_FOUND; a missing parent directory, or a missing directory store, is
  // ERROR_PATH_NOT_FOUND.
  struct Case {
    const char* path;
    uint32_t type;
    uint32_t code;
  } cases[] = {
      {"C:\\VAULT.VVX", 2, ERROR_FILE_NOT_FOUND},
      {"C:\\NODIR\\VAULT.VXV", 2, ERROR_PATH_NOT_FOUND},
      {"C:\\VAULTS", 1, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starts with a value that is not 0, so the 0 expected below must have been read back from the
    // record.
    uint32_t handle = 0xDEAD;
    EXPECT_W32(Attach(c.path, c.type, 0, &handle), c.code) << c.path;
    EXPECT_EQ(handle, 0u) << c.path;
  }
  EXPECT_TRUE(List().empty());
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(machine_.HostPath("C:\\"))) after.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, names) << "a failed attach made no file";
}

}  // namespace
}  // namespace vaultix
