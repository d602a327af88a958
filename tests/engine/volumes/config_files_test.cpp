#include "engine/volumes/config_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/capture/tracked_file.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "platform/sim_scheduler.h"
#include "platform/win32_errors.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/scheduled_run.h"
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
  directory_.Put("$BACKUP", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x00"
                                        "C:\\\0",
                                        13));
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

// The recovery hands each marked entry to the resync of its live path,
// which tracks the path with the recovered volume linked: exactly the
// marked entries of a volume store become tracked files of that volume.
TEST_F(ConfigFilesTest, RecoveryResynchronisesExactlyTheMarkedEntriesOfAVolumeStore) {
  for (int i = 0; i < 10; ++i) {
    uint32_t attributes = (i == 3 || i == 7) ? 0xA0 : 0x20;
    volumeStore_.Put("C\\DATA\\F" + std::to_string(i) + ".DOC", "x", attributes);
    directory_.Put("C\\DATA\\F" + std::to_string(i) + ".DOC", "x", attributes);
  }
  volumeStore_.Put("$CFG", ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  directory_.Put("$CFG", ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  Volume* store = FindVolumeByHandle(Attach("C:\\VOL.VXV", 2));
  ASSERT_NE(store, nullptr);
  auto tracked = [](Volume* volume) {
    std::set<std::string> paths;
    for (int i = 0; i < 10; ++i) {
      std::string path = "C:\\DATA\\F" + std::to_string(i) + ".DOC";
      TrackedFile* file = FindTrackedFile(path.c_str());
      if (file != nullptr && FindVolumeFile(file, volume) != nullptr) paths.insert(path);
    }
    return paths;
  };
  EXPECT_EQ(tracked(store), (std::set<std::string>{"C:\\DATA\\F3.DOC", "C:\\DATA\\F7.DOC"}));
  Volume* folder = FindVolumeByHandle(Attach("C:\\DIRSTORE", 1));
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(tracked(folder).empty()) << "a directory store was recovered";
}

// The provider of one attached volume with its "$CFG" writes and commits
// under the test's control: a write can be held (the writer waits inside
// the provider, as a real store's host I/O does, until the test lets it
// go), writes and commits can be made to fail, and every write is checked
// against the brackets that the test's threads have seen opened: the flag
// on disk must never be clear while one of them is open.
struct ConfigGate {
  static ConfigGate* active;
  testing::ProviderWrapper wrapper;
  testing::FakeProvider* fake = nullptr;
  uint32_t configFile = 0;
  uint32_t holdNextWrites = 0;  // that many writes from now on wait at the gate
  bool parked = false;          // a write waits at the gate now
  bool closed = true;
  uint32_t failWrites = 0;      // that many writes from now on fail
  uint32_t failCommits = 0;     // that many commits from now on fail
  uint32_t openBrackets = 0;    // begun (answered 0) and not yet ended by the test
  uint32_t clearWhileOpen = 0;  // writes that left the flag clear while one was open

  void Install(Volume* volume, testing::FakeProvider* provider) {
    active = this;
    fake = provider;
    wrapper.Wrap(volume->provider);
    wrapper.on.write = Write;
    wrapper.on.commit = Commit;
    configFile = volume->configFile;
    volume->provider = wrapper.Table();
  }
  void Release() {
    closed = false;
    WakeId(reinterpret_cast<WaitId>(this));
  }
  uint32_t FlagOnDisk() {
    ConfigHeader h;
    std::memcpy(&h, fake->Entries()["$CFG"].content.data(), sizeof h);
    return h.flags & CONFIG_IN_USE;
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    ConfigGate* g = active;
    if (file != g->configFile) return g->wrapper.Real().write(file, buffer, length, count);
    if (g->holdNextWrites != 0) {
      --g->holdNextWrites;
      g->parked = true;
      while (g->closed) WaitOnId(reinterpret_cast<WaitId>(g));
      g->parked = false;
    }
    if (g->failWrites != 0) {
      --g->failWrites;
      *count = 0;
      return ERROR_DISK_FULL;
    }
    uint32_t r = g->wrapper.Real().write(file, buffer, length, count);
    if (g->openBrackets != 0 && g->FlagOnDisk() == 0) ++g->clearWhileOpen;
    return r;
  }
  static uint32_t Commit(uint32_t file) {
    ConfigGate* g = active;
    if (file == g->configFile && g->failCommits != 0) {
      --g->failCommits;
      return ERROR_DISK_FULL;
    }
    return g->wrapper.Real().commit(file);
  }
};
ConfigGate* ConfigGate::active = nullptr;

TEST_F(ConfigFilesTest, AFailedFlagWriteIsReportedAndTheNextBeginWritesAgain) {
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  ASSERT_NE(v, nullptr);
  ConfigGate gate;
  gate.Install(v, &directory_);
  struct Case {
    const char* what;
    uint32_t failWrites;
    uint32_t failCommits;
  } cases[] = {{"the header write fails", 1, 0}, {"the commit fails", 0, 1}};
  platform::Ring0Scope ring0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate.failWrites = c.failWrites;
    gate.failCommits = c.failCommits;
    EXPECT_W32(BeginVolumeUpdate(v), ERROR_DISK_FULL) << "a begin whose flag write failed answered success";
    EXPECT_EQ(v->updateCount, 1u) << "the bracket is open all the same; its end closes it";
    uint32_t writes = directory_.configWrites;
    EXPECT_W32(BeginVolumeUpdate(v), 0);
    EXPECT_EQ(directory_.configWrites, writes + 1) << "the next begin did not write the flag again";
    EXPECT_EQ(gate.FlagOnDisk(), 1u);
    EXPECT_W32(BeginVolumeUpdate(v), 0);
    EXPECT_EQ(directory_.configWrites, writes + 1) << "a flag known to be set was written again";
    // A failed clear: reported, and the clear is made again at the next
    // last end.
    gate.failWrites = c.failWrites;
    gate.failCommits = c.failCommits;
    EXPECT_W32(EndVolumeUpdate(v), 0);
    EXPECT_W32(EndVolumeUpdate(v), 0);
    EXPECT_W32(EndVolumeUpdate(v), ERROR_DISK_FULL);
    EXPECT_EQ(v->updateCount, 0u);
    EXPECT_W32(BeginVolumeUpdate(v), 0);
    EXPECT_EQ(gate.FlagOnDisk(), 1u);
    EXPECT_W32(EndVolumeUpdate(v), 0);
    EXPECT_EQ(gate.FlagOnDisk(), 0u);
  }
  v->provider = &gate.wrapper.Real();
}

// Two threads of one volume, one of them held inside its "$CFG" rewrite
// while the other opens a bracket. The seeded scheduler runs one thread at
// a time, so the test knows when both stand still (one at the gate, the
// other in the engine's wait or done) before it lets the rewrite go on.
using OverlappingBracketsTest = ConfigFilesTest;

TEST_F(OverlappingBracketsTest, TheFlagOnDiskFollowsTheCountWhenABeginOverlapsARewrite) {
  struct Case {
    const char* what;
    bool heldIsEnd;        // the held rewrite is a last end's clear, else a first begin's set
    uint32_t failWrites;   // from the held write on
    uint32_t failCommits;  // from the held write's commit on
    bool laterBeginFails;  // the overlapping begin must report the failure too
  } cases[] = {
      {"a begin during the last end's clear", true, 0, 0, false},
      {"a begin during a clear whose commit fails", true, 0, 1, false},
      {"a begin during a set whose write fails", false, 1, 0, false},
      {"a begin during a set, both writes fail", false, 2, 0, true},
  };
  Volume* v = FindVolumeByHandle(Attach("C:\\VAULT"));
  ASSERT_NE(v, nullptr);
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      ConfigGate gate;
      gate.Install(v, &directory_);
      if (c.heldIsEnd) {
        platform::Ring0Scope ring0;
        ASSERT_W32(BeginVolumeUpdate(v), 0);
        gate.openBrackets = 1;
      }
      testing::ScheduledRun run(seed);
      uint32_t first = 0xFFFF, second = 0xFFFF, flagWhenSecondAnswered = 0xFFFF;
      {
        gate.holdNextWrites = 1;
        gate.failWrites = c.failWrites;
        gate.failCommits = c.failCommits;
        platform::ScheduledThread held([&] {
          platform::Ring0Scope ring0;
          if (c.heldIsEnd) {
            gate.openBrackets = 0;
            first = EndVolumeUpdate(v);
          } else {
            first = BeginVolumeUpdate(v);
            if (first == 0) ++gate.openBrackets;
          }
        });
        ASSERT_TRUE(run.WaitUntilOthersStandStill());
        ASSERT_TRUE(gate.parked) << "the rewrite did not reach the gate";
        platform::ScheduledThread overlapping([&] {
          platform::Ring0Scope ring0;
          second = BeginVolumeUpdate(v);
          if (second == 0) ++gate.openBrackets;
          flagWhenSecondAnswered = gate.FlagOnDisk();
        });
        ASSERT_TRUE(run.WaitUntilOthersStandStill());
        {
          platform::Ring0Scope ring0;
          gate.Release();
        }
        held.Join();
        overlapping.Join();
      }
      run.Finish();

      EXPECT_EQ(gate.clearWhileOpen, 0u) << "the flag on disk was clear while a bracket was open";
      if (c.laterBeginFails) {
        EXPECT_NE(second, 0u) << "a begin answered success though no write of its flag succeeded";
      } else {
        EXPECT_W32(second, 0);
        EXPECT_EQ(flagWhenSecondAnswered, 1u) << "a begin answered success before its flag was on disk";
      }
      EXPECT_EQ(first != 0, c.failWrites + c.failCommits != 0) << "the held rewrite's outcome was not reported";
      platform::Ring0Scope ring0;
      uint32_t opened = v->updateCount;
      EXPECT_EQ(opened, c.heldIsEnd ? 1u : 2u);
      if (c.laterBeginFails) {
        EXPECT_W32(BeginVolumeUpdate(v), 0) << "the next begin did not retry the flag";
        ++opened;
      }
      EXPECT_EQ(gate.FlagOnDisk(), 1u) << "the flag on disk disagrees with the open brackets";
      for (uint32_t i = 0; i < opened; ++i) EXPECT_W32(EndVolumeUpdate(v), 0);
      EXPECT_EQ(gate.FlagOnDisk(), 0u);
      v->provider = &gate.wrapper.Real();
    }
  }
}

}  // namespace
}  // namespace vaultix
