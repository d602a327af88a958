// VXVol95 as a device: the module loaded from a machine's drive the way
// the engine loads a companion, its service 0, and its store served through
// the table that service hands out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "tests/providers/vol_store_fixture.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix::volstore::testing {
namespace {

constexpr const char* kModulePath = "C:\\VAULTIX\\VXVOL95.VXD";

// A device that does not answer leaves carry set and yields null here, so one helper both fetches
// the table and shows that the device is not loaded. The table's address comes back in edx.
const StorageProvider* Service0Table() {
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(kDeviceId, 0, &regs);
  if (regs.carry) return nullptr;
  EXPECT_EQ(regs.eax, PROVIDER_INTERFACE_VERSION);
  return reinterpret_cast<const StorageProvider*>(regs.edx);
}

TEST(VolStoreModuleTest, TheModuleLoadedFromTheMachineServesAStoreOnItsDrive) {
  ::vaultix::testing::TestMachine machine;
  machine.InstallModule("VXVol95.VXD", kModulePath);
  ASSERT_W32(machine.Start(), 0) << machine.StartError().text;
  EXPECT_EQ(Service0Table(), nullptr) << "not loaded yet";

  const vxd::DeviceDescriptor* ddb = nullptr;
  ASSERT_W32(vmm::VXDLDR_LoadDevice(kModulePath, vmm::VXDLDR_INIT_DEVICE, &ddb), 0) << platform::LastLoadErrorText();
  ASSERT_NE(ddb, nullptr);
  EXPECT_EQ(ddb->deviceId, kDeviceId);
  EXPECT_EQ(std::string(ddb->name, 8), "VXVOL95 ");
  const StorageProvider* table = Service0Table();
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table, &ProviderTable()) << "the module's own copy, not the one linked into the test";

  uint32_t volume = 0, file = 0, taken = 0, count = 0;
  // The capacity sits above the low byte and the flags inside it: 5u << 8 asks for 5 MiB, which
  // volume information later reports as 5 * 1024 = 5120 KB. Without the create flag a missing
  // store answers file not found.
  ASSERT_W32(table->openVolume("C:\\STORE.VXV", 5u << 8 | kOpenVolumeCreate, &volume), 0);
  ASSERT_W32(table->openFile(volume, "C\\DOCS\\A.DOC", kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken), 0);
  // 15 is the length of the text without its terminating null; the host query below expects
  // exactly these characters.
  ASSERT_W32(table->write(file, "from the module", 15, &count), 0);
  ASSERT_W32(table->closeFile(file), 0);
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(table->volumeInformation(volume, &info), 0);
  EXPECT_EQ(info.parameter, 5u);
  EXPECT_EQ(info.totalKB, 5u * 1024);
  // An open volume keeps the module loaded, and the same call succeeds once the volume is closed.
  // The table belongs to the module, so it is not called after the unload.
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), ERROR_ACCESS_DENIED) << "refused while a volume is open";
  ASSERT_W32(table->closeVolume(volume), 0);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), 0);
  EXPECT_EQ(Service0Table(), nullptr);

  const std::string host = machine.HostPath("C:\\STORE.VXV");
  // The host's own SQLite reads the file, independently of the module. The 15 bytes fit in one
  // chunk, so the join gives a single row.
  EXPECT_EQ(HostRows(host, "SELECT name, CAST(data AS TEXT) FROM entry JOIN chunk ON chunk.entry = entry.id"),
            std::vector<std::string>{"C\\DOCS\\A.DOC|from the module"});
  EXPECT_FALSE(std::filesystem::exists(host + "-journal"));
}

TEST(VolStoreModuleTest, TheLinkedDeviceAnswersService0WithItsTable) {
  // The descriptor linked into the test is registered directly, with no module file, so service 0
  // must hand out the very table that ProviderTable() returns. The unload at the end frees the
  // device id again, which the test above needs when it expects no answer before loading.
  ASSERT_W32(platform::RegisterStaticDevice(&DeviceDescriptor(), vmm::VXDLDR_INIT_DEVICE), 0);
  EXPECT_EQ(Service0Table(), &ProviderTable());
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), 0);
}

}  // namespace
}  // namespace vaultix::volstore::testing
