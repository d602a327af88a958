// Folder renames with both kinds of store attached: the store copies of the
// files beneath a renamed folder move to the new folder's names, copies
// whose new names a store does not protect go to its deleted area, files
// that a store protects only under the new names get their copies built,
// and work pending on a file beneath follows it. A folder is never given a
// store copy of its own, whatever its name. Each case ends with a detach
// (which flushes all work) and the check that every store copy equals its
// live file and that no copy outside the deleted area lacks one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap.h"
#include "platform/win32/win32_api.h"
#include "tests/support/heap_check.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::DeletedCopies;
using testing::DirectoryStore;
using testing::FirstDifference;
using testing::Pattern;
using testing::ReadStore;
using testing::StoreContents;
using testing::UpperName;
using testing::VolumeStore;

using testing::kReadWrite;
using testing::kShareAll;

class DirectoryRenameTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(GetParam()));
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
    mark_ = platform::HeapMarkNow();
    leaks_.emplace();
  }
  void TearDown() override { leaks_.reset(); }

  std::string Context() const { return "work delay " + std::to_string(GetParam()) + " ms"; }

  void FlushByDetach() {
    machine_.DetachAll();
    testing::ExpectNoEngineRecordsLeft(*leaks_, mark_, Context());
  }

  HANDLE Open(const std::string& path, DWORD disposition) {
    HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, disposition);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "open of " << path << ": " << GetLastError();
    return h;
  }
  static void WriteAt(HANDLE h, uint32_t position, const std::string& bytes) {
    ASSERT_NE(SetFilePointer(h, static_cast<LONG>(position), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    ASSERT_EQ(written, bytes.size());
  }
  void MakeFile(const std::string& path, const std::string& content) {
    HANDLE h = Open(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteAt(h, 0, content);
    EXPECT_TRUE(CloseHandle(h));
  }
  // Rewrites part of an existing file and closes it: with a work delay the
  // change is still pending work when the next step runs.
  void Change(const std::string& path, uint32_t position, const std::string& bytes) {
    HANDLE h = Open(path, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteAt(h, position, bytes);
    EXPECT_TRUE(CloseHandle(h));
  }
  static void MakeFolder(const std::string& path) {
    ASSERT_TRUE(CreateDirectory(path.c_str())) << path << ": " << GetLastError();
  }
  std::string Live(const std::string& dosPath) const {
    auto files = machine_.LiveFiles();
    auto it = files.find(UpperName(dosPath));
    return it == files.end() ? std::string() : it->second.content;
  }
  static std::string LatestDeleted(const StoreContents& store, const std::string& dosPath, const char* label) {
    auto copies = DeletedCopies(store, dosPath);
    if (copies.empty()) {
      ADD_FAILURE() << label << ": no deleted copy of " << dosPath;
      return {};
    }
    return copies.front()->content;
  }

  testing::ProtectionMachine machine_;
  platform::HeapMark mark_ = 0;
  std::optional<testing::HeapLeakCheck> leaks_;
};

// Copies beneath the folder and beneath a folder nested in it move; a file
// written while it is open across the rename, and files with pending
// changes, end equal to their live files.
TEST_P(DirectoryRenameTest, MovingAFolderMovesTheCopiesBeneathIt) {
  uint32_t seed = 1;
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\A"));
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\A\\N"));
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\A\\N\\DEEP"));
  const char* files[] = {"C:\\DOCS\\A\\F1.DOC", "C:\\DOCS\\A\\F2.TXT",    "C:\\DOCS\\A\\F3.XLS",
                         "C:\\DOCS\\A\\F4.BAK", "C:\\DOCS\\A\\N\\G1.DOC", "C:\\DOCS\\A\\N\\DEEP\\H1.XLS"};
  for (const char* f : files) ASSERT_NO_FATAL_FAILURE(MakeFile(f, Pattern(70000, seed++)));
  // Pending at the rename with a work delay: a change past the first
  // chunks, so that a copy left at the old content differs late in it.
  for (const char* f : files) ASSERT_NO_FATAL_FAILURE(Change(f, 51200, Pattern(5000, seed++)));
  HANDLE open = Open("C:\\DOCS\\A\\N\\OPEN.DOC", CREATE_NEW);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  WriteAt(open, 0, Pattern(40000, seed++));

  ASSERT_TRUE(MoveFile("C:\\DOCS\\A", "C:\\DOCS\\B")) << GetLastError();

  // After the rename: the open writes on, and files beneath the new folder
  // are changed and created as usual.
  WriteAt(open, 30000, Pattern(20000, seed++));
  ASSERT_NO_FATAL_FAILURE(Change("C:\\DOCS\\B\\F1.DOC", 100, Pattern(100, seed++)));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\B\\N\\NEW.DOC", Pattern(3000, seed++)));
  // A new file under the old folder's name is its own file.
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\A"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\A\\F1.DOC", Pattern(500, seed++)));
  EXPECT_TRUE(CloseHandle(open));

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

// A folder whose name carries a protected extension is a folder all the
// same: renamed, created, or renamed onto such a name, it gets no store
// copy, and the files beneath it are protected as usual.
TEST_P(DirectoryRenameTest, AFolderWithAProtectedNameIsNeverGivenACopy) {
  uint32_t seed = 100;
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\OLD.TXT"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\OLD.TXT\\IN.DOC", Pattern(9000, seed++)));
  ASSERT_TRUE(MoveFile("C:\\DOCS\\OLD.TXT", "C:\\DOCS\\NEW.TXT")) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\NEW.TXT\\LATER.DOC", Pattern(4000, seed++)));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\NEW.TXT\\LATER.TXT", Pattern(4100, seed++)));

  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\MADE.DOC"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\MADE.DOC\\X.XLS", Pattern(2000, seed++)));

  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\PLAIN"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\PLAIN\\P.DOC", Pattern(2500, seed++)));
  ASSERT_TRUE(MoveFile("C:\\DOCS\\PLAIN", "C:\\DOCS\\PLAIN.XLS")) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\PLAIN.XLS\\Q.XLS", Pattern(2600, seed++)));

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

