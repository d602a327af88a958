// Volumes over the real provider modules on a test machine: a directory
// store whose configuration files were written by the store writer is
// attached by the engine, its rules decide what is protected, and the
// update bracket's flag and markers land in the store on the host.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/capture/tracked_file.h"
#include "engine/core/driver_state.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "platform/processor.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
namespace sc = vaultix::store_config;

// Each test runs Configure, then Attach, then checks either the loaded volume and its rule answers
// or the bytes left on the host. Both sides meet in one directory: store_ is the host path of
// C:\VAULT, so what the fixture writes there is what the engine finds when it attaches. Configure
// therefore has to come first. Engine calls run inside a Ring0Scope, and the fixture skips its
// tests when the provider module has not been built.
bool ModuleBuilt(const char* name) { return fs::exists(testing::BuiltModuleDir() + "/" + name); }

class RealStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ModuleBuilt("VXDir95.VXD")) GTEST_SKIP() << "VXDir95.VXD not built";
    machine_.AddDrive('C');
    machine_.InstallModule("VXDir95.VXD", "C:\\VAULTIX\\VXDir95.VXD");
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    static char installDir[] = "C:\\VAULTIX";
    driverState.installDir = installDir;  // where the engine loads providers from
    store_ = machine_.HostPath("C:\\VAULT");
    fs::create_directories(store_);
  }
  void TearDown() override {
    {
      platform::Ring0Scope ring0;
      DetachAllVolumes();
    }
    driverState.installDir = nullptr;
  }
  void WriteStoreFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(store_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void Configure(uint32_t flags = 0) {
    std::vector<uint8_t> cfg, types, backup;
    sc::ConfigSettings settings;
    settings.quotaPercent = 20;
    settings.workDelayMs = 250;
    settings.keepSeconds = 86400;
    settings.flags = flags;
    ASSERT_TRUE(sc::WriteConfig(settings, &cfg).ok());
    ASSERT_TRUE(sc::BuildTypesImage({"DOC", "txt"}, &types).ok());
    ASSERT_TRUE(
        sc::BuildBackupImage({{"C:\\", false}, {"C:\\TEMP\\", true}, {"C:\\TEMP\\KEEP\\", false}}, &backup).ok());
    WriteStoreFile("$CFG", cfg);
    WriteStoreFile("$TYPES", types);
    WriteStoreFile("$BACKUP", backup);
  }
  Volume* Attach() {
    platform::Ring0Scope ring0;
    uint32_t handle = 0;
    EXPECT_W32(AttachVolume("C:\\VAULT", 1, 0, &handle), 0);
    return FindVolumeByHandle(handle);
  }
  uint32_t InUseOnHost() {
    std::ifstream in(store_ + "/$CFG", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    uint32_t flags = 0;
    std::memcpy(&flags, bytes.data() + 16, 4);
    return flags & CONFIG_IN_USE;
  }

  testing::TestMachine machine_;
  std::string store_;
};

TEST_F(RealStoreTest, TheWritersFilesConfigureTheVolumeAndItsRules) {
  Configure();
  Volume* v = Attach();
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v->configFile, 0u);
  EXPECT_EQ(v->quotaPercent, 20);
  EXPECT_EQ(v->workDelayMs, 250u);
  EXPECT_EQ(v->keepSeconds, 86400);
  ASSERT_NE(v->typesTree, nullptr);
  ASSERT_NE(v->backupTree, nullptr);
  struct Case {
    const char* path;
    int protectedBy;
  } cases[] = {
      {"C:\\A.DOC", 1},
      {"C:\\WORK\\B.doc", 1},
      {"C:\\notes.TXT", 1},
      {"C:\\TEMP\\C.DOC", 0},
      {"C:\\TEMP\\SUB\\D.DOC", 0},
      {"C:\\TEMP\\KEEP\\E.DOC", 1},
      {"C:\\E.XLS", 0},
      {"C:\\NOEXT", 0},
      {"D:\\OTHER.DOC", 0},
  };
  platform::Ring0Scope ring0;
  for (const Case& c : cases) EXPECT_EQ(IsProtectedBy(v, c.path), c.protectedBy) << c.path;
}

TEST_F(RealStoreTest, TheUpdateBracketReachesTheStoreOnTheHost) {
  Configure();
  Volume* v = Attach();
  ASSERT_NE(v, nullptr);
  TrackedFile a{}, b{};
  std::strcpy(a.path, "C:\\DOCS\\A.DOC");
  std::strcpy(b.path, "C:\\DOCS\\B.DOC");
  VolumeFile ia{}, ib{};
  ia.volume = ib.volume = v;
  ia.file = &a;
  ib.file = &b;
  platform::Ring0Scope ring0;
  EXPECT_W32(BeginFileUpdate(&ia), 0);  // the copy is absent: created, then marked
  EXPECT_W32(BeginFileUpdate(&ib), 0);
  EXPECT_TRUE(fs::exists(store_ + "/C/DOCS/A.DOC"));
  EXPECT_EQ(InUseOnHost(), 1u);
  EXPECT_W32(EndFileUpdate(&ia), 0);
  // The update of B is still open, so ending A's must not clear the volume's flag.
  EXPECT_EQ(InUseOnHost(), 1u);
  EXPECT_W32(EndFileUpdate(&ib), 0);
  EXPECT_EQ(InUseOnHost(), 0u);
  uint32_t attributes = 0;
  // The provider takes the path inside the store, where the drive is a plain directory:
  // C:\DOCS\A.DOC becomes C\DOCS\A.DOC.
  EXPECT_W32(v->provider->attributes(v->providerVolume, "C\\DOCS\\A.DOC", 0, &attributes), 0);
  EXPECT_EQ(attributes & UPDATE_MARKER, 0u);
}

}  // namespace
}  // namespace vaultix
