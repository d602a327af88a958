// Positions past 2 GiB − 1 through the ring-3 API: writes and size changes
// at and across 0x7FFFFFFF / 0x80000000 and near 0xFFFFFFFF, on a machine
// running the driver with a directory store and a volume store attached,
// with no work delay (the store copies change on the writer's thread) and
// with one (the worker copies the recorded ranges, or the detach's flush
// does). After the flush every store copy equals its live file byte for
// byte, and a write that would end beyond the last 32-bit position is
// refused without changing the live file or its copies.
//
// The files are sparse: the live files are host files written at high
// offsets, the directory store's copies are host files written the same
// way, and the volume store keeps only the chunks that were written. Each
// file starts with a store copy equal to it, put into both stores before
// they are attached, so that no whole-file copy of gigabytes of zeros is
// ever needed. The comparison reads both sides in large chunks and also
// checks that the directory store's copies stayed sparse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
using testing::Pattern;
using testing::StoreKind;
using testing::StoreNameOf;

using testing::kReadWrite;
using testing::kShareAll;
constexpr uint32_t kCompareChunk = 16u << 20;
// What a sparse copy may occupy on the host disk: the written bytes, in
// whatever blocks the host file system rounds them to.
constexpr uint64_t kSparseAllowance = 4u << 20;

struct Step {
  enum Kind { Write, SetSize } kind;
  uint32_t position;  // a write's position, or the new size
  uint32_t length;    // a write's byte count
  DWORD refusedWith;  // 0: succeeds
};

struct Case {
  const char* name;
  const char* file;
  std::vector<Step> steps;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a write across 2 GiB - 1", "C:\\DOCS\\ACROSS.DOC", {{Step::Write, 0x7FFFFFF0, 0x20, 0}}},
      {"a write at 2 GiB", "C:\\DOCS\\AT2G.DOC", {{Step::Write, 0x80000000, 100, 0}}},
      {"writes below, across and above 2 GiB",
       "C:\\DOCS\\SPREAD.DOC",
       {{Step::Write, 0x10, 50, 0},
        {Step::Write, 0x7FFFC000, 0x8000, 0},  // two copy chunks, one on each side
        {Step::Write, 0x90000000, 10, 0},
        {Step::Write, 0x7FFFFFFF, 2, 0}}},
      {"a write ending at the last byte a file can hold",
       "C:\\DOCS\\LAST.DOC",
       {{Step::Write, 0xFFFFFF00, 0xFF, 0}, {Step::Write, 0xFFFFFFFE, 1, 0}}},
      {"a size set to 3 GiB, then a write below it",
       "C:\\DOCS\\SIZE3G.DOC",
       {{Step::SetSize, 0xC0000000, 0, 0}, {Step::Write, 0xBFFFFFF0, 16, 0}}},
      {"a size set from above 2 GiB down to below it",
       "C:\\DOCS\\CUT.DOC",
       {{Step::SetSize, 0x80000100, 0, 0}, {Step::Write, 0x40, 8, 0}}},
      {"writes that would end beyond the last position are refused",
       "C:\\DOCS\\BEYOND.DOC",
       {{Step::Write, 0xFFFFFF00, 0x200, ERROR_DISK_FULL},
        {Step::Write, 0xFFFFFFFF, 1, ERROR_DISK_FULL},
        {Step::Write, 0x80000000, 0x80000000, ERROR_DISK_FULL},
        {Step::Write, 0x100, 4, 0}}},
  };
  return cases;
}

constexpr uint32_t kInitialSize = 3000;

// One side of a comparison: the size, the bytes at a position, and for a
// host file the extents that hold data (everything else reads as zeros).
struct Image {
  uint64_t size = 0;
  bool extentsKnown = false;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // [from, to) with data
  std::function<void(uint64_t position, uint32_t length, char* out)> read;

  bool HasDataIn(uint64_t from, uint64_t to) const {
    if (!extentsKnown) return true;
    for (const auto& [a, b] : extents) {
      if (a < to && b > from) return true;
    }
    return false;
  }
};

