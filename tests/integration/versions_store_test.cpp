// Versions of in-place edits on the real providers of both kinds: a
// protected file edited in place at three moments keeps three versions
// beside its copy, each rebuilt byte for byte to the file as it was, for
// the cost of the changed blocks.
#include <gtest/gtest.h>

#include <cstdio>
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

constexpr char kFile[] = "C:\\DOCS\\DISK.DOC";
// The drive path without its colon. Version entries carry this name too, so it has to stay in step
// with kFile.
constexpr char kCopy[] = "C\\DOCS\\DISK.DOC";
constexpr uint32_t kSize = 16u << 20;
constexpr uint32_t kBlock = 4096;

// Each test runs once per store kind, with a machine of its own because gtest builds a new fixture
// for every test.
class VersionsStoreTest : public ::testing::TestWithParam<const StoreKind*> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on a started
    // machine.
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(0));
  }
  // Opens and closes a handle for each edit, with OPEN_EXISTING so that a missing file fails
  // instead of being created. The ASSERTs return from this helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void WriteAt(uint32_t position, const std::string& bytes) {
    HANDLE h = CreateFile(kFile, kReadWrite, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    LONG high = 0;
    ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(position), &high, FILE_BEGIN), position);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
  }
  testing::ProtectionMachine machine_;
};

TEST_P(VersionsStoreTest, ThreeBlockEditsKeepThreeVersionsForTheCostOfThoseBlocks) {
  const StoreKind& kind = *GetParam();
  std::string original = testing::Pattern(kSize, 21);
  ASSERT_NO_FATAL_FAILURE(machine_.Machine().WriteFile(kFile, original));
  ASSERT_NO_FATAL_FAILURE(
      testing::WriteStoreEntries(kind, {{kCopy, std::vector<uint8_t>(original.begin(), original.end())}}));
  uint32_t handle = 0;
  ASSERT_W32(machine_.Attach(kind, &handle), 0);
  // A quiet period of 0: every change of the copy opens a version.
  win32::FlatBuffer setting(VERSION_SETTINGS_INPUT);
  // Three 32-bit words, 12 bytes in all, with the handle first and the quiet period last.
  const uint32_t words[] = {handle, 1, 0};
  std::memcpy(setting.data(), words, sizeof words);
  ASSERT_W32(machine_.Control(CONTROL_VERSION_SETTINGS, setting.address(), VERSION_SETTINGS_INPUT, 0, 0), 0);

  std::vector<std::string> moments;
  std::string live = original;
  // Multiples of 4096 (blocks 16, 2048 and 4095), so each edit changes exactly one block; the last
  // one ends at the end of the file.
  const uint32_t positions[] = {0x10000, 0x800000, kSize - kBlock};
  for (uint32_t i = 0; i < 3; ++i) {
    // Taken before the write: version i is the file as it was before edit i. The state after the
    // last edit is in live alone and is checked against the copy.
    moments.push_back(live);
    std::string block = testing::Pattern(kBlock, 100 + i);
    ASSERT_NO_FATAL_FAILURE(WriteAt(positions[i], block));
    live.replace(positions[i], kBlock, block);
  }
  ASSERT_W32(machine_.Control(4, handle, 4, 0, 0), 0);

  testing::StoreContents store = testing::ReadStore(kind);
  ASSERT_TRUE(store.count(testing::UpperName(kCopy)));
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 16 MiB.
  EXPECT_TRUE(store.at(testing::UpperName(kCopy)).content == live) << "the copy is behind";
  std::vector<std::string> names;
  uint64_t versionBytes = 0;
  for (const auto& [key, entry] : store) {
    names.push_back(entry.name);
    // rfind from position 0 can match only at the start of the key, which makes this a prefix
    // test.
    if (key.rfind("$VERSION\\", 0) == 0) versionBytes += entry.content.size();
  }
  // Serves the rebuild code from the snapshot. A missing entry returns 2, ERROR_FILE_NOT_FOUND. A
  // read past the end succeeds with nothing, and one that crosses it is cut short: of 100 bytes,
  // offset 90 and length 20 give 10. The lambda refers to store, which must outlive it.
  d::EntryReader read = [&](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
    out->clear();
    auto it = store.find(testing::UpperName(name));
    if (it == store.end()) return 2u;
    const std::string& c = it->second.content;
    if (offset < c.size()) out->assign(c.begin() + offset, c.begin() + std::min<uint64_t>(c.size(), offset + length));
    return 0u;
  };
  std::vector<d::VersionIndex> versions;
  // The entries have to come oldest first, since versions[k] is compared with moments[k] below.
  for (const std::string& entry : d::VersionEntriesOf(kCopy, names)) {
    versions.emplace_back();
    ASSERT_W32(d::ReadVersionIndex(read, entry, &versions.back()), 0);
  }
  ASSERT_EQ(versions.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("version " + std::to_string(k));
    EXPECT_EQ(versions[k].state, d::VersionState::kComplete) << versions[k].problem;
    EXPECT_EQ(versions[k].bytesSaved, kBlock);
    std::string rebuilt;
    // Takes the whole list because each version saved only its own 4096 bytes. Version 0 also
    // needs the old blocks of versions 1 and 2, as the copy already holds new data there; blocks
    // that no version saved come from the copy. The callback ignores its first argument and
    // appends, so the pieces must arrive in file order.
    ASSERT_W32(d::RebuildVersion(read, kCopy, versions, k,
                                 [&](uint64_t, const uint8_t* b, uint32_t n) {
                                   rebuilt.append(reinterpret_cast<const char*>(b), n);
                                   return 0u;
                                 }),
               0);
    EXPECT_TRUE(rebuilt == moments[k]) << "rebuilt wrong";
  }
  // Three blocks and their bookkeeping, nothing like the file's size.
  EXPECT_EQ(versionBytes, 3 * (kVersionHeaderSize + kVersionRecordSize + kBlock));
  std::printf("%s: a %u MiB file, three %u-byte edits: versions take %llu bytes of the store\n", kind.label,
              kSize >> 20, kBlock, static_cast<unsigned long long>(versionBytes));
}

