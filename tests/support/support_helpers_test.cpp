// The shared helpers of the tests: temporary folders and host files, the
// shell runner, threads run at once, and a test's hook in the chain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/hook_shim.h"
#include "tests/support/host_files.h"
#include "tests/support/shell.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;

// ---- TempDir and host files ----------------------------------------------------------

TEST(TempDirTest, WritesAndReadsFilesBelowItAndGoesWithItsWholeTree) {
  // Declared outside the block, so that the path can still be checked after the destructor of
  // `dir` has run.
  std::string path;
  {
    TempDir dir("vaultix-helpers-");
    path = dir.Path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::is_directory(path));
    // The length is given because a plain C string would stop at the zero byte: 5 + 1 + 8 = 14
    // bytes, not 5.
    std::string file = dir.Write("a/b/c.txt", std::string("bytes\0and more", 14));
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(dir.Read("a/b/c.txt"), std::string("bytes\0and more", 14));
    EXPECT_EQ(ReadHostFile(dir.Path("a/b/c.txt")), dir.Read("a/b/c.txt"));
    // A folder a test made read-only and unreadable must not keep the tree.
    ASSERT_EQ(chmod(dir.Path("a/b").c_str(), 0), 0);
    // 0500 keeps the folder searchable but not writable, so an ordinary user cannot remove b from
    // it until the mode is changed back.
    ASSERT_EQ(chmod(dir.Path("a").c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(path)) << "the temporary folder was left behind";
}

TEST(TempDirTest, AKeptFolderStays) {
  std::string path;
  {
    TempDir dir("vaultix-helpers-");
    path = dir.Path();
    dir.Write("f", "x");
    dir.Keep();
  }
  EXPECT_EQ(ReadHostFile(path + "/f"), "x");
  // Keep() left the folder to the test, so the test has to remove it itself.
  RemoveHostTree(path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(HostFilesTest, AFileThatCannotBeReadIsEmptyOrFalse) {
  TempDir dir("vaultix-helpers-");
  // Starts non-empty, so that a failed read that cleared the string would be noticed.
  std::string bytes = "unchanged";
  EXPECT_FALSE(ReadHostFile(dir.Path("missing"), &bytes));
  EXPECT_EQ(bytes, "unchanged");
  EXPECT_EQ(ReadHostFile(dir.Path("missing")), "");
  // The longer text goes first: a write that did not truncate would leave "second longer" behind.
  WriteHostFile(dir.Path("f"), "first, longer");
  WriteHostFile(dir.Path("f"), "second");
  EXPECT_TRUE(ReadHostFile(dir.Path("f"), &bytes));
  EXPECT_EQ(bytes, "second") << "a write replaces the file";
}

// ---- the shell runner --------------------------------------------------------------

TEST(RunShellTest, KeepsExitStatusOutputAndErrorsApart) {
  // In the last case $$ is the process id of the main shell even inside the group's parentheses,
  // so the signal ends the shell that popen started. The exit is then -1, not the 137 a shell
  // reports for a killed child.
  struct Case {
    const char* command;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      // The whole command line is one group: every part's errors are caught.
      {"echo one >&2 && echo two >&2", 0, "", "one\ntwo\n"},
      // Nothing waits for a keyboard: stdin is empty.
      {"cat; echo done", 0, "done\n", ""},
      {"kill -9 $$", -1, "", ""},
  };
  for (const Case& c : cases) {
    CommandRun r = RunShell(c.command);
    EXPECT_EQ(r.exit, c.exit) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

TEST(RunShellTest, AQuotedWordReachesTheCommandAsItIs) {
  // The words cover what a shell would otherwise split, expand or treat as syntax: spaces, a
  // quote, a variable, backticks, a backslash and operators. The empty word must still be quoted
  // to count as an argument.
  for (const std::string word : {"plain", "two words", "it's", "$HOME `x` \"q\" \\ ;|&", ""}) {
    EXPECT_EQ(RunShell("printf %s " + ShellQuote(word)).out, word);
  }
}

// ---- threads run at once -------------------------------------------------------------

TEST(RunConcurrentlyTest, EveryThreadIsRunningBeforeAnyBodyEnds) {
  constexpr int kThreads = 6;
  std::atomic<int> begun{0};
  std::vector<std::string> failures = RunConcurrently(kThreads, [&](int, ThreadFailures& failures) {
    ++begun;
    // Bodies run one after another would wait here for ever.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (begun.load() < kThreads) {
      // After 30 seconds the wait becomes a reported failure, so a runner that starts its threads
      // one by one fails the test and does not hang it.
      if (std::chrono::steady_clock::now() > giveUp) return failures.Add("the others never began");
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(begun.load(), kThreads);
}

TEST(RunConcurrentlyTest, AnswersWhatEachThreadFoundWrongMarkedWithItsNumber) {
  std::vector<std::string> failures = RunConcurrently(4, [](int t, ThreadFailures& failures) {
    // Threads 0 and 2 add nothing, thread 1 adds one text and thread 3 adds two, which makes three
    // in all.
    if (t % 2 == 1) failures.Add("odd");
    if (t == 3) failures.Add("three");
  });
  // Threads may finish in any order, so the texts are sorted before they are compared.
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"thread 1: odd", "thread 3: odd", "thread 3: three"}));
}

// ---- a test's hook in the chain ----------------------------------------------------------

TEST(HookShimTest, TheLastInstalledSeesARequestFirstAndPassesItDown) {
  // Declared before the hooks and unmounted at the end of the test, so the mounted folder exists
  // for as long as the drive does.
  TempDir dir("vaultix-helpers-");
  constexpr uint32_t kDrive = 3;
  ASSERT_EQ(fsd::MountHostDrive(kDrive, dir.Path().c_str()), 0u);
  std::vector<std::string> seen;
  HookShim bottom, top;
  // Installed first, so it stands below `top` and gets the request only when `top` passes it on.
  bottom.Install([&](ifs::FsdFunction, uint32_t function, uint32_t drive, uint32_t, uint32_t, ifs::ioreq*) {
    seen.push_back("bottom " + std::to_string(function) + " on " + std::to_string(drive));
    return 77u;  // answered here: the file system is never reached
  });
  top.Install(
      [&](ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t flags, uint32_t codePage, ifs::ioreq* ir) {
        seen.push_back("top " + std::to_string(function));
        uint32_t r = top.PassOn(fsd, function, drive, flags, codePage, ir);
        seen.push_back("top got " + std::to_string(r));
        return r + 1;
      });
  ASSERT_TRUE(bottom.Installed());
  ASSERT_TRUE(top.Installed());
  ifs::ioreq ir{};
  // The answer travels back up the chain: `bottom` gives 77, `top` receives 77 and adds 1, and the
  // sender gets 78. A result that skipped `top` would still be 77.
  EXPECT_EQ(ifs::SendRequest(ifs::IFSFN_OPEN, kDrive, &ir), 78u);
  EXPECT_EQ(seen, (std::vector<std::string>{"top " + std::to_string(ifs::IFSFN_OPEN),
                                            "bottom " + std::to_string(ifs::IFSFN_OPEN) + " on 3", "top got 77"}));
  // The hooks refer to `seen` and `top`, which are locals of this test, so they leave the chain
  // while those still exist and before the drive is unmounted.
  ifs::RemoveAllHooks();
  EXPECT_EQ(fsd::UnmountHostDrive(kDrive), 0u);
}

}  // namespace
}  // namespace vaultix::testing
