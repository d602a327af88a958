// Folder renames through a real `vaultix mount`, as a user makes them with
// mv: a tree of protected files (nested folders, a folder whose name looks
// like a protected file's, changes still pending when the folder moves) is
// moved, renamed onto an empty folder, changed beneath its new name and
// removed with rm -rf. After each step, once the daemon's work is done,
// `vaultix verify` exits 0 with one copy per protected live file (a copy
// left under an old folder's name has no live file and fails it), every
// copy restored with `vaultix restore` equals its live file, and the files
// of a removed tree have their last content in the deleted area. Run for a
// directory store and a volume store, each with no work delay and with one.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/host_tree.h"
#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

class FolderMovesTest : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
    WriteHostFile(m_.Src("big"), Pattern(70000, 1));
    WriteHostFile(m_.Src("mid"), Pattern(30000, 2));
    WriteHostFile(m_.Src("patch"), Pattern(5000, 3));
    MountResult mounted = m_.Mount(std::get<0>(GetParam()), std::get<1>(GetParam()));
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  }

  // Runs a step, waits for the work to drain and checks every copy. With
  // `unnameable`, the step used paths the engine cannot name: verify lists
  // them (and so exits 4), but must find no copy that is wrong.
  void Step(const std::string& script, bool unnameable = false) {
    SCOPED_TRACE(script);
    Ran ran = m_.Sh("S=" + Quote(m_.Src()) + "; " + script);
    ASSERT_EQ(ran.exit, 0) << ran.Text();
    std::string idle = m_.WaitIdle();
    ASSERT_EQ(idle, "") << idle;
    Ran verify = m_.Verify();
    if (unnameable) {
      EXPECT_EQ(verify.json()["problems"].size(), 0u) << verify.out;
      EXPECT_GT(verify.json().value("namesNotProtectable", 0u), 0u) << verify.out;
    } else {
      EXPECT_EQ(verify.exit, 0) << verify.out << verify.err;
    }
    EXPECT_EQ(verify.json().value("checked", 0u), m_.ProtectedFiles().size())
        << "one store copy per protected live file: " << verify.out;
    EXPECT_EQ(m_.CompareAllWithStore(), "");
  }

  MountedMachine m_;
};

TEST_P(FolderMovesTest, CopiesFollowEveryFolderRename) {
  ASSERT_NO_FATAL_FAILURE(
      Step("mkdir -p a/n/deep old.txt && cp \"$S/big\" a/f1.txt && cp \"$S/mid\" a/f2.doc && "
           "cp \"$S/mid\" a/n/g.txt && cp \"$S/big\" a/n/deep/h.db && cp \"$S/mid\" a/plain.bin && "
           "cp \"$S/mid\" old.txt/in.txt"));
  // A change at offset 51200 still pending (with a work delay) when its
  // folder moves; a copy left at the old content differs from there on.
  ASSERT_NO_FATAL_FAILURE(
      Step("dd if=\"$S/patch\" of=a/f1.txt bs=1024 seek=50 conv=notrunc status=none && "
           "dd if=\"$S/patch\" of=a/n/deep/h.db bs=1024 seek=50 conv=notrunc status=none && mv a b"));
  ASSERT_NO_FATAL_FAILURE(
      Step("mv old.txt new.txt && cp \"$S/big\" new.txt/later.txt && mkdir made.doc && "
           "cp \"$S/mid\" made.doc/x.txt"));
  // Onto an empty folder (rename replaces it), then a change beneath.
  ASSERT_NO_FATAL_FAILURE(
      Step("mkdir empty && mv -T b empty && dd if=\"$S/patch\" of=empty/n/g.txt bs=1 seek=7 "
           "conv=notrunc status=none"));
  ASSERT_NO_FATAL_FAILURE(Step("cp empty/f1.txt \"$S/f1.before\" && cp empty/n/g.txt \"$S/g.before\" && rm -rf empty"));
  EXPECT_EQ(m_.RestoreAndCompare("empty/f1.txt", m_.Src("f1.before"), true), "");
  EXPECT_EQ(m_.RestoreAndCompare("empty/n/g.txt", m_.Src("g.before"), true), "");
  // From a path the engine cannot name (longer than a DOS path holds) to
  // one that looks like a protected file's: still a folder, no copy of it.
  const std::string longer(150, 'l'), deeper = longer + "/" + std::string(150, 'm');
  ASSERT_NO_FATAL_FAILURE(Step("mkdir -p " + deeper + " && cp \"$S/mid\" " + deeper + "/u.txt && mv " + deeper +
                                   " spelled.txt && cp \"$S/mid\" spelled.txt/v.txt && rm -r " + longer,
                               true));
}