// The stores' rules differ between the old and the new folder: the
// directory store excludes C:\DOCS\TMP\, neither store protects C:\OTHER\.
TEST_P(DirectoryRenameTest, CopiesFollowTheRulesOfTheNewFolder) {
  uint32_t seed = 200;
  struct Move {
    const char* from;
    const char* to;
    const char* what;
  } moves[] = {
      {"C:\\DOCS\\M1", "C:\\DOCS\\TMP\\M1", "into a folder the directory store excludes"},
      {"C:\\DOCS\\TMP\\M2", "C:\\DOCS\\M2", "out of a folder the directory store excludes"},
      {"C:\\DOCS\\M3", "C:\\OTHER\\M3", "out of every protected folder"},
      {"C:\\OTHER\\M4", "C:\\DOCS\\M4", "into the protected folder"},
  };
  std::map<std::string, std::string> contents;  // by new path
  for (const Move& m : moves) {
    ASSERT_NO_FATAL_FAILURE(MakeFolder(m.from));
    ASSERT_NO_FATAL_FAILURE(MakeFolder(std::string(m.from) + "\\SUB"));
    for (const char* name : {"\\A.DOC", "\\B.TXT", "\\C.XLS", "\\SUB\\D.DOC"}) {
      ASSERT_NO_FATAL_FAILURE(MakeFile(m.from + std::string(name), Pattern(20000 + seed, seed)));
      ++seed;
      ASSERT_NO_FATAL_FAILURE(Change(m.from + std::string(name), 17000, Pattern(1000, seed++)));
      contents[m.to + std::string(name)] = Live(m.from + std::string(name));
    }
  }
  for (const Move& m : moves) EXPECT_TRUE(MoveFile(m.from, m.to)) << m.what << ": " << GetLastError();

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
  StoreContents directory = ReadStore(DirectoryStore());
  StoreContents volume = ReadStore(VolumeStore());
  // Copies whose new names a store does not protect are in its deleted
  // area, under their old names, with the files' last content.
  struct Left {
    const StoreContents* store;
    const char* label;
    const char* oldPath;
    const char* newPath;
  } left[] = {
      {&directory, "directory store", "C:\\DOCS\\M1\\A.DOC", "C:\\DOCS\\TMP\\M1\\A.DOC"},
      {&directory, "directory store", "C:\\DOCS\\M1\\B.TXT", "C:\\DOCS\\TMP\\M1\\B.TXT"},
      {&directory, "directory store", "C:\\DOCS\\M1\\SUB\\D.DOC", "C:\\DOCS\\TMP\\M1\\SUB\\D.DOC"},
      {&directory, "directory store", "C:\\DOCS\\M3\\A.DOC", "C:\\OTHER\\M3\\A.DOC"},
      {&volume, "volume store", "C:\\DOCS\\M3\\A.DOC", "C:\\OTHER\\M3\\A.DOC"},
      {&volume, "volume store", "C:\\DOCS\\M3\\C.XLS", "C:\\OTHER\\M3\\C.XLS"},
      {&volume, "volume store", "C:\\DOCS\\M3\\SUB\\D.DOC", "C:\\OTHER\\M3\\SUB\\D.DOC"},
  };
  for (const Left& l : left) {
    EXPECT_EQ(FirstDifference(contents[l.newPath], LatestDeleted(*l.store, l.oldPath, l.label)), "")
        << l.label << ": the deleted copy of " << l.oldPath;
  }
}

