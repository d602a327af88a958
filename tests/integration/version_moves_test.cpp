// Versions of in-place edits living with their copies when a folder is
// renamed, on the real providers of both kinds: a folder moved whole takes
// the versions of every copy beneath it to the new names, a folder moved
// copy by copy (its rules differ under the new name) moves each copy's
// versions with it and files those of a copy the new name does not protect
// with that copy; and a change after the move opens a new version under
// the new name. Every version kept rebuilds to the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/background/version_format.h"
#include "engine/control/version_control.h"
#include "platform/win32/win32_api.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/vaultixd/version_rebuild.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::kReadWrite;
using testing::kShareAll;
using testing::StoreKind;
namespace d = vaultix::daemon;

// A store kind like the fixture's, with one more rule: files beneath
// C:\DOCS\B\X\ are not protected.
StoreKind WithExclusion(const StoreKind& base) {
  StoreKind kind = base;
  kind.directories = {{"C:\\DOCS\\", false}, {"C:\\DOCS\\B\\X\\", true}};
  return kind;
}

// One protected file and what it held right before each change.
struct Edited {
  std::string path;  // DOS path at the start
  std::string live;
  std::vector<std::string> moments;  // oldest first
};

class VersionMovesTest : public ::testing::TestWithParam<const StoreKind*> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(0));
  }

  // Writes the files and their current copies, attaches `kind` and turns
  // versions on with a quiet period of 0 (every change opens a version).
  void Begin(const StoreKind& kind, std::vector<Edited>* files) {
    std::map<std::string, std::vector<uint8_t>> entries = testing::ConfigurationFiles(kind, 0);
    uint32_t seed = 10;
    for (Edited& f : *files) {
      f.live = testing::Pattern(48 * 1024, seed++);
      ASSERT_NO_FATAL_FAILURE(machine_.Machine().WriteFile(f.path, f.live));
      entries[testing::StoreNameOf(f.path)] = std::vector<uint8_t>(f.live.begin(), f.live.end());
    }
    ASSERT_NO_FATAL_FAILURE(testing::WriteStoreEntries(kind, entries));
    ASSERT_W32(machine_.Attach(kind, &handle_), 0);
    win32::FlatBuffer setting(VERSION_SETTINGS_INPUT);
    const uint32_t words[] = {handle_, 1, 0};
    std::memcpy(setting.data(), words, sizeof words);
    ASSERT_W32(machine_.Control(CONTROL_VERSION_SETTINGS, setting.address(), VERSION_SETTINGS_INPUT, 0, 0), 0);
  }
  void Detach() { ASSERT_W32(machine_.Control(4, handle_, 4, 0, 0), 0); }

  // Changes `bytes` of the file now at `path`, remembering what it held.
  void Edit(Edited* f, const std::string& path, uint32_t position, const std::string& bytes) {
    f->moments.push_back(f->live);
    HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(position), nullptr, FILE_BEGIN), position);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    f->live.replace(position, bytes.size(), bytes);
  }

  // The entry names of the store that start with `prefix` (case folded).
  static std::vector<std::string> EntriesStarting(const testing::StoreContents& store, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& [key, entry] : store) {
      if (key.rfind(testing::UpperName(prefix), 0) == 0) found.push_back(entry.name);
    }
    return found;
  }

  // Rebuilds every version of `copy` (a store name; its copy entry is
  // `copyEntry`, which may be a deleted copy) and checks each against the
  // moments, oldest first.
  static void ExpectVersionsRebuild(const testing::StoreContents& store, const std::string& copy,
                                    const std::string& copyEntry, const std::string& versionArea,
                                    const std::vector<std::string>& moments) {
    SCOPED_TRACE(copy);
    d::EntryReader read = [&](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
      out->clear();
      // The copy is read where the test says it is.
      std::string key = testing::UpperName(name == copy ? copyEntry : versionArea + name);
      auto it = store.find(key);
      if (it == store.end()) return 2u;
      const std::string& c = it->second.content;
      if (offset < c.size()) out->assign(c.begin() + offset, c.begin() + std::min<uint64_t>(c.size(), offset + length));
      return 0u;
    };
    std::vector<std::string> names;
    for (const auto& [key, entry] : store) {
      if (key.rfind(testing::UpperName(versionArea), 0) == 0) names.push_back(entry.name.substr(versionArea.size()));
    }
    std::vector<d::VersionIndex> versions;
    for (const std::string& entry : d::VersionEntriesOf(copy, names)) {
      versions.emplace_back();
      ASSERT_W32(d::ReadVersionIndex(read, entry, &versions.back()), 0);
    }
    ASSERT_EQ(versions.size(), moments.size());
    for (size_t k = 0; k < versions.size(); ++k) {
      SCOPED_TRACE("version " + std::to_string(k));
      EXPECT_EQ(versions[k].state, d::VersionState::kComplete) << versions[k].problem;
      std::string rebuilt;
      ASSERT_W32(d::RebuildVersion(read, copy, versions, k,
                                   [&](uint64_t, const uint8_t* b, uint32_t n) {
                                     rebuilt.append(reinterpret_cast<const char*>(b), n);
                                     return 0u;
                                   }),
                 0);
      EXPECT_TRUE(rebuilt == moments[k]) << "rebuilt wrong";
    }
  }

  testing::ProtectionMachine machine_;
  uint32_t handle_ = 0;
};