// A host file read through its data extents (SEEK_DATA / SEEK_HOLE): holes
// are filled with zeros without reading them.
Image HostImage(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDONLY);
  Image image;
  struct stat st {};
  if (*fd < 0 || fstat(*fd, &st) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return image;
  }
  image.size = static_cast<uint64_t>(st.st_size);
  int f = *fd;
  for (off_t at = 0; static_cast<uint64_t>(at) < image.size;) {
    off_t data = lseek(f, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(f, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(image.size);
    image.extents.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole)});
    at = hole;
  }
  image.extentsKnown = true;
  const auto* extents = &image.extents;
  image.read = [f, extents](uint64_t position, uint32_t length, char* out) {
    std::memset(out, 0, length);
    uint64_t end = position + length;
    for (const auto& [a, b] : *extents) {
      uint64_t from = std::max(a, position), to = std::min(b, end);
      for (uint64_t at = from; at < to;) {
        ssize_t n = pread(f, out + (at - position), to - at, static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<uint64_t>(n);
      }
    }
  };
  return image;
}

// Byte-for-byte comparison of two images, chunk by chunk; chunks that both
// sides know to be holes are equal without reading. "" when equal, else
// where they first differ.
std::string Difference(const Image& live, const Image& copy) {
  if (live.size != copy.size) {
    return "sizes differ: live " + std::to_string(live.size) + ", store copy " + std::to_string(copy.size);
  }
  std::vector<char> a(kCompareChunk), b(kCompareChunk);
  for (uint64_t at = 0; at < live.size; at += kCompareChunk) {
    auto n = static_cast<uint32_t>(std::min<uint64_t>(kCompareChunk, live.size - at));
    if (!live.HasDataIn(at, at + n) && !copy.HasDataIn(at, at + n)) continue;
    live.read(at, n, a.data());
    copy.read(at, n, b.data());
    if (std::memcmp(a.data(), b.data(), n) != 0) {
      uint32_t i = 0;
      while (a[i] == b[i]) ++i;
      char text[120];
      std::snprintf(text, sizeof text, "first difference at 0x%llx: live 0x%02x, store copy 0x%02x",
                    static_cast<unsigned long long>(at + i), a[i] & 0xFF, b[i] & 0xFF);
      return text;
    }
  }
  return "";
}

class LargeOffsetTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(GetParam()));
    // Each file and its two store copies start equal.
    std::map<std::string, std::vector<uint8_t>> copies;
    uint32_t seed = 1;
    for (const Case& c : Cases()) {
      std::string bytes = Pattern(kInitialSize, seed++);
      ASSERT_NO_FATAL_FAILURE(machine_.Machine().WriteFile(c.file, bytes));
      copies[StoreNameOf(c.file)] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    for (const StoreKind* kind : BothStores()) ASSERT_NO_FATAL_FAILURE(testing::WriteStoreEntries(*kind, copies));
    ring0Baseline_ = ifs::LiveRing0Handles();
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
    mark_ = platform::HeapMarkNow();
    leaks_.emplace();
  }

  std::string Context() const { return "work delay " + std::to_string(GetParam()) + " ms"; }

  // The store copy of `dosPath` read through the store's provider, with the
  // store detached; `open` is filled with what must be closed afterwards.
  struct OpenCopy {
    const StorageProvider* p = nullptr;
    uint32_t volume = 0, file = 0;
    ~OpenCopy() {
      platform::Ring0Scope ring0;
      if (file != 0) p->closeFile(file);
      if (volume != 0) p->closeVolume(volume);
    }
  };
  static Image StoreImage(const StoreKind& kind, const std::string& dosPath, OpenCopy* open) {
    Image image;
    open->p = testing::ProviderTable(kind);
    if (open->p == nullptr) return image;
    platform::Ring0Scope ring0;
    EXPECT_W32(open->p->openVolume(kind.path, 0, &open->volume), 0) << kind.label;
    uint32_t taken = 0;
    std::string name = StoreNameOf(dosPath);
    EXPECT_W32(open->p->openFile(open->volume, name.c_str(), 0x40, 0x01, 0, &open->file, &taken), 0)
        << kind.label << " " << name;
    EntryInfo info{};
    EXPECT_W32(open->p->queryOpenEntry(open->file, &info), 0) << kind.label << " " << name;
    image.size = info.size;
    const StorageProvider* p = open->p;
    uint32_t file = open->file;
    image.read = [p, file, label = kind.label](uint64_t position, uint32_t length, char* out) {
      platform::Ring0Scope ring0;
      uint32_t got = 0;
      EXPECT_W32(p->seek(file, static_cast<uint32_t>(position), 0), 0) << label;
      EXPECT_W32(p->read(file, out, length, &got), 0) << label;
      std::memset(out + got, 0, length - got);
    };
    return image;
  }

  testing::ProtectionMachine machine_;
  uint32_t ring0Baseline_ = 0;
  platform::HeapMark mark_ = 0;
  std::optional<testing::HeapLeakCheck> leaks_;
};

