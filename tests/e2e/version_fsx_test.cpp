// Versions of in-place edits under fsx: xfstests' random I/O tool works on
// a protected file through the mount, in slices with pauses longer than
// the store's quiet period between them, so that each slice opens one
// version. The live file is kept as it stood before each slice; at the end
// every version `vaultix history` lists restores to the file as it stood
// before the slice that opened it, in both kinds of store.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/host_tree.h"
#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr int kQuietSeconds = 3;
constexpr int kSlices = 5;
constexpr int kOperations = 400;
constexpr char kFile[] = "FSX.DOC";
constexpr uint32_t kMaxSize = 256 * 1024;

class VersionFsxTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VersionFsxTest, EveryVersionRestoresToTheFileAsItStoodBeforeItsSlice) {
  if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
  std::string why;
  const std::string fsx = FsxProgram(&why);
  if (fsx.empty()) GTEST_SKIP() << why;
  MountedMachine m;
  ASSERT_TRUE(m.Create());
  MountResult mounted = m.Mount(GetParam(), 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m.Why();
  // Versions are read from the store at its attach: set, then mounted again.
  ASSERT_EQ(m.Unmount().exit, 0);
  Ran on = m.Vaultix("store versions " + Quote(m.Store()) + " on --quiet " + std::to_string(kQuietSeconds) + "s");
  ASSERT_EQ(on.exit, 0) << on.Text();
  ASSERT_EQ(m.Mount(GetParam(), 0), MountResult::kMounted) << m.Why();

  // Before each slice: the file as it stood, and when the slice began and
  // ended (whole seconds, as versions are stamped).
  std::vector<std::string> before;
  std::vector<int64_t> began, ended;
  for (int s = 0; s < kSlices; ++s) {
    SCOPED_TRACE("slice " + std::to_string(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietSeconds * 1000 + 1500));
    before.push_back(s == 0 ? std::string() : ReadHostFile(m.Live(kFile)));
    began.push_back(time(nullptr));
    // The first slice makes the file; the later ones keep what it holds
    // (-k), the file first grown back to fsx's bound, since fsx takes the
    // size it finds as the most it may grow to.
    std::string grow = s == 0 ? "" : "truncate -s '>" + std::to_string(kMaxSize) + "' " + Quote(kFile) + " && ";
    Ran run = m.Sh(grow + Quote(fsx) + " -q " + (s == 0 ? "" : "-k ") + "-l " + std::to_string(kMaxSize) + " -N " +
                   std::to_string(kOperations) + " -S " + std::to_string(s + 1) + " -P " + Quote(m.Folder() + "/out") +
                   " " + Quote(kFile));
    ASSERT_EQ(run.exit, 0) << run.Text().substr(0, 4000);
    ended.push_back(time(nullptr));
  }
  std::string idle = WaitIdleWithin(m, 30);
  ASSERT_EQ(idle, "") << idle;

  Ran history = m.Vaultix("--json history " + Quote(Dos(kFile)));
  ASSERT_EQ(history.exit, 0) << history.Text();
  const Json h = history.json();
  ASSERT_EQ(h["live"].size(), 1u) << history.out;
  const Json& edits = h["live"][0]["edits"];
  // One version for each slice but the first, which made the file (a
  // version of an empty copy keeps nothing).
  ASSERT_EQ(edits.size(), static_cast<size_t>(kSlices - 1)) << history.out;
  const std::string now = ReadHostFile(m.Live(kFile));
  for (int s = 1; s < kSlices; ++s) {
    const uint32_t edit = kSlices - s;  // numbered from the newest
    // Each moment differs from the file now: a rebuild that gave back the
    // copy as it is would not pass.
    ASSERT_NE(before[s], now) << "fsx left the file as it found it";
    SCOPED_TRACE("slice " + std::to_string(s) + ", edit " + std::to_string(edit));
    const Json& e = edits[edit - 1];
    EXPECT_EQ(e["state"], "complete");
    const int64_t opened = e["openedUnix"].get<int64_t>();
    EXPECT_GE(opened, began[s]) << "the version opened before its slice";
    EXPECT_LE(opened, ended[s]) << "the version opened after its slice";
    EXPECT_EQ(e["size"].get<uint64_t>(), before[s].size());
    EXPECT_GT(e["bytesSaved"].get<uint64_t>(), 0u);
    const std::string out = m.Folder() + "/out/edit" + std::to_string(edit);
    Ran restored =
        m.Vaultix("restore " + Quote(Dos(kFile)) + " --edit " + std::to_string(edit) + " --to " + Quote(out));
    ASSERT_EQ(restored.exit, 0) << restored.Text();
    EXPECT_TRUE(ReadHostFile(out) == before[s]) << "restored to bytes the file did not hold before its slice";
  }
  Ran verify = m.Verify();
  EXPECT_EQ(verify.out.find("version-incomplete"), std::string::npos) << verify.out;
  EXPECT_EQ(m.Unmount().exit, 0);
}

INSTANTIATE_TEST_SUITE_P(BothStores, VersionFsxTest, ::testing::Values("dir", "vol"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "dir" ? std::string("Directory") : std::string("Volume");
                         });

}  // namespace
}  // namespace vaultix::e2e
