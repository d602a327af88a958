// Finding and restoring store copies end to end: a machine running the
// driver with a directory store and a volume store attached, files written
// and deleted by programs through the ring-3 API, then CONTROL_QUERY_PATH
// asks which stores hold copies of a path and CONTROL_COPY_FILE copies one
// of them out, through the provider, without the hook capturing the copy's writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "engine/volumes/volume.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/processor.h"
#include "platform/win32/win32_api.h"
#include "tests/support/hook_shim.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::DirectoryStore;
using testing::Pattern;
using testing::ReadStore;
using testing::StoreContents;
using testing::UpperName;
using testing::VolumeStore;

constexpr uint32_t kHeader = 8;
constexpr uint32_t kEntry = 0x128;

struct Copy {
  uint32_t volume;
  EntryInfo info;
};

struct Answer {
  uint32_t result = 0;
  uint32_t needed = 0;
  std::vector<Copy> copies;
};

class FindRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(0));
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
    ASSERT_NO_FATAL_FAILURE(ListVolumes());
  }

  // The handles of the attached volumes in list order (CONTROL_LIST_VOLUMES).
  void ListVolumes() {
    std::vector<VolumeRecord> volumes;
    ASSERT_W32(machine_.driver().List(&volumes), 0);
    ASSERT_EQ(volumes.size(), 2u);
    for (uint32_t i = 0; i < volumes.size(); ++i) {
      const VolumeRecord& r = volumes[i];
      (r.type == 1 ? directory_ : volumeStore_) = r.handle;
      ASSERT_EQ(r.type, i + 1) << "the directory store was attached first";
    }
  }

  // CONTROL_QUERY_PATH for `path` with a buffer of `size` bytes whose capacity says so.
  Answer Query(const std::string& path, uint32_t size = kHeader + 8 * kEntry) {
    FlatBuffer text(static_cast<uint32_t>(path.size() + 1));
    std::memcpy(text.data(), path.c_str(), path.size() + 1);
    FlatBuffer in(4);
    uint32_t address = text.address();
    std::memcpy(in.data(), &address, 4);
    FlatBuffer out(size);
    std::memcpy(out.data(), &size, 4);
    Answer a;
    a.result = machine_.Control(CONTROL_QUERY_PATH, in.address(), 4, out.address(), size);
    auto* bytes = static_cast<const uint8_t*>(out.data());
    uint32_t count = 0;
    std::memcpy(&a.needed, bytes, 4);
    std::memcpy(&count, bytes + 4, 4);
    for (uint32_t i = 0; i < count && kHeader + (i + 1) * kEntry <= size; ++i) {
      Copy c;
      std::memcpy(&c.volume, bytes + kHeader + i * kEntry, 4);
      std::memcpy(&c.info, bytes + kHeader + i * kEntry + 4, sizeof c.info);
      a.copies.push_back(c);
    }
    return a;
  }

  // CONTROL_COPY_FILE: copies `entry` of volume `volume` to `destination`.
  uint32_t Restore(uint32_t volume, const std::string& entry, const std::string& destination) {
    return machine_.driver().CopyOut(volume, entry, destination);
  }

  // A program writes the whole file.
  static void MakeFile(const std::string& path, const std::string& content) {
    HANDLE h =
        CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written)) << GetLastError();
    EXPECT_EQ(written, content.size());
    EXPECT_TRUE(CloseHandle(h));
  }
  std::string HostContent(const std::string& dosPath) {
    std::ifstream in(machine_.Host(dosPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool HostExists(const std::string& dosPath) { return testing::fs::exists(machine_.Host(dosPath)); }

  // C:\DOCS\A.DOC written, deleted, written again: each store (both
  // protect DOC) holds a live and a deleted copy; C:\DOCS\B.TXT only in the
  // directory store.
  void MakeHistory() {
    ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\A.DOC", older_));
    ASSERT_TRUE(DeleteFile("C:\\DOCS\\A.DOC")) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\A.DOC", newer_));
    ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\B.TXT", text_));
  }

  testing::ProtectionMachine machine_;
  uint32_t directory_ = 0;
  uint32_t volumeStore_ = 0;
  const std::string older_ = Pattern(2 * 0x4000 + 77, 1);  // longer than newer_
  const std::string newer_ = Pattern(5000, 2);
  const std::string text_ = Pattern(0x4000, 3);
};

TEST_F(FindRestoreTest, QueryAnswersLiveBeforeDeletedPerStoreInListOrder) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  Answer a = Query("C:\\DOCS\\A.DOC");
  ASSERT_W32(a.result, 0);
  EXPECT_EQ(a.needed, kHeader + 4 * kEntry);
  ASSERT_EQ(a.copies.size(), 4u);
  struct Expected {
    uint32_t volume;
    bool deleted;
    size_t size;
  } expected[] = {
      {directory_, false, newer_.size()},
      {directory_, true, older_.size()},
      {volumeStore_, false, newer_.size()},
      {volumeStore_, true, older_.size()},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.copies[i].volume, expected[i].volume);
    EXPECT_EQ(a.copies[i].info.size, expected[i].size);
    EXPECT_EQ(a.copies[i].info.attributes & 0x80u, 0u) << "a copy carries the update marker";
  }

  Answer text = Query("c:\\docs\\b.txt");
  ASSERT_W32(text.result, 0);
  ASSERT_EQ(text.copies.size(), 1u);
  EXPECT_EQ(text.copies[0].volume, directory_);
  EXPECT_EQ(text.copies[0].info.size, text_.size());

  EXPECT_W32(Query("C:\\DOCS\\NEVER.DOC").result, ERROR_FILE_NOT_FOUND);
  EXPECT_W32(Query("C:\\DOCS\\NEVER.DOC").needed, kHeader);
}

