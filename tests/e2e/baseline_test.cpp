// A new user's folder, through the real daemon and mount: files already in
// the folder when it is mounted get their store copies from the baseline,
// in the background, without any program opening them. Until the baseline
// has reached a file, verify names it "baseline-pending" and fails; once
// it is done verify is clean, every copy equals its live file, and a file
// removed through the mount leaves a copy that restores.
//
// Skipped, saying why, without a usable /dev/fuse.
#include <gtest/gtest.h>

#include <map>
#include <set>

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
    std::string f = std::string(i % 3 == 0 ? "letters" : i % 3 == 1 ? "work/2026" : "work/old/notes") + "/f" +
                    std::to_string(i) + (i % 2 ? ".doc" : ".txt");
    protectedFiles[f] = Pattern(100 + static_cast<size_t>(i) * 37, 1000 + i);
    WriteHost(m_.Live(f), protectedFiles[f]);
  }
  for (int i = 0; i < 20; ++i) WriteHost(m_.Live("pictures/p" + std::to_string(i) + ".jpg"), Pattern(500, i));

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
  WriteHost(m_.Src("gone"), protectedFiles[gone]);
  Ran rm = m_.Sh("rm " + gone);
  ASSERT_EQ(rm.exit, 0) << rm.Text();
  EXPECT_FALSE(fs::exists(m_.Live(gone)));
  EXPECT_EQ(m_.RestoreAndCompare(gone, m_.Src("gone"), true), "") << "the removed file left nothing to restore";
}

INSTANTIATE_TEST_SUITE_P(StoreKinds, BaselineTest, ::testing::Values("dir", "vol"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vaultix::e2e
