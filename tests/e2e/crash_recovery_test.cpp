// A daemon killed with SIGKILL while store copies are behind their live
// files, then started again on the same machine folder. A volume store
// comes back whole: the "$CFG" in-use flag left set makes the attach run
// the recovery pass, which re-copies every entry that still carries the
// update marker at once; `vaultix verify` is then clean and every copy
// restored out of the store equals its live file (cmp). A directory store
// has no recovery pass: the baseline of the re-attach brings its copies
// back instead (docs/testing.md, "Crash recovery").
//
// Each test mounts through `vaultix mount` (a real FUSE mount) and is
// skipped, saying why, where /dev/fuse is missing or mounting is refused.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr uint32_t kLongDelayMs = 600000;  // no deferred copy runs before the crash

// Mounts or skips the test; a mount after the first one must work.
#define MOUNT_OR_SKIP(type, delay)                                                           \
  do {                                                                                       \
    MountResult mounted = m_.Mount(type, delay);                                             \
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why(); \
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();                                   \
  } while (0)

#define REMOUNT(type, delay) ASSERT_EQ(m_.Mount(type, delay), MountResult::kMounted) << m_.Why()

class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
  }

  // Through the mount, with a work delay longer than the test: files
  // written and settled (their copies made by a clean unmount), then, in a
  // second mount, new files and changes of some settled ones: in-place
  // overwrites (dd), a shortening (truncate), an append (shell
  // redirection). Every change is deferred work when the daemon is killed.
  // Fills expected_ (every live file's content) and changed_; leaves the
  // daemon dead and the dead mount taken away.
  void WriteSettledFilesThenCrashWithDeferredWork(const std::string& type) {
    for (int i = 0; i < 10; ++i) {
      std::string f = "settled/s" + std::to_string(i) + ".txt";
      expected_[f] = Pattern(1000 + i * 7001, i + 1);
      WriteHostFile(m_.Mountpoint() + "/" + f, expected_[f]);
    }
    Ran unmount = m_.Unmount();
    ASSERT_EQ(unmount.exit, 0) << unmount.Text();
    REMOUNT(type, kLongDelayMs);

    for (int i = 0; i < 20; ++i) {
      std::string f = "new/n" + std::to_string(i) + (i % 2 ? ".doc" : ".txt");
      expected_[f] = Pattern(500 + i * 9973, 100 + i);
      WriteHostFile(m_.Mountpoint() + "/" + f, expected_[f]);
      changed_.insert(f);
    }
    std::string patch = Pattern(3000, 77);
    WriteHostFile(m_.Src("patch"), patch);
    for (int i = 0; i < 4; ++i) {
      std::string f = "settled/s" + std::to_string(i) + ".txt";
      size_t at = 100 + static_cast<size_t>(i) * 1500;
      Ran dd = m_.Sh("dd if=" + Quote(m_.Src("patch")) + " of=" + f + " bs=" + std::to_string(at) +
                     " seek=1 conv=notrunc status=none");
      ASSERT_EQ(dd.exit, 0) << dd.Text();
      std::string& e = expected_[f];
      e = e.substr(0, at) + patch + (e.size() > at + patch.size() ? e.substr(at + patch.size()) : "");
      changed_.insert(f);
    }
    ASSERT_EQ(m_.Sh("truncate -s 123 settled/s4.txt").exit, 0);
    expected_["settled/s4.txt"].resize(123);
    changed_.insert("settled/s4.txt");
    ASSERT_EQ(m_.Sh("printf 'appended line\\n' >> settled/s5.txt").exit, 0);
    expected_["settled/s5.txt"] += "appended line\n";
    changed_.insert("settled/s5.txt");

    Json status = m_.Status();
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(MountedMachine::Pending(status), changed_.size())
        << "every changed file should have its copy deferred: " << status.dump();
    EXPECT_GE(MountedMachine::OpenBrackets(status), 1u) << status.dump();

    std::string crash = m_.Crash();
    ASSERT_EQ(crash, "") << crash;
    std::string error;
    EXPECT_TRUE(m_.InUse(&error)) << "the in-use flag of $CFG should be left set by the crash " << error;
    ExpectLiveFilesIntact();
  }

  // The crash loses no byte of the live files: the writes reached them
  // before their copies were deferred.
  void ExpectLiveFilesIntact() {
    for (const auto& [f, content] : expected_) {
      EXPECT_TRUE(ReadHostFile(m_.Live(f)) == content) << f << ": the live file is not what was written";
    }
  }

  // The store is whole: verify clean and every live file's copy restored
  // out equal to it (cmp), with one copy per live file.
  void ExpectStoreWhole() {
    Ran verify = m_.Verify();
    EXPECT_EQ(verify.exit, 0) << verify.out;
    Json v = verify.json();
    EXPECT_EQ(v.value("checked", 0u), expected_.size()) << verify.out;
    EXPECT_EQ(v.value("pendingWork", 1u), 0u);
    EXPECT_EQ(m_.ProtectedFiles().size(), expected_.size());
    EXPECT_EQ(m_.CompareAllWithStore(), "");
  }

  MountedMachine m_;
  std::map<std::string, std::string> expected_;
  std::set<std::string> changed_;
};