TEST_F(FindRestoreTest, AShortBufferAnswersOverflowWithTheNeededSize) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  for (uint32_t fits : {0u, 1u, 3u}) {
    SCOPED_TRACE(fits);
    Answer a = Query("C:\\DOCS\\A.DOC", kHeader + fits * kEntry);
    EXPECT_W32(a.result, ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, kHeader + 4 * kEntry);
    EXPECT_EQ(a.copies.size(), fits);
  }
}

TEST_F(FindRestoreTest, RestoreGivesBackLiveAndDeletedCopiesByteForByte) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  // A deleted copy to a new file, then a shorter live copy over it:
  // replaced, not written into.
  ASSERT_W32(Restore(directory_, "DELETED\\C\\DOCS\\A.DOC", "C:\\OTHER\\A.DOC"), 0);
  EXPECT_EQ(HostContent("C:\\OTHER\\A.DOC"), older_);
  ASSERT_W32(Restore(volumeStore_, "C\\DOCS\\A.DOC", "C:\\OTHER\\A.DOC"), 0);
  EXPECT_EQ(HostContent("C:\\OTHER\\A.DOC"), newer_);
  ASSERT_W32(Restore(volumeStore_, "DELETED\\C\\DOCS\\A.DOC", "C:\\OTHER\\OLD.DOC"), 0);
  EXPECT_EQ(HostContent("C:\\OTHER\\OLD.DOC"), older_);
  ASSERT_W32(Restore(directory_, "C\\DOCS\\B.TXT", "C:\\OTHER\\B.TXT"), 0);
  EXPECT_EQ(HostContent("C:\\OTHER\\B.TXT"), text_);

  EXPECT_W32(Restore(volumeStore_, "C\\DOCS\\B.TXT", "C:\\OTHER\\NONE.TXT"), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(Restore(directory_, "C\\DOCS\\A.DOC", "C:\\NODIR\\A.DOC"), ERROR_PATH_NOT_FOUND | 0x8000);
  EXPECT_W32(Restore(0x1234, "C\\DOCS\\A.DOC", "C:\\OTHER\\NONE.TXT"), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(HostExists("C:\\OTHER\\NONE.TXT"));
}

TEST_F(FindRestoreTest, EntryNamesThatLeaveTheStoreAreRefusedByBothProviders) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  const char* names[] = {"..\\DOCS\\A.DOC", "C\\..\\..\\DOCS\\A.DOC", "\\C\\DOCS\\A.DOC", "C:\\DOCS\\A.DOC",
                         "C\\DOCS\\.."};
  for (uint32_t volume : {directory_, volumeStore_}) {
    for (const char* name : names) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(volume == directory_ ? "directory store" : "volume store");
      EXPECT_W32(Restore(volume, name, "C:\\OTHER\\ESCAPE.DOC"), ERROR_PATH_NOT_FOUND);
      EXPECT_FALSE(HostExists("C:\\OTHER\\ESCAPE.DOC"));
    }
  }
}

