// Protection end to end: programs open, write, close, rename and delete
// files under C:\DOCS\ through the ring-3 API on a machine running the
// driver with a directory store and a volume store attached; after a flush
// (a detach, or the machine's shutdown) every store copy equals its live
// file byte for byte, deleted files are in the deleted areas, no update
// bracket is left open and no engine record is left on the heap. Each
// scenario runs with no work delay (store copies kept current on the
// writer's thread) and with one (the worker copies modified ranges later,
// or the flush does).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32/win32_api.h"
#include "tests/support/heap_check.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::BothStores;
using testing::DeletedCopies;
using testing::DirectoryStore;
using testing::FirstDifference;
using testing::Pattern;
using testing::ReadStore;
using testing::StoreContents;
using testing::StoreNameOf;
using testing::UpperName;
using testing::VolumeStore;

using testing::kReadWrite;
using testing::kShareAll;

class ProtectionTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(GetParam()));
    ring0Baseline_ = ifs::LiveRing0Handles();
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
    mark_ = platform::HeapMarkNow();
    leaks_.emplace();
  }
  void TearDown() override {
    leaks_.reset();  // checks, unless a flush already did
  }

  std::string Context() const { return "work delay " + std::to_string(GetParam()) + " ms"; }

  // Detaches both stores (which flushes all work) and checks that nothing
  // of the engine's was left behind.
  void FlushByDetach() {
    machine_.DetachAll();
    testing::ExpectNoEngineRecordsLeft(*leaks_, mark_, Context());
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline_) << "ring-0 file handles left open after the detach";
  }

  // Gives a worker with a work delay the time to do part of the work, so
  // that both the worker's copies and the flush's are exercised. Nothing
  // depends on how much it gets done.
  void LetTheWorkerRun() const {
    if (GetParam() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(4 * GetParam() + 20));
  }

  HANDLE Open(const std::string& path, DWORD disposition, DWORD share = kShareAll) {
    HANDLE h = CreateFile(path.c_str(), kReadWrite, share, disposition);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "open of " << path << ": " << GetLastError();
    return h;
  }
  static void WriteAt(HANDLE h, uint32_t position, const std::string& bytes) {
    ASSERT_NE(SetFilePointer(h, static_cast<LONG>(position), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    ASSERT_EQ(written, bytes.size());
  }
  // A zero-length write at `size`: the file's size becomes `size`.
  static void SetSize(HANDLE h, uint32_t size) {
    ASSERT_NE(SetFilePointer(h, static_cast<LONG>(size), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    ASSERT_TRUE(SetEndOfFile(h)) << GetLastError();
  }
  static void Close(HANDLE h) { EXPECT_TRUE(CloseHandle(h)) << GetLastError(); }
  void MakeFile(const std::string& path, const std::string& content) {
    HANDLE h = Open(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteAt(h, 0, content);
    Close(h);
  }
  std::string Live(const std::string& dosPath) const {
    auto files = machine_.LiveFiles();
    auto it = files.find(UpperName(dosPath));
    return it == files.end() ? std::string() : it->second.content;
  }
  // The content of a store's latest deleted copy of `dosPath`, failing when
  // there is none.
  static std::string LatestDeleted(const StoreContents& store, const std::string& dosPath, const char* label) {
    auto copies = DeletedCopies(store, dosPath);
    if (copies.empty()) {
      ADD_FAILURE() << label << ": no deleted copy of " << dosPath;
      return {};
    }
    return copies.front()->content;
  }

  testing::ProtectionMachine machine_;
  uint32_t ring0Baseline_ = 0;
  platform::HeapMark mark_ = 0;
  std::optional<testing::HeapLeakCheck> leaks_;
};

TEST_P(ProtectionTest, WritesOfEveryKindLeaveByteIdenticalCopies) {
  // Files that both stores, one of them, or neither protect.
  const char* files[] = {"C:\\DOCS\\A.DOC", "C:\\DOCS\\B.TXT",      "C:\\DOCS\\C.XLS",
                         "C:\\DOCS\\D.BAK", "C:\\DOCS\\TMP\\E.DOC", "C:\\DOCS\\SUB\\F.DOC"};
  uint32_t seed = 1;
  for (const char* path : files) {
    SCOPED_TRACE(path);
    HANDLE h = Open(path, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteAt(h, 0, Pattern(100, seed++));
    WriteAt(h, 100, Pattern(40000, seed++));  // more than two copy chunks
    WriteAt(h, 50, Pattern(10, seed++));      // over earlier bytes
    SetSize(h, 30000);                        // shortened by a zero-length write
    WriteAt(h, 50000, Pattern(1, seed++));    // past the end: a hole of zeros
    SetSize(h, 60000);                        // lengthened by a zero-length write
    Close(h);
  }
  LetTheWorkerRun();

  // Two opens of one file writing in turn, then a reopen.
  HANDLE first = Open("C:\\DOCS\\A.DOC", OPEN_EXISTING);
  HANDLE second = Open("C:\\DOCS\\A.DOC", OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  WriteAt(first, 3, Pattern(5, seed++));
  WriteAt(second, 1000, Pattern(20000, seed++));
  WriteAt(first, 59990, Pattern(30, seed++));  // extends the file
  Close(first);
  WriteAt(second, 0, Pattern(2, seed++));
  Close(second);

  // A create-type open of an existing file that replaces it, and one of a
  // new file.
  HANDLE h = Open("C:\\DOCS\\B.TXT", CREATE_ALWAYS);
  WriteAt(h, 0, Pattern(500, seed++));
  Close(h);
  h = Open("C:\\DOCS\\G.DOC", OPEN_ALWAYS);
  WriteAt(h, 0, Pattern(17000, seed++));
  Close(h);
  // An empty protected file, and one opened for writing but never written.
  Close(Open("C:\\DOCS\\EMPTY.DOC", CREATE_NEW));
  Close(Open("C:\\DOCS\\TMP\\E.DOC", OPEN_EXISTING));
  LetTheWorkerRun();
  // Writes still pending when the flush comes.
  h = Open("C:\\DOCS\\G.DOC", OPEN_EXISTING);
  WriteAt(h, 16000, Pattern(3000, seed++));
  SetSize(h, 18500);
  Close(h);

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

// Each disposition of an open, on a file that exists with a current store
// copy: the copy follows what the open did to the live file (kept, or
// emptied), with and without a write after it. Opens for reading only are
// not watched, yet one that replaces the file empties it all the same.
TEST_P(ProtectionTest, EveryOpenDispositionOnAnExistingFileLeavesAnEqualCopy) {
  struct Case {
    const char* path;
    DWORD disposition;
    DWORD access;
    bool write;
  } cases[] = {
      {"C:\\DOCS\\OPENEX.DOC", OPEN_EXISTING, kReadWrite, true},
      {"C:\\DOCS\\OPENEX0.DOC", OPEN_EXISTING, kReadWrite, false},
      {"C:\\DOCS\\OPENALW.DOC", OPEN_ALWAYS, kReadWrite, true},
      {"C:\\DOCS\\OPENALW0.DOC", OPEN_ALWAYS, kReadWrite, false},
      {"C:\\DOCS\\CREALW.DOC", CREATE_ALWAYS, kReadWrite, true},
      {"C:\\DOCS\\CREALW0.DOC", CREATE_ALWAYS, kReadWrite, false},
      {"C:\\DOCS\\TRUNCEX.DOC", TRUNCATE_EXISTING, kReadWrite, true},
      {"C:\\DOCS\\TRUNCEX0.DOC", TRUNCATE_EXISTING, kReadWrite, false},
      {"C:\\DOCS\\RDCREALW.DOC", CREATE_ALWAYS, GENERIC_READ, false},
      {"C:\\DOCS\\RDTRUNC.DOC", TRUNCATE_EXISTING, GENERIC_READ, false},
  };
  uint32_t seed = 50;
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(MakeFile(c.path, Pattern(40000, seed++)));
  LetTheWorkerRun();
  for (const Case& c : cases) {
    HANDLE h = CreateFile(c.path, c.access, kShareAll, c.disposition);
    if (h == INVALID_HANDLE_VALUE) {
      // The file system may refuse to empty a file for a reader; then
      // nothing changed.
      EXPECT_EQ(c.access, GENERIC_READ) << c.path << ": " << GetLastError();
      continue;
    }
    if (c.write) WriteAt(h, 100, Pattern(10, seed++));
    Close(h);
  }
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

// An open for reading that creates a protected file: the new file is
// protected like any other.
TEST_P(ProtectionTest, AFileCreatedByAnOpenForReadingGetsACopy) {
  HANDLE h = CreateFile("C:\\DOCS\\RDNEW.DOC", GENERIC_READ, kShareAll, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  Close(h);
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

TEST_P(ProtectionTest, AFileThatExistedBeforeTheAttachIsCopiedWholeOnItsFirstWrite) {
  machine_.DetachAll();
  machine_.Machine().WriteFile("C:\\DOCS\\OLD.DOC", Pattern(50000, 7));
  machine_.Machine().WriteFile("C:\\DOCS\\OLD.XLS", Pattern(300, 8));
  ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
  HANDLE h = Open("C:\\DOCS\\OLD.DOC", OPEN_EXISTING);
  WriteAt(h, 20000, Pattern(10, 9));
  Close(h);
  h = Open("C:\\DOCS\\OLD.XLS", OPEN_EXISTING);  // opened for writing, only resized
  SetSize(h, 100);
  Close(h);
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

TEST_P(ProtectionTest, RenamesMoveCopiesWithTheirFiles) {
  struct Rename {
    const char* from;
    const char* to;
    const char* what;
  } renames[] = {
      {"C:\\DOCS\\R1.DOC", "C:\\DOCS\\R1B.DOC", "within both stores"},
      {"C:\\DOCS\\R2.DOC", "C:\\DOCS\\R2.BAK", "to a name no store protects"},
      {"C:\\DOCS\\R3.BAK", "C:\\DOCS\\R3.DOC", "from a name no store protects"},
      {"C:\\DOCS\\R4.TXT", "C:\\DOCS\\R4.XLS", "from the directory store's protection to the volume store's"},
      {"C:\\DOCS\\R5.XLS", "C:\\DOCS\\R5.TXT", "from the volume store's protection to the directory store's"},
      {"C:\\DOCS\\R6.DOC", "C:\\DOCS\\SUB\\R6.DOC", "into a protected subdirectory"},
      {"C:\\DOCS\\R7.DOC", "C:\\DOCS\\TMP\\R7.DOC", "into a directory that one store excludes"},
      {"C:\\DOCS\\R8.DOC", "C:\\OTHER\\R8.DOC", "out of every protected directory"},
      {"C:\\OTHER\\R9.DOC", "C:\\DOCS\\R9.DOC", "into the protected directory"},
      {"C:\\DOCS\\r10.doc", "C:\\DOCS\\R10.DOC", "that changes only letter case"},
  };
  uint32_t seed = 100;
  for (const Rename& r : renames) {
    ASSERT_NO_FATAL_FAILURE(MakeFile(r.from, Pattern(3000 + seed, seed)));
    ++seed;
  }
  LetTheWorkerRun();
  // Pending work at the moment of the rename: with a work delay it is still
  // recorded, not copied.
  for (const Rename& r : renames) {
    HANDLE h = Open(r.from, OPEN_EXISTING);
    WriteAt(h, 1000, Pattern(100, seed++));
    SetSize(h, 2500);
    Close(h);
  }
  std::map<std::string, std::string> contents;
  for (const Rename& r : renames) contents[r.to] = Live(r.from);
  for (const Rename& r : renames) EXPECT_TRUE(MoveFile(r.from, r.to)) << r.what << ": " << GetLastError();

  // A chain through all kinds of protection back to the first name, and a
  // rename that the file system refuses (the destination exists).
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\X.DOC", Pattern(5000, seed++)));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\X.DOC", "C:\\DOCS\\X.TXT"));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\X.TXT", "C:\\DOCS\\X.XLS"));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\X.XLS", "C:\\DOCS\\X.BAK"));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\X.BAK", "C:\\DOCS\\X.DOC"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\Y.DOC", Pattern(700, seed++)));
  EXPECT_FALSE(MoveFile("C:\\DOCS\\Y.DOC", "C:\\DOCS\\R1B.DOC"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
  for (const Rename& r : renames) EXPECT_EQ(Live(r.to), contents[r.to]) << r.what << ": the live file changed";
  // Copies that left a store's protection are in its deleted area with the
  // file's last content.
  StoreContents directory = ReadStore(DirectoryStore());
  StoreContents volume = ReadStore(VolumeStore());
  struct Left {
    const StoreContents* store;
    const char* label;
    const char* path;
    const char* renamedTo;
  } left[] = {
      {&directory, "directory store", "C:\\DOCS\\R2.DOC", "C:\\DOCS\\R2.BAK"},
      {&volume, "volume store", "C:\\DOCS\\R2.DOC", "C:\\DOCS\\R2.BAK"},
      {&directory, "directory store", "C:\\DOCS\\R4.TXT", "C:\\DOCS\\R4.XLS"},
      {&volume, "volume store", "C:\\DOCS\\R5.XLS", "C:\\DOCS\\R5.TXT"},
      {&directory, "directory store", "C:\\DOCS\\R7.DOC", "C:\\DOCS\\TMP\\R7.DOC"},
      {&directory, "directory store", "C:\\DOCS\\R8.DOC", "C:\\OTHER\\R8.DOC"},
      {&volume, "volume store", "C:\\DOCS\\R8.DOC", "C:\\OTHER\\R8.DOC"},
  };
  for (const Left& l : left) {
    EXPECT_EQ(FirstDifference(contents[l.renamedTo], LatestDeleted(*l.store, l.path, l.label)), "")
        << l.label << ": the deleted copy of " << l.path;
  }
}

TEST_P(ProtectionTest, DeletesLeaveTheLastContentInTheDeletedArea) {
  uint32_t seed = 200;
  // Closed, then deleted.
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D1.DOC", Pattern(20000, seed++)));
  std::string d1 = Live("C:\\DOCS\\D1.DOC");
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\D1.DOC")) << GetLastError();
  // Deleted with writes still pending (with a delay) and an open handle;
  // a write through that handle after the delete reaches no store.
  HANDLE h = Open("C:\\DOCS\\D2.TXT", CREATE_NEW);
  WriteAt(h, 0, Pattern(9000, seed++));
  WriteAt(h, 4000, Pattern(100, seed++));
  std::string d2 = Live("C:\\DOCS\\D2.TXT");
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\D2.TXT")) << GetLastError();
  WriteAt(h, 0, Pattern(50, seed++));
  Close(h);
  // One name deleted twice: the latest copy and the older one both kept.
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D3.DOC", Pattern(1000, seed++)));
  std::string d3First = Live("C:\\DOCS\\D3.DOC");
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\D3.DOC"));
  LetTheWorkerRun();
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D3.DOC", Pattern(1500, seed++)));
  std::string d3Second = Live("C:\\DOCS\\D3.DOC");
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\D3.DOC"));
  // A delete that the file system refuses leaves the copies alone.
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D4.DOC", Pattern(800, seed++)));
  ASSERT_TRUE(SetFileAttributes("C:\\DOCS\\D4.DOC", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFile("C:\\DOCS\\D4.DOC"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Unprotected files leave nothing in any store.
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D5.BAK", Pattern(10, seed++)));
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\D5.BAK"));
  // A wildcard delete is refused with 1 and deletes nothing.
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\D6.DOC", Pattern(10, seed++)));
  EXPECT_FALSE(DeleteFile("C:\\DOCS\\D6.*"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
  StoreContents directory = ReadStore(DirectoryStore());
  StoreContents volume = ReadStore(VolumeStore());
  EXPECT_EQ(FirstDifference(d1, LatestDeleted(directory, "C:\\DOCS\\D1.DOC", "directory store")), "");
  EXPECT_EQ(FirstDifference(d1, LatestDeleted(volume, "C:\\DOCS\\D1.DOC", "volume store")), "");
  EXPECT_EQ(FirstDifference(d2, LatestDeleted(directory, "C:\\DOCS\\D2.TXT", "directory store")), "");
  EXPECT_TRUE(DeletedCopies(volume, "C:\\DOCS\\D2.TXT").empty()) << "the volume store does not protect TXT files";
  for (const StoreContents* store : {&directory, &volume}) {
    auto copies = DeletedCopies(*store, "C:\\DOCS\\D3.DOC");
    ASSERT_EQ(copies.size(), 2u) << "both deletes of D3.DOC kept a copy";
    EXPECT_EQ(FirstDifference(d3Second, copies[0]->content), "") << "the latest deleted copy of D3.DOC";
    EXPECT_EQ(FirstDifference(d3First, copies[1]->content), "") << "the older deleted copy of D3.DOC";
    EXPECT_TRUE(DeletedCopies(*store, "C:\\DOCS\\D4.DOC").empty());
    EXPECT_TRUE(DeletedCopies(*store, "C:\\DOCS\\D5.BAK").empty());
    EXPECT_TRUE(DeletedCopies(*store, "C:\\DOCS\\D6.DOC").empty());
  }
  SetFileAttributes("C:\\DOCS\\D4.DOC", FILE_ATTRIBUTE_NORMAL);
}

// The file system lets a file be renamed while it is open (the host's
// meaning); the open's later writes change the file under its new name, so
// that is the store copy they must reach.
TEST_P(ProtectionTest, WritesThroughAnOpenMadeBeforeARenameReachTheNewNamesCopy) {
  uint32_t seed = 300;
  HANDLE h = Open("C:\\DOCS\\OPEN1.DOC", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteAt(h, 0, Pattern(6000, seed++));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\OPEN1.DOC", "C:\\DOCS\\OPEN2.DOC")) << GetLastError();
  WriteAt(h, 100, Pattern(200, seed++));
  SetSize(h, 5000);
  LetTheWorkerRun();
  WriteAt(h, 4000, Pattern(2000, seed++));
  // A new file under the old name, written while the renamed one is still
  // open: neither may receive the other's bytes.
  HANDLE other = Open("C:\\DOCS\\OPEN1.DOC", CREATE_NEW);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  WriteAt(other, 0, Pattern(3000, seed++));
  WriteAt(h, 0, Pattern(10, seed++));
  Close(other);
  Close(h);
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

// C:\OTHER\ is protected by neither store, .BAK by neither rule: an open
// made under such a name writes into the store copies once a rename gives
// its file a protected name, and stops when a rename takes the name away.
TEST_P(ProtectionTest, OpensFollowTheirFileAcrossTheEdgeOfProtection) {
  uint32_t seed = 500;
  HANDLE h = Open("C:\\OTHER\\EDGE.DOC", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteAt(h, 0, Pattern(9000, seed++));
  EXPECT_TRUE(MoveFile("C:\\OTHER\\EDGE.DOC", "C:\\DOCS\\EDGE.DOC")) << GetLastError();
  WriteAt(h, 8000, Pattern(3000, seed++));
  LetTheWorkerRun();
  WriteAt(h, 10, Pattern(100, seed++));
  // Out of protection and back: the writes in between reach the copy only
  // through the whole-file copy made when the name is protected again.
  EXPECT_TRUE(MoveFile("C:\\DOCS\\EDGE.DOC", "C:\\DOCS\\EDGE.BAK")) << GetLastError();
  WriteAt(h, 2000, Pattern(500, seed++));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\EDGE.BAK", "C:\\DOCS\\EDGE.TXT")) << GetLastError();
  SetSize(h, 7000);
  WriteAt(h, 6990, Pattern(20, seed++));

  // An open of a file deleted under an unprotected name writes to that
  // file, not to one created later under the same name.
  HANDLE gone = Open("C:\\OTHER\\GONE.DOC", CREATE_NEW);
  ASSERT_NE(gone, INVALID_HANDLE_VALUE);
  WriteAt(gone, 0, Pattern(400, seed++));
  EXPECT_TRUE(DeleteFile("C:\\OTHER\\GONE.DOC")) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\OTHER\\GONE.DOC", Pattern(300, seed++)));
  EXPECT_TRUE(MoveFile("C:\\OTHER\\GONE.DOC", "C:\\DOCS\\GONE.DOC")) << GetLastError();
  WriteAt(gone, 0, Pattern(1000, seed++));
  Close(gone);
  Close(h);
  FlushByDetach();
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
}

TEST_P(ProtectionTest, TheShutdownFlushesPendingWorkLikeADetach) {
  uint32_t seed = 400;
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\S1.DOC", Pattern(40000, seed++)));
  HANDLE h = Open("C:\\DOCS\\S2.XLS", CREATE_NEW);
  WriteAt(h, 0, Pattern(33000, seed++));
  SetSize(h, 32868);  // 2 x 16384 + 100
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\S3.TXT", Pattern(100, seed++)));
  EXPECT_TRUE(DeleteFile("C:\\DOCS\\S3.TXT"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\S4.DOC", Pattern(100, seed++)));
  EXPECT_TRUE(MoveFile("C:\\DOCS\\S4.DOC", "C:\\DOCS\\S5.DOC"));
  Close(h);
  // Kernel32_Shutdown: all work flushed, every volume detached.
  machine_.Stop();
  testing::ExpectNoEngineRecordsLeft(*leaks_, mark_, Context() + ", after the shutdown");
  ASSERT_NO_FATAL_FAILURE(machine_.Restart());
  testing::ExpectStoresMatchLiveFiles(machine_, Context());
  EXPECT_EQ(DeletedCopies(ReadStore(DirectoryStore()), "C:\\DOCS\\S3.TXT").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, ProtectionTest, ::testing::Values(0u, 30u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0 ? std::string("AtOnce") : "Delay" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace vaultix