// A rename takes the file's versions along; a delete files them in the
// deleted area with the copy.
TEST_P(VersionsStoreTest, VersionsFollowARenameAndAreFiledWithADelete) {
  const StoreKind& kind = *GetParam();
  constexpr char kMoved[] = "C:\\DOCS\\MOVED.DOC";
  constexpr char kMovedCopy[] = "C\\DOCS\\MOVED.DOC";
  std::string original = testing::Pattern(64 * 1024, 31);
  ASSERT_NO_FATAL_FAILURE(machine_.Machine().WriteFile(kFile, original));
  ASSERT_NO_FATAL_FAILURE(
      testing::WriteStoreEntries(kind, {{kCopy, std::vector<uint8_t>(original.begin(), original.end())}}));
  uint32_t handle = 0;
  ASSERT_W32(machine_.Attach(kind, &handle), 0);
  win32::FlatBuffer setting(VERSION_SETTINGS_INPUT);
  const uint32_t words[] = {handle, 1, 0};
  std::memcpy(setting.data(), words, sizeof words);
  ASSERT_W32(machine_.Control(CONTROL_VERSION_SETTINGS, setting.address(), VERSION_SETTINGS_INPUT, 0, 0), 0);
  // Offset 100 lies in block 0 and offset 5000 in block 1 (4096 to 8191). With a quiet period of 0
  // each edit opens its own version, hence the count of 2 below.
  ASSERT_NO_FATAL_FAILURE(WriteAt(100, "first edit"));
  ASSERT_NO_FATAL_FAILURE(WriteAt(5000, "second edit"));
  ASSERT_TRUE(MoveFile(kFile, kMoved)) << GetLastError();
  ASSERT_W32(machine_.Control(4, handle, 4, 0, 0), 0);
  testing::StoreContents store = testing::ReadStore(kind);
  // The prefix is put in upper case because the keys are. The lambda refers to store, so once
  // store is read again it counts the new contents.
  auto versionsOf = [&](const std::string& prefix) {
    size_t n = 0;
    for (const auto& [key, entry] : store) n += key.rfind(testing::UpperName(prefix), 0) == 0;
    return n;
  };
  // The semicolon closes the file name within the entry name; without it the prefix would also
  // match a longer name such as DISK.DOC2.
  EXPECT_EQ(versionsOf(std::string("$VERSION\\") + kCopy + ";"), 0u) << "left under the old name";
  EXPECT_EQ(versionsOf(std::string("$VERSION\\") + kMovedCopy + ";"), 2u);

  ASSERT_W32(machine_.Attach(kind, &handle), 0);
  // Attach has written the handle anew and words still holds the earlier value, so the settings
  // are built and sent again before the delete.
  const uint32_t again[] = {handle, 1, 0};
  std::memcpy(setting.data(), again, sizeof again);
  ASSERT_W32(machine_.Control(CONTROL_VERSION_SETTINGS, setting.address(), VERSION_SETTINGS_INPUT, 0, 0), 0);
  ASSERT_TRUE(DeleteFile(kMoved)) << GetLastError();
  ASSERT_W32(machine_.Control(4, handle, 4, 0, 0), 0);
  store = testing::ReadStore(kind);
  EXPECT_EQ(versionsOf(std::string("$VERSION\\") + kMovedCopy + ";"), 0u) << "left beside a deleted copy";
  EXPECT_EQ(versionsOf(std::string("DELETED\\$VERSION\\") + kMovedCopy + ";"), 2u);
}