TEST_F(FindRestoreTest, TheRestoresOwnWritesAreNotCaptured) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  // Two protected destinations: a new file, and one whose store copies
  // hold other bytes.
  const std::string kept = Pattern(300, 4);
  ASSERT_NO_FATAL_FAILURE(MakeFile("C:\\DOCS\\KEPT.DOC", kept));
  ASSERT_W32(Restore(directory_, "DELETED\\C\\DOCS\\A.DOC", "C:\\DOCS\\RESTORED.DOC"), 0);
  ASSERT_W32(Restore(volumeStore_, "DELETED\\C\\DOCS\\A.DOC", "C:\\DOCS\\KEPT.DOC"), 0);
  EXPECT_EQ(HostContent("C:\\DOCS\\RESTORED.DOC"), older_);
  EXPECT_EQ(HostContent("C:\\DOCS\\KEPT.DOC"), older_);
  machine_.DetachAll();  // flushes whatever work there might be
  for (const testing::StoreKind* kind : testing::BothStores()) {
    SCOPED_TRACE(kind->label);
    StoreContents store = ReadStore(*kind);
    EXPECT_EQ(store.count("C\\DOCS\\RESTORED.DOC"), 0u) << "the restore created a store copy through the hook";
    auto it = store.find("C\\DOCS\\KEPT.DOC");
    ASSERT_NE(it, store.end());
    EXPECT_EQ(it->second.content, kept) << "the restore changed a store copy through the hook";
    EXPECT_EQ(store.count("DELETED\\C\\DOCS\\KEPT.DOC"), 0u);
  }
}

// A hook at the top of the chain that holds the threads marked as blockers
// in the first request they make from inside the driver: the driver's own
// open of the live file it copies, while the thread holds a slot.
struct SlotHolders {
  static inline testing::HookShim shim;
  static inline thread_local bool blocker = false;
  static inline thread_local int depth = 0;
  static inline std::atomic<int> held{0};
  static inline std::atomic<bool> release{false};

  static void Install() { shim.Install(Hook); }
  static bool IsLiveFile(const ifs::ioreq* ir) {
    if (ir->ir_ppath == nullptr) return false;
    std::string text;
    for (const ifs::PathElement* e = ifs::FirstElement(ir->ir_ppath); !ifs::IsEnd(e); e = ifs::NextElement(e)) {
      text += "\\" + ifs::ElementToUtf8(e);
    }
    return UpperName(text).rfind("\\DOCS\\BLOCK", 0) == 0;
  }
  static uint32_t Hook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
    if (blocker && depth > 0 && IsLiveFile(ir)) {
      ++held;
      {
        platform::ProcessorReleased released;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --held;
    }
    ++depth;
    uint32_t r = shim.PassOn(fsd, function, drive, resourceFlags, codePage, ir);
    --depth;
    return r;
  }
};

TEST_F(FindRestoreTest, RestoreWithAllThirtyTwoSlotsHeldAnswersAccessDenied) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  // 32 files that the directory store protects and holds no copy of: an
  // open for writing copies each into the store on the opener's thread.
  for (int i = 0; i < 32; ++i) {
    machine_.Machine().WriteFile("C:\\DOCS\\BLOCK" + std::to_string(i) + ".TXT", "live " + std::to_string(i));
  }
  SlotHolders::held = 0;
  SlotHolders::release = false;
  SlotHolders::Install();
  std::vector<std::thread> openers;
  for (int i = 0; i < 32; ++i) {
    openers.emplace_back([i] {
      SlotHolders::blocker = true;
      std::string path = "C:\\DOCS\\BLOCK" + std::to_string(i) + ".TXT";
      HANDLE h =
          CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    });
  }
  // Waiting for a state, with a bound so that a fault cannot hang the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SlotHolders::held.load() < 32 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(SlotHolders::held.load(), 32) << "the openers did not all get inside the driver";
  if (SlotHolders::held.load() == 32) {
    EXPECT_W32(Restore(directory_, "C\\DOCS\\A.DOC", "C:\\OTHER\\SLOT.DOC"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(HostExists("C:\\OTHER\\SLOT.DOC")) << "the destination was opened without a slot";
  }
  SlotHolders::release = true;
  for (std::thread& t : openers) t.join();
  // With the slots given back the same request succeeds.
  ASSERT_W32(Restore(directory_, "C\\DOCS\\A.DOC", "C:\\OTHER\\SLOT.DOC"), 0);
  EXPECT_EQ(HostContent("C:\\OTHER\\SLOT.DOC"), newer_);
  machine_.DetachAll();
  StoreContents store = ReadStore(DirectoryStore());
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(store.count("C\\DOCS\\BLOCK" + std::to_string(i) + ".TXT"), 1u) << "opener " << i << " was not tracked";
  }
}

}  // namespace
}  // namespace vaultix
