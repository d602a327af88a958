// Several threads using one volume store at once, some holding the
// processor as the engine's threads do (ring-3 callers, hook threads, the
// worker), some not: every entry comes out as its thread wrote it, and no
// thread waits for another forever.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/processor.h"
#include "tests/providers/vol_store_fixture.h"

namespace vaultix::volstore::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 16;

std::string ContentOf(int thread, int round) {
  std::string s(3000 + thread * 997 + round * 13, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + (i + thread * 7 + round) % 26);
  return s;
}

std::string NameOf(const char* kind, int thread, int round) {
  return "T" + std::to_string(thread) + "\\" + kind + std::to_string(round) + ".DAT";
}

class VolStoreThreadsTest : public VolStoreTest {
 protected:
  // One thread's work: create, write in pieces, read back, rename, and every
  // other round delete; a find over its own directory at the end of each.
  void Work(uint32_t v, int thread) {
    std::optional<platform::Ring0Scope> ring0;
    if (thread % 2 == 0) ring0.emplace();  // holds the processor between calls, as ring-0 code does
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = NameOf("F", thread, round), renamed = NameOf("G", thread, round);
      const std::string content = ContentOf(thread, round);
      uint32_t file = 0, taken = 0, count = 0;
      ASSERT_W32(p.openFile(v, name.c_str(), kReadWrite, ifs::ACTION_CREATENEW, 0, &file, &taken), 0);
      for (size_t at = 0; at < content.size(); at += 1000) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, content.size() - at));
        ASSERT_W32(p.write(file, content.data() + at, n, &count), 0);
      }
      ASSERT_W32(p.seek(file, 0, 0), 0);
      std::string back(content.size() + 10, '\0');
      ASSERT_W32(p.read(file, back.data(), static_cast<uint32_t>(back.size()), &count), 0);
      back.resize(count);
      EXPECT_TRUE(back == content) << name;
      ASSERT_W32(p.closeFile(file), 0);
      ASSERT_W32(p.rename(v, name.c_str(), renamed.c_str()), 0);
      if (round % 2 == 1) {
        ASSERT_W32(p.deleteEntry(v, renamed.c_str()), 0);
      }
      const std::string pattern = "T" + std::to_string(thread) + "\\*.*";
      EXPECT_EQ(Names(v, pattern.c_str()).size(), static_cast<size_t>(round / 2 + 1)) << pattern;
    }
  }
};

TEST_F(VolStoreThreadsTest, ThreadsWorkingOnOneStoreKeepEveryEntryIntact) {
  uint32_t v = OpenVolume();
  std::atomic<int> working{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Work(v, t);
      --working;
    });
  }
  // A watcher holding the processor reads the figures and walks the whole
  // store while the others change it.
  std::thread watcher([&] {
    platform::Ring0Scope ring0;
    while (working.load() > 0) {
      VolumeInfo info{};
      info.size = VOLUME_INFO_SIZE;
      EXPECT_W32(p.volumeInformation(v, &info), 0);
      Names(v, "*.*");
    }
  });
  for (std::thread& t : threads) t.join();
  watcher.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string renamed = NameOf("G", t, round);
      const std::string where = round % 2 == 1 ? "DELETED\\" + renamed : renamed;
      EXPECT_TRUE(Get(v, where.c_str()) == ContentOf(t, round)) << where;
    }
  }
  EXPECT_EQ(Names(v, "*").size(), static_cast<size_t>(kThreads * kRounds));
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(VolStoreThreadsTest, ThreadsOnSeveralStoresAndVolumeHandlesDoNotMeet) {
  // Two containers, each opened twice: threads of one never wait for the
  // other's container, and a handle closed under a thread's feet is refused
  // cleanly, never used after its close.
  uint32_t a1 = OpenVolume("C:\\A.VXV"), a2 = OpenVolume("C:\\a.vxv"), b = OpenVolume("C:\\B.VXV");
  ASSERT_W32(Put(a1, "SHARED.DAT", "shared"), 0);
  uint32_t file = 0, taken = 0;
  ASSERT_W32(p.openFile(a2, "SHARED.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    platform::Ring0Scope ring0;
    char buffer[8];
    for (;;) {
      bool after = closed.load();
      uint32_t count = 0;
      uint32_t e = p.seek(file, 0, 0);
      if (e == 0) e = p.read(file, buffer, sizeof buffer, &count);
      if (e == ERROR_INVALID_HANDLE) break;
      EXPECT_W32(e, 0);
      EXPECT_EQ(std::string(buffer, count), "shared");
      if (after) {
        ADD_FAILURE() << "the handle outlived its volume";
        break;
      }
    }
  });
  std::thread writerB([&] {
    for (int i = 0; i < 20; ++i) EXPECT_W32(Put(b, ("B" + std::to_string(i)).c_str(), "b"), 0);
  });
  std::thread writerA([&] {
    platform::Ring0Scope ring0;
    for (int i = 0; i < 20; ++i) EXPECT_W32(Put(a1, ("A" + std::to_string(i)).c_str(), "a"), 0);
  });
  writerA.join();
  writerB.join();
  ASSERT_W32(CloseVolume(a2), 0);
  closed = true;
  reader.join();
  EXPECT_EQ(Names(a1, "A*").size(), 20u);
  EXPECT_EQ(Names(b, "B*").size(), 20u);
  EXPECT_EQ(Get(a1, "SHARED.DAT"), "shared");
}

}  // namespace
}  // namespace vaultix::volstore::testing