// A move of a large folder is counted by the engine and shown by status
// (what the renames that ran did) and logged once it is done, so that a
// move of many copies is never a silent stall.
TEST_P(FolderMovesTest, ALargeFolderMoveIsCountedInStatusAndLogged) {
  Ran made = m_.Sh("mkdir many && i=0; while [ $i -lt 1000 ]; do echo $i > many/f$i.txt; i=$((i+1)); done");
  ASSERT_EQ(made.exit, 0) << made.Text();
  ASSERT_EQ(m_.WaitIdle(), "");
  Json before = m_.Status()["folderRenames"];
  ASSERT_TRUE(before.is_object()) << m_.Status().dump();
  ASSERT_EQ(m_.Sh("mv many moved").exit, 0);
  ASSERT_EQ(m_.WaitIdle(), "");
  Json after = m_.Status()["folderRenames"];
  EXPECT_EQ(after.value("running", 99u), 0u) << after.dump();
  EXPECT_EQ(after["done"]["renames"].get<uint32_t>(), before["done"]["renames"].get<uint32_t>() + 1) << after.dump();
  EXPECT_EQ(after["done"]["filesSettled"].get<uint32_t>() - before["done"]["filesSettled"].get<uint32_t>(), 1000u)
      << after.dump();
  EXPECT_EQ(after["done"]["copiesMoved"].get<uint32_t>() - before["done"]["copiesMoved"].get<uint32_t>(), 1000u)
      << after.dump();
  std::string log;
  for (int i = 0; i < 50 && log.find("folder move done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = ReadHostFile(m_.Machine() + "/vaultixd.log");
  }
  EXPECT_NE(log.find("folder move done: 1000 of 1000 files settled (1000 copies moved"), std::string::npos) << log;
  Ran verify = m_.Verify();
  EXPECT_EQ(verify.exit, 0) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Stores, FolderMovesTest,
                         ::testing::Combine(::testing::Values(std::string("dir"), std::string("vol")),
                                            ::testing::Values(0u, 300u)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "Store" +
                                  (std::get<1>(info.param) ? "WithWorkDelay" : "WithoutDelay");
                         });

// A few seconds of fsstress whose operations are mostly renames of files
// and folders (the long runs are scripts/posix-suite --rename-stress), with
// its extensionless files protected, then the unmount (which flushes all
// work) and the store read back directly: every protected live file has an
// equal copy and no copy outside the deleted area lacks a live file.
class FsstressRenamesTest : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(FsstressRenamesTest, EveryProtectedFileHasAnEqualCopyAndNoCopyIsLeftOver) {
  if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
  if (Shell("command -v python3").exit != 0) GTEST_SKIP() << "python3 is not installed";
  std::string why;
  std::string fsstress = FsSuitesProgram("fsstress", &why);
  if (fsstress.empty()) GTEST_SKIP() << why;
  MountedMachine m;
  ASSERT_TRUE(m.Create());
  MountResult mounted = m.Mount(std::get<0>(GetParam()), std::get<1>(GetParam()), "--types ''");
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m.Why();
  Ran run = Shell(Quote(fsstress) + " -d " + Quote(m.Mountpoint() + "/stress") +
                  " -p 4 -n 300 -s 5 -z -f creat=6 -f mkdir=4 -f write=8 -f truncate=2 -f unlink=2 -f rmdir=2"
                  " -f rename=10 -f rnoreplace=3 -f fsync=1 -f getdents=1 -f stat=1");
  ASSERT_EQ(run.exit, 0) << run.Text();
  Ran unmount = m.Unmount();
  ASSERT_EQ(unmount.exit, 0) << unmount.Text();
  Ran compare = Shell(Quote(std::string(VAULTIX_SOURCE_DIR) + "/scripts/compare-store") + " --live " + Quote(m.Dir()) +
                      " --store " + Quote(m.Store()) + " --type " + std::get<0>(GetParam()) + " --types ,TXT,DOC,DB");
  std::cout << compare.out;
  std::smatch counts;
  ASSERT_TRUE(
      std::regex_search(compare.out, counts,
                        std::regex("(\\d+) protected files, (\\d+) equal, (\\d+) without a copy, (\\d+) differ; "
                                   "(\\d+) copies, (\\d+) without a live file")))
      << compare.Text();
  EXPECT_GT(std::stoul(counts[1]), 20u) << "fsstress left too few protected files to say anything";
  EXPECT_EQ(counts[3], "0") << compare.out;
  EXPECT_EQ(counts[4], "0") << compare.out;
  EXPECT_EQ(counts[6], "0") << compare.out;
  EXPECT_EQ(compare.exit, 0) << compare.Text();
}

INSTANTIATE_TEST_SUITE_P(Stores, FsstressRenamesTest,
                         ::testing::Values(std::make_tuple(std::string("dir"), 0u),
                                           std::make_tuple(std::string("vol"), 300u)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "Store" +
                                  (std::get<1>(info.param) ? "WithWorkDelay" : "WithoutDelay");
                         });

}  // namespace
}  // namespace vaultix::e2e