// Deleting the files of a renamed tree, and the tree itself, files every
// copy into the deleted area under the new names.
TEST_P(DirectoryRenameTest, DeletingARenamedTreeFilesEveryCopy) {
  uint32_t seed = 300;
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\T"));
  ASSERT_NO_FATAL_FAILURE(MakeFolder("C:\\DOCS\\T\\U"));
  const char* names[] = {"\\A.DOC", "\\B.TXT", "\\U\\C.XLS", "\\U\\D.DOC"};
  std::map<std::string, std::string> contents;
  for (const char* name : names) {
    ASSERT_NO_FATAL_FAILURE(MakeFile(std::string("C:\\DOCS\\T") + name, Pattern(12000, seed++)));
    ASSERT_NO_FATAL_FAILURE(Change(std::string("C:\\DOCS\\T") + name, 9000, Pattern(200, seed++)));
    contents[name] = Live(std::string("C:\\DOCS\\T") + name);
  }
  ASSERT_TRUE(MoveFile("C:\\DOCS\\T", "C:\\DOCS\\R")) << GetLastError();
  for (const char* name : names) EXPECT_TRUE(DeleteFile((std::string("C:\\DOCS\\R") + name).c_str())) << name;
  EXPECT_TRUE(RemoveDirectory("C:\\DOCS\\R\\U")) << GetLastError();
  EXPECT_TRUE(RemoveDirectory("C:\\DOCS\\R")) << GetLastError();

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
  StoreContents directory = ReadStore(DirectoryStore());
  StoreContents volume = ReadStore(VolumeStore());
  for (const char* name : names) {
    std::string path = std::string("C:\\DOCS\\R") + name;
    if (testing::Protects(DirectoryStore(), path)) {
      EXPECT_EQ(FirstDifference(contents[name], LatestDeleted(directory, path, "directory store")), "") << path;
    }
    if (testing::Protects(VolumeStore(), path)) {
      EXPECT_EQ(FirstDifference(contents[name], LatestDeleted(volume, path, "volume store")), "") << path;
    }
  }
}

// Folder renames while other threads open, write, rename and delete files
// beneath the folders (under whichever name each folder has at the time):
// no thread gets stuck, and after the flush every copy equals its live
// file and no engine record is left.
TEST_P(DirectoryRenameTest, FolderRenamesRaceWithWorkOnTheFilesBeneath) {
  const char* folders[] = {"C:\\DOCS\\F", "C:\\DOCS\\G", "C:\\DOCS\\TMP\\F", "C:\\OTHER\\F"};
  const char* names[] = {"\\A.DOC", "\\B.TXT", "\\C.XLS", "\\S\\D.DOC", "\\S\\E.TXT"};
  ASSERT_NO_FATAL_FAILURE(MakeFolder(folders[0]));
  ASSERT_NO_FATAL_FAILURE(MakeFolder(std::string(folders[0]) + "\\S"));
  for (const char* n : names) ASSERT_NO_FATAL_FAILURE(MakeFile(folders[0] + std::string(n), Pattern(30000, 1)));
  constexpr int kWorkers = 3;
  std::atomic<int> running{kWorkers + 1};
  std::atomic<int> renamed{0};
  std::vector<std::string> unexpected[kWorkers + 1];
  std::thread mover([&] {
    std::mt19937 rng(GetParam() + 11);
    int at = 0;
    for (int i = 0; i < 60; ++i) {
      int to = static_cast<int>(rng() % 3);
      if (to >= at) ++to;
      if (MoveFile(folders[at], folders[to])) {
        at = to;
        ++renamed;
      } else {
        unexpected[kWorkers].push_back("folder rename answered " + std::to_string(GetLastError()));
      }
    }
    --running;
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(GetParam() * 31 + static_cast<uint32_t>(w));
      for (int i = 0; i < 150; ++i) {
        std::string path = folders[rng() % 4] + std::string(names[rng() % 5]);
        uint32_t choice = rng() % 10;
        if (choice < 6) {
          HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, choice < 1 ? CREATE_ALWAYS : OPEN_EXISTING);
          if (h == INVALID_HANDLE_VALUE) continue;  // the folder has another name now, or the file is gone
          std::string bytes = Pattern(1 + rng() % 9000, static_cast<uint32_t>(rng()));
          SetFilePointer(h, static_cast<LONG>(rng() % 40000), nullptr, FILE_BEGIN);
          DWORD written = 0;
          WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
          CloseHandle(h);
        } else if (choice < 8) {
          std::string other = path.substr(0, path.rfind('\\')) + (choice == 6 ? "\\R.DOC" : "\\R.BAK");
          MoveFile(path.c_str(), other.c_str()) && MoveFile(other.c_str(), path.c_str());
        } else if (choice < 9) {
          DeleteFile(path.c_str());
        }
      }
      --running;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (running.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "threads stuck: %d still running\n", running.load());
      std::abort();  // a stuck thread cannot be joined
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mover.join();
  for (std::thread& t : workers) t.join();
  for (const auto& list : unexpected) {
    for (const std::string& u : list) ADD_FAILURE() << u;
  }
  EXPECT_EQ(renamed.load(), 60);
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, DirectoryRenameTest, ::testing::Values(0u, 30u, 60000u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0 ? std::string("AtOnce") : "Delay" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace vaultix