TEST_F(CrashRecoveryTest, VolumeStoreRecoversDeferredCopiesAfterSigkill) {
  MOUNT_OR_SKIP("vol", kLongDelayMs);
  ASSERT_NO_FATAL_FAILURE(WriteSettledFilesThenCrashWithDeferredWork("vol"));

  // The attach finds the flag set and re-copies the marked entries (the
  // changed files) at once: a repair does not wait for the volume's work
  // delay, which is there to coalesce a writer's work. Nothing is left
  // queued, and the store is whole before any unmount flushes anything.
  REMOUNT("vol", kLongDelayMs);
  Json status = m_.Status();
  EXPECT_EQ(MountedMachine::Pending(status), 0u) << status.dump();
  ExpectStoreWhole();
  Ran unmount = m_.Unmount();
  ASSERT_EQ(unmount.exit, 0) << unmount.Text();
  std::string error;
  EXPECT_FALSE(m_.InUse(&error)) << "the last bracket's end clears the flag " << error;

  REMOUNT("vol", kLongDelayMs);
  ExpectStoreWhole();
  ExpectLiveFilesIntact();
}

// The worker is killed while it copies a large file in 16 KiB pieces (the
// container has grown by part of the file while the item's work is still
// Ready); the container's own transactions keep every entry whole, and the
// recovery pass re-copies the marked one.
TEST_F(CrashRecoveryTest, VolumeStoreRecoversACopyCutOffInTheMiddle) {
  MOUNT_OR_SKIP("vol", 200);
  for (int i = 0; i < 5; ++i) {
    std::string f = "small/k" + std::to_string(i) + ".txt";
    expected_[f] = Pattern(20000 + i, 300 + i);
    WriteHostFile(m_.Mountpoint() + "/" + f, expected_[f]);
  }
  std::string idle = m_.WaitIdle();
  ASSERT_EQ(idle, "") << idle;

  // Watched through what costs the daemon nothing: the container's size on
  // the host and the queue counts of `vaultix status` (a verify reads the
  // whole file and can miss the copy altogether).
  constexpr size_t kBig = 64u << 20;
  constexpr uintmax_t kUnderWay = 4u << 20;
  expected_["big.doc"] = Pattern(kBig, 5);
  WriteHostFile(m_.Src("big.doc"), expected_["big.doc"]);
  const uintmax_t before = fs::file_size(m_.Store());
  Ran cp = m_.Sh("cp " + Quote(m_.Src("big.doc")) + " big.doc");
  ASSERT_EQ(cp.exit, 0) << cp.Text();
  uintmax_t grown = 0;
  Json status;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    std::error_code error;
    uintmax_t size = fs::file_size(m_.Store(), error);
    grown = !error && size > before ? size - before : 0;
    if (grown >= kUnderWay) {
      status = m_.Status();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(grown, kUnderWay) << "the container never grew by the copy's first pieces";
  ASSERT_FALSE(status.is_null());
  ASSERT_GE(MountedMachine::Pending(status), 1u) << "the copy ended before the daemon was killed: " << status.dump();
  std::string crash = m_.Crash();
  ASSERT_EQ(crash, "") << crash;
  std::cout << "killed with the container grown by " << grown << " bytes of big.doc's " << kBig << "\n";
  std::string error;
  EXPECT_TRUE(m_.InUse(&error)) << "big.doc's bracket was open at the crash " << error;
  ExpectLiveFilesIntact();

  REMOUNT("vol", 200);
  idle = m_.WaitIdle();
  ASSERT_EQ(idle, "") << idle;
  ExpectStoreWhole();
  EXPECT_FALSE(m_.InUse(&error)) << error;
}

// A directory store after the same crash: no recovery pass runs, but the
// baseline of the re-attach compares every protected file with its copy
// and brings back each one that the crash left behind. What holds: the
// live files are intact, the copies of untouched files are whole, and once
// the baseline is done verify is clean. Renaming each changed file away
// and back through the mount still leaves its copy whole.
TEST_F(CrashRecoveryTest, DirectoryStoreFlagsTheCopiesThatACrashLeftBehind) {
  MOUNT_OR_SKIP("dir", kLongDelayMs);
  ASSERT_NO_FATAL_FAILURE(WriteSettledFilesThenCrashWithDeferredWork("dir"));

  REMOUNT("dir", kLongDelayMs);
  Json status = m_.Status();
  std::cout << "after the re-attach: " << MountedMachine::Pending(status) << " items of work queued, "
            << MountedMachine::OpenBrackets(status) << " brackets open\n";

  for (int i = 6; i < 10; ++i) {
    std::string f = "settled/s" + std::to_string(i) + ".txt";
    EXPECT_EQ(m_.RestoreAndCompare(f, m_.Live(f)), "") << "an untouched file's copy must stay whole";
  }
  // What the crash left behind (marked copies, copies behind or missing)
  // is named by verify until the baseline of the re-attach has brought
  // every copy back to its live file; then verify is clean.
  Ran verify = m_.Vaultix("--json verify --wait 120");
  EXPECT_EQ(verify.exit, 0) << "the baseline should have repaired the copies the crash left behind: " << verify.out;
  Json v = verify.json();
  EXPECT_EQ(v.value("waitGaveUp", true), false) << verify.out;
  Json baseline = m_.Status()["baseline"];
  ASSERT_EQ(baseline.size(), 1u) << baseline.dump();
  EXPECT_EQ(baseline[0]["state"], "done") << baseline.dump();
  EXPECT_EQ(baseline[0]["total"], expected_.size()) << baseline.dump();
  EXPECT_GE(baseline[0]["made"].get<uint32_t>(), 1u) << "the changed files' copies were behind: " << baseline.dump();
  EXPECT_EQ(m_.CompareAllWithStore(), "");

  // A clean unmount does not clear the flag: no bracket opened since.
  ASSERT_EQ(m_.Unmount().exit, 0);
  std::string error;
  std::cout << "in-use flag after a clean unmount: " << (m_.InUse(&error) ? "set" : "clear") << "\n";

  REMOUNT("dir", kLongDelayMs);
  for (const std::string& f : changed_) {
    Ran mv = m_.Sh("mv " + f + " " + f + ".away && mv " + f + ".away " + f);
    ASSERT_EQ(mv.exit, 0) << mv.Text();
  }
  ASSERT_EQ(m_.Unmount().exit, 0);
  EXPECT_FALSE(m_.InUse(&error)) << "the brackets of the rebuilt copies clear the flag " << error;
  REMOUNT("dir", kLongDelayMs);
  ExpectStoreWhole();
  ExpectLiveFilesIntact();
}

}  // namespace
}  // namespace vaultix::e2e
