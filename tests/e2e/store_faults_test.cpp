// A store that cannot take writes, through the real daemon and mount: the
// store lies on a small tmpfs of its own, which first fills up, then is
// covered by a read-only view of itself (a read-only bind mount: files the
// store opens from then on cannot be written), then has the store moved
// away. While the store refuses, every
// program's write still succeeds on its live file, and a store copy never
// claims to be whole while it is not: a copy without the update marker
// equals its live file byte for byte, and a marked copy holds only bytes
// that its live file holds or held (or zeros of a size change not yet
// filled in). Once room, write access or the folder is back, every copy
// catches up on its own, without a remount, and `vaultix verify` exits 0.
//
// Mounting a tmpfs needs root; the test is skipped, saying why, without it
// or without a usable /dev/fuse.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr uint32_t kDelayMs = 200;
constexpr uint32_t kMarker = 0x80;
constexpr size_t kMiB = 1024 * 1024;
// How long a copy may take to catch up once the store takes writes again:
// the retry pause grows while the store refuses, so allow several of its
// longest pauses.
constexpr auto kCatchUp = std::chrono::seconds(90);

struct StoreCopy {
  bool present = false;
  uint32_t attributes = 0;
  std::string bytes;
};

class StoreFaultsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    if (geteuid() != 0) GTEST_SKIP() << "mounting the store's small tmpfs needs root";
    ASSERT_TRUE(m_.Create());
    m_.PutStoreIn("small");
    small_ = m_.StoreFolder();
    if (mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    tmpfsMounted_ = true;
    MountResult mounted = m_.Mount(GetParam(), kDelayMs);
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  }

  void TearDown() override {
    m_.Unmount();
    if (readOnlyView_) umount2(small_.c_str(), MNT_DETACH);
    if (tmpfsMounted_) umount2(small_.c_str(), MNT_DETACH);
    m_.Destroy();
  }

  void Remount(const char* options) {
    ASSERT_EQ(mount(nullptr, small_.c_str(), nullptr, MS_REMOUNT, options), 0) << options << ": " << strerror(errno);
  }

  // Lays a read-only view of the store's file system over itself, or takes
  // it away again. Files the daemon holds open stay writable (as on a disk
  // remounted read-only under a running program, they were opened before);
  // everything it opens or creates afterwards is refused with EROFS.
  void ReadOnlyView(bool on) {
    if (on) {
      ASSERT_EQ(mount(small_.c_str(), small_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
      readOnlyView_ = true;
      ASSERT_EQ(mount(nullptr, small_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << strerror(errno);
    } else {
      ASSERT_EQ(umount2(small_.c_str(), 0), 0) << strerror(errno);
      readOnlyView_ = false;
    }
  }

  // Writes `bytes` to `relative` through the mount with a real program
  // (dd), remembering what the file held before. The writer must succeed:
  // a store that refuses is never the program's problem.
  void WriteThroughMount(const std::string& relative, const std::string& bytes, size_t at = 0, bool cut = true) {
    const std::string live = m_.Live(relative);
    if (fs::exists(live)) held_[relative].push_back(ReadHostFile(live));
    std::string src = m_.Src(std::to_string(++sources_));
    WriteHostFile(src, bytes);
    Ran r = m_.Sh("dd if=" + Quote(src) + " of=" + Quote(relative) + " bs=65536 seek=" + std::to_string(at) +
                  " oflag=seek_bytes" + (cut ? "" : " conv=notrunc") + " status=none");
    ASSERT_EQ(r.exit, 0) << relative << ": the writer failed: " << r.Text();
    held_[relative].push_back(ReadHostFile(live));
  }

  // The live store copy of `relative`: its attributes from `vaultix where`,
  // its bytes from `vaultix restore`.
  StoreCopy CopyOf(const std::string& relative) {
    StoreCopy copy;
    Ran where = m_.Vaultix("--json where " + Quote(Dos(relative)));
    Json answer = where.json();
    if (answer.is_object() && answer.contains("copies")) {
      for (const Json& c : answer["copies"]) {
        if (c.value("deleted", true)) continue;
        copy.present = true;
        copy.attributes = c.value("attributes", 0u);
      }
    }
    if (!copy.present) return copy;
    std::string to = m_.Folder() + "/out/copy";
    Ran r = m_.Vaultix("restore " + Quote(Dos(relative)) + " --to " + Quote(to) + " --overwrite --even-if-behind");
    if (r.exit == 0) copy.bytes = ReadHostFile(to);
    fs::remove(to);
    return copy;
  }

  // What must hold at every moment: an unmarked copy equals its live file;
  // a marked copy holds at each offset a byte of the live file, of one of
  // the file's earlier contents, or a zero. Answers the violations.
  std::string CheckNeverFaked() {
    std::string problems;
    for (const auto& [relative, versions] : held_) {
      const std::string live = ReadHostFile(m_.Live(relative));
      StoreCopy copy = CopyOf(relative);
      if (!copy.present) continue;  // no copy claims anything; the status reports the item
      if ((copy.attributes & kMarker) == 0) {
        if (copy.bytes != live) problems += relative + ": an unmarked copy differs from its live file\n";
        continue;
      }
      // A plain restore does not hand out a copy that is behind as if whole.
      Ran plain = m_.Vaultix("restore " + Quote(Dos(relative)) + " --to " + Quote(m_.Folder() + "/out/plain"));
      if (plain.exit != 3 || plain.err.find("behind") == std::string::npos) {
        problems += relative + ": restoring a copy that is behind did not say so: " + plain.Text() + "\n";
      }
      for (size_t i = 0; i < copy.bytes.size(); ++i) {
        char b = copy.bytes[i];
        bool held = b == 0 || (i < live.size() && live[i] == b);
        for (size_t v = 0; !held && v < versions.size(); ++v) held = i < versions[v].size() && versions[v][i] == b;
        if (!held) {
          problems +=
              relative + ": a marked copy holds at offset " + std::to_string(i) + " a byte its live file never held\n";
          break;
        }
      }
    }
    return problems;
  }

  // Copies of every written file that differ from their live files; "" when
  // all are equal and unmarked.
  std::string Behind() {
    std::string behind;
    for (const auto& [relative, versions] : held_) {
      StoreCopy copy = CopyOf(relative);
      if (!copy.present || (copy.attributes & kMarker) != 0 || copy.bytes != ReadHostFile(m_.Live(relative))) {
        behind +=
            relative + (copy.present ? (copy.attributes & kMarker ? " (marked)" : " (differs)") : " (absent)") + "\n";
      }
    }
    return behind;
  }

  // Waits until every copy has caught up, then expects verify to pass.
  void ExpectCatchUp(const std::string& phase) {
    auto deadline = std::chrono::steady_clock::now() + kCatchUp;
    std::string behind;
    while (!(behind = Behind()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(behind, "") << phase << ": these copies did not catch up";
    EXPECT_EQ(m_.WaitIdle(), "") << phase;
    Ran verify = m_.Verify();
    EXPECT_EQ(verify.exit, 0) << phase << ": " << verify.Text();
    EXPECT_EQ(m_.CompareAllWithStore(), "") << phase;
  }

  // While the store refuses: nothing faked, and a copy that is behind is
  // reported: `vaultix status` counts it and the daemon's log names it.
  // With `mustRefuse`, the store must really have refused something.
  void ExpectHonestWhileRefused(const std::string& phase, bool mustRefuse = false) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kDelayMs));
    EXPECT_EQ(CheckNeverFaked(), "") << phase;
    std::string behind = Behind();
    if (mustRefuse) {
      EXPECT_NE(behind, "") << phase << ": the store took every copy, so nothing was tested";
    }
    if (behind.empty()) return;
    Json status = m_.Status();
    EXPECT_GT(status.value("copiesBehind", 0u), 0u) << phase << ": copies are behind, status says none:\n"
                                                    << behind << status.dump();
    std::string log = ReadHostFile(m_.Machine() + "/vaultixd.log");
    EXPECT_NE(log.find("store copy behind"), std::string::npos) << phase << ": the log names no copy behind";
  }

  MountedMachine m_;
  std::string small_;
  bool tmpfsMounted_ = false;
  bool readOnlyView_ = false;
  std::map<std::string, std::vector<std::string>> held_;  // every content each file has had
  int sources_ = 0;
};

TEST_P(StoreFaultsTest, CopiesAreNeverFakedAndCatchUpOnceTheStoreTakesWritesAgain) {
  // 1. Full: four 1 MiB files into a 2 MiB store.
  for (int i = 0; i < 4; ++i) WriteThroughMount("f" + std::to_string(i) + ".txt", Pattern(kMiB, i + 1));
  ExpectHonestWhileRefused("store full", true);
  Remount("size=64m");
  ExpectCatchUp("room freed");

  // 2. Read-only: in-place overwrites, an append, a shortening, a new file.
  ReadOnlyView(true);
  WriteThroughMount("f0.txt", Pattern(65536, 11), 100000, false);
  WriteThroughMount("f1.txt", Pattern(10000, 12), kMiB, false);
  WriteThroughMount("f2.txt", Pattern(500000, 13));
  WriteThroughMount("new.doc", Pattern(200000, 14));
  ExpectHonestWhileRefused("store read-only");
  ReadOnlyView(false);
  ExpectCatchUp("store writable again");

  // 3. Removed: the store moved out of its place, files changed, the store
  // moved back. Nothing may be made in its place meanwhile (a store folder
  // made anew there would hold copies no store owns).
  const std::string store = m_.Store();
  std::error_code error;
  fs::rename(store, store + ".away", error);
  ASSERT_FALSE(error) << error.message();
  WriteThroughMount("f3.txt", Pattern(300000, 15), 4096, false);
  WriteThroughMount("f0.txt", Pattern(70000, 16));
  ExpectHonestWhileRefused("store removed");
  EXPECT_FALSE(fs::exists(store)) << "something was made where the store was";
  fs::remove_all(store, error);
  fs::rename(store + ".away", store, error);
  ASSERT_FALSE(error) << error.message();
  ExpectCatchUp("store back");
}

INSTANTIATE_TEST_SUITE_P(StoreKinds, StoreFaultsTest, ::testing::Values("dir", "vol"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vaultix::e2e