// An engine started again within the second of its last version (the
// clock has whole seconds) still names a new version after every one in
// the store: here one already stands at a later time.
TEST_P(VersionsStoreTest, ANewVersionIsNamedAfterEveryVersionAlreadyInTheStore) {
  const StoreKind& kind = *GetParam();
  std::string original = testing::Pattern(8192, 41);
  // The planted entry is a header alone, without records or blocks; this test looks only at how
  // its name sorts.
  std::string later(kVersionHeaderSize, '\0');
  const uint64_t future = 0x01F0000000000000ull;  // well after now
  EncodeVersionHeader(reinterpret_cast<uint8_t*>(later.data()), future, 8192);
  char planted[300];
  ASSERT_NE(MakeVersionEntryName(kCopy, future, planted, sizeof planted), 0u);
  ASSERT_NO_FATAL_FAILURE(machine_.Machine().WriteFile(kFile, original));
  ASSERT_NO_FATAL_FAILURE(
      testing::WriteStoreEntries(kind, {{kCopy, std::vector<uint8_t>(original.begin(), original.end())},
                                        {planted, std::vector<uint8_t>(later.begin(), later.end())}}));
  uint32_t handle = 0;
  ASSERT_W32(machine_.Attach(kind, &handle), 0);
  win32::FlatBuffer setting(VERSION_SETTINGS_INPUT);
  const uint32_t words[] = {handle, 1, 0};
  std::memcpy(setting.data(), words, sizeof words);
  ASSERT_W32(machine_.Control(CONTROL_VERSION_SETTINGS, setting.address(), VERSION_SETTINGS_INPUT, 0, 0), 0);
  // The clock is behind the planted time, so a name made from the clock alone would sort first and
  // fail the check on versions[0].
  ASSERT_NO_FATAL_FAILURE(WriteAt(10, "changed"));
  ASSERT_W32(machine_.Control(4, handle, 4, 0, 0), 0);
  testing::StoreContents store = testing::ReadStore(kind);
  std::vector<std::string> names;
  for (const auto& [key, entry] : store) names.push_back(entry.name);
  std::vector<std::string> versions = d::VersionEntriesOf(kCopy, names);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(testing::UpperName(versions[0]), testing::UpperName(planted))
      << "the new version sorts before an older one";
}

INSTANTIATE_TEST_SUITE_P(BothStores, VersionsStoreTest, ::testing::ValuesIn(testing::BothStores()),
                         [](const ::testing::TestParamInfo<const StoreKind*>& info) {
                           // Becomes part of the test name, so it must differ between the kinds
                           // and hold no character gtest refuses there.
                           return std::string(info.param->type == 1 ? "Directory" : "Volume");
                         });

}  // namespace
}  // namespace vaultix