TEST_P(LargeOffsetTest, StoreCopiesFollowWritesAndSizesAtEveryPosition) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateFile(c.file, kReadWrite, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    uint32_t seed = 100;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(::testing::Message() << (step.kind == Step::Write ? "write at 0x" : "size 0x") << std::hex
                                        << step.position << " of 0x" << step.length << " bytes");
      // With the high word given, positions from 2 GiB on are not taken as
      // negative distances.
      LONG high = 0;
      ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(step.position), &high, FILE_BEGIN), step.position);
      if (step.kind == Step::SetSize) {
        EXPECT_TRUE(SetEndOfFile(h)) << GetLastError();
        continue;
      }
      // A refused write of more than the buffer holds never reads it: the
      // refusal comes before any byte is moved.
      std::string bytes = Pattern(std::min<uint32_t>(step.length, 0x10000), seed++);
      DWORD written = 7;
      BOOL ok = WriteFile(h, bytes.data(), step.length, &written);
      if (step.refusedWith == 0) {
        EXPECT_TRUE(ok) << GetLastError();
        EXPECT_EQ(written, step.length);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), step.refusedWith);
        EXPECT_EQ(written, 0u);
      }
    }
    EXPECT_TRUE(CloseHandle(h)) << GetLastError();
  }
  if (GetParam() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(4 * GetParam() + 20));
  machine_.DetachAll();
  testing::ExpectNoEngineRecordsLeft(*leaks_, mark_, Context());
  EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline_) << "ring-0 file handles left open after the detach";

  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    int liveFd = -1;
    Image live = HostImage(machine_.Host(c.file), &liveFd);
    uint64_t expectedSize = kInitialSize;
    for (const Step& step : c.steps) {
      if (step.refusedWith != 0) continue;
      if (step.kind == Step::SetSize) {
        expectedSize = step.position;
      } else {
        expectedSize = std::max<uint64_t>(expectedSize, uint64_t{step.position} + step.length);
      }
    }
    EXPECT_EQ(live.size, expectedSize) << "the live file";
    // The directory store's copy is a host file: compared through its
    // extents, and it must not have been filled up with the holes' zeros.
    {
      SCOPED_TRACE(testing::DirectoryStore().label);
      std::string hostCopy = machine_.Host("C:\\VAULT\\" + StoreNameOf(c.file));
      int copyFd = -1;
      Image copy = HostImage(hostCopy, &copyFd);
      EXPECT_EQ(Difference(live, copy), "") << Context();
      struct stat st {};
      if (copyFd >= 0 && fstat(copyFd, &st) == 0) {
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kSparseAllowance) << "the copy is not sparse";
      }
      if (copyFd >= 0) close(copyFd);
    }
    // The volume store's copy is read through its provider, every byte.
    {
      SCOPED_TRACE(testing::VolumeStore().label);
      OpenCopy open;
      Image copy = StoreImage(testing::VolumeStore(), c.file, &open);
      if (copy.read) {
        EXPECT_EQ(Difference(live, copy), "") << Context();
      }
    }
    if (liveFd >= 0) close(liveFd);
  }
}

INSTANTIATE_TEST_SUITE_P(WorkDelay, LargeOffsetTest, ::testing::Values(0u, 20u),
                         [](const auto& info) { return "delay" + std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace vaultix