TEST_P(VersionMovesTest, AFolderMovedWholeTakesTheVersionsOfEveryCopyBeneath) {
  const StoreKind& kind = *GetParam();
  std::vector<Edited> files = {{"C:\\DOCS\\A\\F.DOC", {}, {}}, {"C:\\DOCS\\A\\N\\G.DOC", {}, {}}};
  ASSERT_NO_FATAL_FAILURE(Begin(kind, &files));
  for (Edited& f : files) {
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 100, "first edit"));
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 30000, "second edit"));
  }
  ASSERT_TRUE(MoveFile("C:\\DOCS\\A", "C:\\DOCS\\B")) << GetLastError();
  const char* moved[] = {"C:\\DOCS\\B\\F.DOC", "C:\\DOCS\\B\\N\\G.DOC"};
  // A change after the move: its version is kept under the new name.
  for (size_t i = 0; i < files.size(); ++i) ASSERT_NO_FATAL_FAILURE(Edit(&files[i], moved[i], 5000, "after"));
  ASSERT_NO_FATAL_FAILURE(Detach());

  testing::StoreContents store = testing::ReadStore(kind);
  EXPECT_TRUE(EntriesStarting(store, "$VERSION\\C\\DOCS\\A\\").empty()) << "versions left under the old folder";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string copy = testing::StoreNameOf(moved[i]);
    ASSERT_TRUE(store.count(testing::UpperName(copy))) << copy;
    EXPECT_TRUE(store.at(testing::UpperName(copy)).content == files[i].live) << "the copy is behind";
    ExpectVersionsRebuild(store, copy, copy, "", files[i].moments);
  }
}

// The store already holds a version entry beneath the new folder's name
// (left by a file that was there), so the folder of versions cannot move
// whole: the versions move one at a time, to the same names.
TEST_P(VersionMovesTest, VersionsMoveOneByOneWhereTheNewFolderHoldsVersionsAlready) {
  const StoreKind& kind = *GetParam();
  char planted[300];
  ASSERT_NE(MakeVersionEntryName("C\\DOCS\\B\\OLD.DOC", 1, planted, sizeof planted), 0u);
  std::string header(kVersionHeaderSize, '\0');
  EncodeVersionHeader(reinterpret_cast<uint8_t*>(header.data()), 1, 10);
  ASSERT_NO_FATAL_FAILURE(
      testing::WriteStoreEntries(kind, {{planted, std::vector<uint8_t>(header.begin(), header.end())}}));
  std::vector<Edited> files = {{"C:\\DOCS\\A\\F.DOC", {}, {}}, {"C:\\DOCS\\A\\N\\G.DOC", {}, {}}};
  ASSERT_NO_FATAL_FAILURE(Begin(kind, &files));
  for (Edited& f : files) {
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 100, "first edit"));
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 30000, "second edit"));
  }
  ASSERT_TRUE(MoveFile("C:\\DOCS\\A", "C:\\DOCS\\B")) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(Detach());

  testing::StoreContents store = testing::ReadStore(kind);
  EXPECT_TRUE(EntriesStarting(store, "$VERSION\\C\\DOCS\\A\\").empty()) << "versions left under the old folder";
  EXPECT_EQ(store.count(testing::UpperName(planted)), 1u) << "the entry already there was lost";
  const char* moved[] = {"C:\\DOCS\\B\\F.DOC", "C:\\DOCS\\B\\N\\G.DOC"};
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string copy = testing::StoreNameOf(moved[i]);
    ExpectVersionsRebuild(store, copy, copy, "", files[i].moments);
  }
}

// The new name's rules differ for one file beneath (its folder is not
// protected there), so the copies move one at a time: the other file's
// versions move with its copy, and the unprotected one's are filed with
// its copy in the deleted area, where they still rebuild from it.
TEST_P(VersionMovesTest, AFolderMovedCopyByCopyMovesOrFilesEachCopysVersionsWithIt) {
  const StoreKind kind = WithExclusion(*GetParam());
  std::vector<Edited> files = {{"C:\\DOCS\\A\\F.DOC", {}, {}}, {"C:\\DOCS\\A\\X\\H.DOC", {}, {}}};
  ASSERT_NO_FATAL_FAILURE(Begin(kind, &files));
  for (Edited& f : files) {
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 100, "first edit"));
    ASSERT_NO_FATAL_FAILURE(Edit(&f, f.path, 30000, "second edit"));
  }
  ASSERT_TRUE(MoveFile("C:\\DOCS\\A", "C:\\DOCS\\B")) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(Detach());

  testing::StoreContents store = testing::ReadStore(kind);
  EXPECT_TRUE(EntriesStarting(store, "$VERSION\\C\\DOCS\\A\\").empty()) << "versions left under the old folder";
  const std::string copy = testing::StoreNameOf("C:\\DOCS\\B\\F.DOC");
  ASSERT_TRUE(store.count(testing::UpperName(copy))) << "the copy was not moved";
  ExpectVersionsRebuild(store, copy, copy, "", files[0].moments);
  const std::string filed = testing::StoreNameOf("C:\\DOCS\\A\\X\\H.DOC");
  ASSERT_TRUE(store.count(testing::UpperName("DELETED\\" + filed))) << "the copy was not filed";
  EXPECT_TRUE(EntriesStarting(store, "$VERSION\\" + filed).empty()) << "versions left beside no copy";
  ExpectVersionsRebuild(store, filed, "DELETED\\" + filed, "DELETED\\", files[1].moments);
}

INSTANTIATE_TEST_SUITE_P(BothStores, VersionMovesTest, ::testing::ValuesIn(testing::BothStores()),
                         [](const ::testing::TestParamInfo<const StoreKind*>& info) {
                           return std::string(info.param->type == 1 ? "Directory" : "Volume");
                         });

}  // namespace
}  // namespace vaultix
