// A new user's folder, through the real daemon and mount: files already in
// the folder when it is mounted get their store copies from the baseline,
// in the background, without any program opening them. Until the baseline
// has reached a file, verify names it "baseline-pending" and fails; once
// it is done verify is clean, every copy equals its live file, and a file
// removed through the mount leaves a copy that restores.
//
// Skipped, saying why, without a usable /dev/fuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

class BaselineTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
  }
  MountedMachine m_;
};

TEST_P(BaselineTest, FilesAlreadyInTheFolderGetCopiesAndVerifyPassesOnlyOnceTheBaselineIsDone) {
  // Protected files in a few folders, and some of other types.
  std::map<std::string, std::string> protectedFiles;
  for (int i = 0; i < 240; ++i) {
    std::string f = std::string(i % 3 == 0   ? "letters"
                                : i % 3 == 1 ? "work/2026"
                                             : "work/old/notes") +
                    "/f" + std::to_string(i) + (i % 2 ? ".doc" : ".txt");
    protectedFiles[f] = Pattern(100 + static_cast<size_t>(i) * 37, 1000 + i);
    WriteHostFile(m_.Live(f), protectedFiles[f]);
  }
  for (int i = 0; i < 20; ++i) WriteHostFile(m_.Live("pictures/p" + std::to_string(i) + ".jpg"), Pattern(500, i));

  MountResult mounted = m_.Mount(GetParam(), 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();

  // Right after the mount: every protected file is known to verify; one
  // without an equal copy yet is waiting for the baseline, never "missing".
  Ran early = m_.Verify();
  Json e = early.json();
  ASSERT_TRUE(e.is_object()) << early.Text();
  EXPECT_EQ(e["protectedFiles"], protectedFiles.size()) << early.out;
  std::set<std::string> kinds;
  for (const Json& p : e["problems"]) kinds.insert(p["kind"].get<std::string>());
  EXPECT_TRUE(kinds.empty() || kinds == std::set<std::string>{"baseline-pending"}) << early.out;
  EXPECT_EQ(early.exit, e["problems"].empty() ? 0 : 4) << early.out;

  Ran verify = m_.Vaultix("--json verify --wait 120");
  EXPECT_EQ(verify.exit, 0) << verify.Text();
  Json v = verify.json();
  EXPECT_EQ(v["equal"], protectedFiles.size()) << verify.out;
  EXPECT_EQ(v["problems"].size(), 0u) << verify.out;
  Json baseline = m_.Status()["baseline"];
  ASSERT_EQ(baseline.size(), 1u) << baseline.dump();
  EXPECT_EQ(baseline[0]["state"], "done");
  EXPECT_EQ(baseline[0]["total"], protectedFiles.size());
  EXPECT_EQ(baseline[0]["made"], protectedFiles.size());
  EXPECT_EQ(m_.CompareAllWithStore(), "");

  // The first thing the new user did: remove a file that was there before.
  const std::string gone = "work/2026/f1.doc";
  WriteHostFile(m_.Src("gone"), protectedFiles[gone]);
  Ran rm = m_.Sh("rm " + gone);
  ASSERT_EQ(rm.exit, 0) << rm.Text();
  EXPECT_FALSE(fs::exists(m_.Live(gone)));
  EXPECT_EQ(m_.RestoreAndCompare(gone, m_.Src("gone"), true), "") << "the removed file left nothing to restore";
}

// A real folder's size: 5,000 files copied in before the mount, in 50
// folders. Once the baseline is done verify exits 0 and every copy equals
// its file. The time from the mount to the baseline's end is printed for
// the record (the budget is bench/run baseline's, not this test's).
TEST_P(BaselineTest, AFolderOfFiveThousandFilesIsWhollyCopiedByTheBaseline) {
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    WriteHostFile(m_.Live("d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"),
                  Pattern(200 + static_cast<size_t>(i % 97) * 41, i));
  }
  const auto start = std::chrono::steady_clock::now();
  MountResult mounted = m_.Mount(GetParam(), 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  Json baseline;
  for (int i = 0; i < 3000; ++i) {
    baseline = m_.Status()["baseline"];
    if (baseline.size() == 1 && baseline[0].value("state", std::string()) == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(baseline.size(), 1u) << baseline.dump();
  ASSERT_EQ(baseline[0]["state"], "done") << baseline.dump();
  EXPECT_EQ(baseline[0]["total"], kFiles);
  EXPECT_EQ(baseline[0]["made"], kFiles);
  std::printf("baseline of %d files into a %s store: %.1f s from the mount, %.0f files/s\n", kFiles, GetParam(),
              seconds, kFiles / seconds);
  Ran verify = m_.Vaultix("--json verify --wait 300");
  EXPECT_EQ(verify.exit, 0) << verify.Text();
  EXPECT_EQ(verify.json()["equal"], kFiles) << verify.out;
  // And read back from the store directly once it is detached, apart from
  // the daemon (5,000 restores would take longer than the baseline).
  Ran unmount = m_.Unmount();
  ASSERT_EQ(unmount.exit, 0) << unmount.Text();
  Ran compare = Shell(Quote(std::string(VAULTIX_SOURCE_DIR) + "/scripts/compare-store") + " --live " + Quote(m_.Dir()) +
                      " --store " + Quote(m_.Store()) + " --type " + GetParam() + " --types TXT,DOC,DB");
  EXPECT_EQ(compare.exit, 0) << compare.Text();
  EXPECT_NE(compare.out.find("5000 protected files, 5000 equal, 0 without a copy, 0 differ"), std::string::npos)
      << compare.Text();
}

INSTANTIATE_TEST_SUITE_P(StoreKinds, BaselineTest, ::testing::Values("dir", "vol"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vaultix::e2e
