// `vaultix demo` run as a user runs it: the built binary in a child
// process, in a temporary folder; the tests look at its exit code, its
// last line and what it leaves behind. The demo needs a FUSE mount: where
// /dev/fuse cannot be opened, or the demo reports that FUSE cannot mount,
// the tests that need it are skipped and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;

std::string VaultixBinary() { return BuildTree() + "/bin/vaultix"; }

struct Ran {
  int exit = -1;
  std::string output;  // stdout and stderr together
  std::string LastLine() const {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
  }
};

Ran Demo(const std::string& args) {
  CommandRun run = RunShell(ShellQuote(VaultixBinary()) + " demo " + args + " 2>&1");
  return {run.exit, run.out};
}

bool IsMountRoot(const std::string& path) {
  struct stat self {
  }, parent{};
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  if (stat(path.c_str(), &self) != 0) return errno == ENOTCONN;
  return self.st_dev != parent.st_dev;
}

bool FuseDeviceUsable() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

constexpr const char* kOkVerdict = "demo: OK — ";
constexpr const char* kFailedVerdict = "demo: FAILED — ";
constexpr const char* kNoFuse = "demo: FAILED — FUSE cannot mount here";

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(VaultixBinary())) << VaultixBinary() << " is not built";
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    // Never remove through a mount that a failed run left behind.
    if (IsMountRoot(folder_ + "/run/mnt")) tempDir_.Keep();
  }

  std::string Run() const { return folder_ + "/run"; }

  TempDir tempDir_{"vxdemo-"};  // short: the daemon's socket lies below it
  std::string folder_ = tempDir_.Path();
};

// Given an empty folder, the demo works in it and empties it again.
TEST_F(DemoTest, RunsEveryStepThroughTheMountEndsWithOkAndEmptiesItsFolder) {
  if (!FuseDeviceUsable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the demo cannot mount";
  fs::create_directories(Run());
  Ran r = Demo("--dir " + ShellQuote(Run()));
  if (r.LastLine().rfind(kNoFuse, 0) == 0) GTEST_SKIP() << r.LastLine();
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_EQ(r.LastLine().rfind(kOkVerdict, 0), 0u) << r.output;
  // Every step was shown and checked, none found wrong.
  for (const char* step :
       {"> notes.txt", ">> notes.txt", "mv notes.txt.tmp notes.txt", "rm notes.txt",
        "vaultix restore --deleted notes.txt", "cmp notes.txt", "vaultix verify", "vaultix unmount"}) {
    EXPECT_NE(r.output.find(step), std::string::npos) << "no step with " << step << "\n" << r.output;
  }
  EXPECT_EQ(r.output.find("WRONG:"), std::string::npos) << r.output;
  // Nothing is left: no mount, no daemon, the folder as it was.
  EXPECT_FALSE(IsMountRoot(Run() + "/mnt"));
  ASSERT_TRUE(fs::is_directory(Run()));
  EXPECT_TRUE(fs::is_empty(Run())) << "the demo left files in " << Run();
}

// Given a missing folder, the demo creates it; --keep leaves what it made.
TEST_F(DemoTest, KeepLeavesTheRestoredFileItsStoreCopyAndTheDeletedVersions) {
  if (!FuseDeviceUsable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the demo cannot mount";
  Ran r = Demo("--dir " + ShellQuote(Run()) + " --keep");
  if (r.LastLine().rfind(kNoFuse, 0) == 0) GTEST_SKIP() << r.LastLine();
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_EQ(r.LastLine().rfind(kOkVerdict, 0), 0u) << r.output;
  EXPECT_FALSE(IsMountRoot(Run() + "/mnt"));
  EXPECT_FALSE(fs::exists(Run() + "/machine/vaultixd.pid")) << "the daemon did not stop";
  std::string live = ReadHostFile(Run() + "/docs/notes.txt");
  EXPECT_EQ(live, "first line\nsecond line, as the editor saved it\n");
  EXPECT_EQ(ReadHostFile(Run() + "/vault/C/notes.txt"), live);
  EXPECT_EQ(ReadHostFile(Run() + "/vault/DELETED/C/notes.txt"), live);
  EXPECT_EQ(ReadHostFile(Run() + "/vault/DELETED/C/notes.txt;1"), "first line\nsecond line\n");
  // The mount records went to the demo's folder, not the user's.
  EXPECT_TRUE(fs::exists(Run() + "/state/vaultix/mounts.json"));
}

TEST_F(DemoTest, RefusesAFolderThatIsNotEmptyAndLeavesItAlone) {
  fs::create_directories(Run());
  { std::ofstream(Run() + "/mine.txt") << "not the demo's"; }
  Ran r = Demo("--dir " + ShellQuote(Run()));
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_EQ(r.LastLine().rfind(kFailedVerdict, 0), 0u) << r.output;
  EXPECT_NE(r.LastLine().find("must be a missing or empty folder"), std::string::npos) << r.output;
  EXPECT_EQ(ReadHostFile(Run() + "/mine.txt"), "not the demo's");
  EXPECT_EQ(std::distance(fs::directory_iterator(Run()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vaultix::testing
