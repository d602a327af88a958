// Protected files with long names, through the engine: a delete, and an
// editor's save that renames the file out of protection, leave the file's
// last content in the deleted area of both stores, under a name that the
// store can report and the purge can remove, and no copy among the live
// ones, for paths around every length where "DELETED\" + the store name,
// or the directory store's own folder path, stops fitting 259 characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/processor.h"
#include "platform/win32/win32_api.h"
#include "tests/support/heap_check.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using namespace vaultix::win32;
using testing::BothStores;
using testing::Pattern;
using testing::ReadStore;
using testing::StoreContents;

// A live path of exactly `length` characters under C:\DOCS\: folders of
// twenty-odd characters, then a file name that ends in `extension`.
std::string LongPath(size_t length, const std::string& extension) {
  std::string path = "C:\\DOCS\\";
  for (int i = 0; path.size() + 24 + 16 <= length; ++i) path += "LONG FOLDER NUMBER " + std::to_string(10 + i) + "\\";
  std::string file = "F" + std::to_string(length) + "-";
  file.append(length - path.size() - file.size() - extension.size(), 'N');
  return path + file + extension;
}

// The deleted entries of a store that hold `content`.
std::vector<std::string> DeletedHolding(const StoreContents& store, const std::string& content) {
  std::vector<std::string> names;
  for (const auto& [key, entry] : store) {
    if (key.rfind("DELETED\\", 0) == 0 && entry.content == content) names.push_back(entry.name);
  }
  return names;
}

class LongNamesTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(GetParam()));
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
  }

  void MakeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(machine_.Host(path)).parent_path());
    HANDLE h = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written)) << GetLastError();
    EXPECT_EQ(written, content.size());
    EXPECT_TRUE(CloseHandle(h));
  }

  testing::ProtectionMachine machine_;
};

TEST_P(LongNamesTest, DeletesAndSavesByRenameFileTheCopyAwayAndThePurgeCanRemoveIt) {
  // Live path lengths; the store name is one shorter. With the directory
  // store at C:\VAULT, "C:\VAULT\DELETED\" + a store name of 242 is 259;
  // "DELETED\" + one of 251 is 259; 258 is the longest store name.
  const size_t lengths[] = {243, 244, 245, 251, 252, 253, 259};
  struct Expected {
    std::string path;
    std::string content;
  };
  std::vector<Expected> expected;
  uint32_t seed = 500;
  for (size_t length : lengths) {
    const std::string deleted = LongPath(length, ".DOC");
    ASSERT_EQ(deleted.size(), length);
    const std::string content = Pattern(3000 + static_cast<uint32_t>(length), seed++);
    ASSERT_NO_FATAL_FAILURE(MakeFile(deleted, content));
    EXPECT_TRUE(DeleteFile(deleted.c_str())) << deleted << ": " << GetLastError();
    expected.push_back({deleted, content});

    // An editor's save: the old file is renamed out of protection (.BAK),
    // the new content written under the name again.
    const std::string saved = LongPath(length, "S.DOC");
    const std::string backup = saved.substr(0, saved.size() - 4) + ".BAK";
    const std::string before = Pattern(2000 + static_cast<uint32_t>(length), seed++);
    const std::string after = Pattern(2500 + static_cast<uint32_t>(length), seed++);
    ASSERT_NO_FATAL_FAILURE(MakeFile(saved, before));
    EXPECT_TRUE(MoveFile(saved.c_str(), backup.c_str())) << saved << ": " << GetLastError();
    ASSERT_NO_FATAL_FAILURE(MakeFile(saved, after));
    expected.push_back({saved, before});
  }
  machine_.DetachAll();
  // The saved files' new contents are live copies; nothing else is.
  testing::ExpectStoresMatchLiveFiles(machine_, "work delay " + std::to_string(GetParam()) + " ms");

  for (const testing::StoreKind* kind : BothStores()) {
    SCOPED_TRACE(kind->label);
    const StoreContents store = ReadStore(*kind);
    std::vector<std::string> filed;
    for (const Expected& e : expected) {
      const std::vector<std::string> names = DeletedHolding(store, e.content);
      EXPECT_EQ(names.size(), 1u) << e.path << " (" << e.path.size() << " characters): its deleted copy";
      filed.insert(filed.end(), names.begin(), names.end());
    }
    // What the purge does with each: delete it by the name the find gave.
    const StorageProvider* p = testing::ProviderTable(*kind);
    ASSERT_NE(p, nullptr);
    platform::Ring0Scope ring0;
    uint32_t volume = 0;
    ASSERT_W32(p->openVolume(kind->path, 0, &volume), 0);
    for (const std::string& name : filed) EXPECT_W32(p->deleteEntry(volume, name.c_str()), 0) << name;
    EXPECT_W32(p->closeVolume(volume), 0);
  }
  for (const testing::StoreKind* kind : BothStores()) {
    for (const Expected& e : expected) {
      EXPECT_TRUE(DeletedHolding(ReadStore(*kind), e.content).empty()) << kind->label << ": " << e.path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, LongNamesTest, ::testing::Values(0u, 30u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Delay" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace vaultix
