#include "engine/volumes/config_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/background/lists.h"
#include "engine/capture/tracked_file.h"
#include "platform/win32_errors.h"
#include "tests/support/volume_fixture.h"

namespace vaultix {
namespace {

using testing::ConfigBytes;

class ConfigFilesTest : public testing::VolumeTest {
 protected:
  // A tracked file and its volume link, made by hand (no file is tracked
  // by the handlers yet).
  struct Item {
    TrackedFile file{};
    VolumeFile link{};
  };
  void Link(Item& item, Volume* volume, const char* path) {
    std::strcpy(item.file.path, path);
    item.link.volume = volume;
    item.link.file = &item.file;
    item.link.tag = TAG_VOLUME_FILE;
  }
  uint32_t InUseOnDisk(testing::FakeProvider& p) {
    ConfigHeader h;
    std::memcpy(&h, p.Entries()["$CFG"].content.data(), sizeof h);
    return h.flags & CONFIG_IN_USE;
  }
};

TEST_F(ConfigFilesTest, TwoFilesOfOneVolumeWriteTheFlagOnceEachWay) {
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  ASSERT_NE(v, nullptr);
  directory_.Put("C\\DOCS\\A.DOC", "a", 0x20);
  directory_.Put("C\\DOCS\\B.DOC", "b", 0x20);
  Item a, b;
  Link(a, v, "C:\\DOCS\\A.DOC");
  Link(b, v, "C:\\DOCS\\B.DOC");
  platform::Ring0Scope ring0;
  EXPECT_W32(BeginFileUpdate(&a.link), 0);
  EXPECT_W32(BeginFileUpdate(&a.link), 0);  // the same item twice counts once
  EXPECT_W32(BeginFileUpdate(&b.link), 0);
  EXPECT_EQ(v->updateCount, 2u);
  EXPECT_EQ(directory_.configWrites, 1u);
  EXPECT_EQ(InUseOnDisk(directory_), 1u);
  EXPECT_EQ(directory_.Entries()["C\\DOCS\\A.DOC"].attributes, 0xA0u);
  EXPECT_W32(EndFileUpdate(&a.link), 0);
  EXPECT_EQ(directory_.configWrites, 1u) << "the flag was cleared while a bracket was still open";
  EXPECT_EQ(InUseOnDisk(directory_), 1u);
  EXPECT_W32(EndFileUpdate(&b.link), 0);
  EXPECT_EQ(directory_.configWrites, 2u);
  EXPECT_EQ(InUseOnDisk(directory_), 0u);
  EXPECT_EQ(directory_.Entries()["C\\DOCS\\B.DOC"].attributes, 0x20u);
  EXPECT_W32(EndVolumeUpdate(v), 0);  // at count 0: nothing written
  EXPECT_EQ(directory_.configWrites, 2u);
  // The other bytes of the header stay as they were.
  EXPECT_EQ(directory_.Entries()["$CFG"].content, ConfigBytes(0x100, 10, 0, 60, 0));
}

TEST_F(ConfigFilesTest, MarkingKeepsTheOtherAttributeBits) {
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  Item item;
  Link(item, v, "C:\\F.TXT");
  struct Case {
    uint32_t before;
    bool set;
    uint32_t after;
  } cases[] = {{0x31, true, 0xA1}, {0xB1, false, 0x21}, {0x12345631, true, 0x123456A1}, {0x00, false, 0x00}};
  platform::Ring0Scope ring0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    directory_.Put("C\\F.TXT", "", c.before);
    EXPECT_W32(MarkStoreCopy(&item.link, c.set), 0);
    EXPECT_EQ(directory_.Entries()["C\\F.TXT"].attributes, c.after);
  }
}

TEST_F(ConfigFilesTest, MarkingAnAbsentCopyCreatesItOnce) {
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  Item item;
  Link(item, v, "C:\\NEW\\G.TXT");
  platform::Ring0Scope ring0;
  EXPECT_W32(MarkStoreCopy(&item.link, true), 0);
  ASSERT_EQ(directory_.Entries().count("C\\NEW\\G.TXT"), 1u);
  EXPECT_EQ(directory_.Entries()["C\\NEW\\G.TXT"].attributes & 0x80, 0x80u);
  EXPECT_EQ(item.link.storeHandle, 0u) << "the created copy is left closed";
  EXPECT_EQ(directory_.openFiles, 1u) << "only $CFG stays open";
}

TEST_F(ConfigFilesTest, WithoutConfigurationFlagWritesAreSkipped) {
  directory_.Put("$CFG", "short");
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  ASSERT_EQ(v->configFile, 0u);
  platform::Ring0Scope ring0;
  EXPECT_W32(BeginVolumeUpdate(v), 0);
  EXPECT_W32(EndVolumeUpdate(v), 0);
  EXPECT_EQ(directory_.configWrites, 0u);
  EXPECT_EQ(directory_.Entries()["$CFG"].content, "short");
}

TEST_F(ConfigFilesTest, RuleFilesLoadWholeOrNotAtAll) {
  directory_.Put("$TYPES", "");
  directory_.Put("$BACKUP", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x00" "C:\\\0", 13));
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  EXPECT_EQ(v->typesTree, nullptr) << "an empty rule file gives no tree";
  ASSERT_NE(v->backupTree, nullptr);
  EXPECT_EQ(v->backupTreeSize, 13u);
  EXPECT_EQ(std::memcmp(v->backupTree + 9, "C:\\", 4), 0);
  platform::Ring0Scope ring0;
  uint8_t* tree = reinterpret_cast<uint8_t*>(1);
  uint32_t size = 5;
  EXPECT_W32(LoadRuleFile(v, "$TYPES", &tree, &size), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tree, nullptr);
  EXPECT_W32(LoadRuleFile(v, "$MISSING", &tree, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(directory_.openFiles, 1u) << "a rule file was left open";
}

TEST_F(ConfigFilesTest, RecoveryResynchronisesExactlyTheMarkedEntriesOfAVolumeStore) {
  static std::set<std::string> resynced;
  resynced.clear();
  SetResyncEntryFunction([](Volume*, const char* path) { resynced.insert(path); });
  for (int i = 0; i < 10; ++i) {
    uint32_t attributes = (i == 3 || i == 7) ? 0xA0 : 0x20;
    volumeStore_.Put("C\\DATA\\F" + std::to_string(i) + ".DOC", "x", attributes);
    directory_.Put("C\\DATA\\F" + std::to_string(i) + ".DOC", "x", attributes);
  }
  volumeStore_.Put("$CFG", ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  directory_.Put("$CFG", ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  Attach("C:\\VOL.VXV", 2);
  EXPECT_EQ(resynced, (std::set<std::string>{"C:\\DATA\\F3.DOC", "C:\\DATA\\F7.DOC"}));
  resynced.clear();
  Attach("C:\\DIRSTORE", 1);
  EXPECT_TRUE(resynced.empty()) << "a directory store was recovered";
  SetResyncEntryFunction(nullptr);
}

}  // namespace
}  // namespace vaultix
