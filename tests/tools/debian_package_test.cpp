// The Debian package that `cpack -G DEB` builds, installed with apt on
// this machine and removed again: as root only, and only on a machine
// where vaultix is not installed already, so that the test leaves it as
// it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;

// dpkg's status is three words, and only a completed install gives these. A package removed with
// its configuration files left reads "deinstall ok config-files", and an unknown one prints
// nothing on stdout, so both count as not installed. The single quotes keep the shell from
// expanding ${Status}.
bool PackageInstalled() {
  return RunShell("dpkg-query -W -f='${Status}' vaultix").out.find("install ok installed") != std::string::npos;
}

class DebianPackageTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here at once and the test body does not run, but
  // TearDown still does. It relies on lockFd_ staying -1 and installedHere_ staying false until
  // there is something to undo.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (RunShell("command -v apt-get && command -v dpkg-deb && command -v cpack").exit != 0) {
      GTEST_SKIP() << "apt-get, dpkg-deb or cpack is missing";
    }
    if (RunShell("apt-get check -q").exit != 0) GTEST_SKIP() << "apt is not usable here (apt-get check fails)";
    // Two runs at once (two build trees' suites) would remove each other's
    // package: one at a time.
    lockFd_ = open("/tmp/vaultix-debian-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd_, 0);
    ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);
    // Asked only while holding the lock: earlier, the package of another run still in progress
    // would look like the machine's own and this run would skip.
    if (PackageInstalled()) GTEST_SKIP() << "vaultix is installed on this machine already: the test would change it";
    ASSERT_FALSE(folder_.empty());
  }
  // installedHere_ keeps a package that was there before from being removed. After a full run the
  // test has removed its own, so only the purge is left to do, which clears what apt remove keeps,
  // such as configuration files.
  void TearDown() override {
    if (installedHere_ && PackageInstalled()) RunShell("apt-get remove -y -q -o DPkg::Lock::Timeout=300 vaultix");
    if (installedHere_) RunShell("dpkg --purge vaultix");
    // Closing the descriptor releases the lock, so it comes after the removal: the next run must
    // not meet this package.
    if (lockFd_ >= 0) close(lockFd_);
  }

  TempDir tempDir_{"vxdeb-"};
  std::string folder_ = tempDir_.Path();
  bool installedHere_ = false;
  int lockFd_ = -1;
};

TEST_F(DebianPackageTest, AptInstallsThePackageItWorksAndAptRemoveTakesEveryFileAway) {
  CommandRun pack = RunShell("cpack -G DEB --config " + ShellQuote(BuildTree() + "/CPackConfig.cmake") + " -B " +
                             ShellQuote(folder_));
  ASSERT_EQ(pack.exit, 0) << pack.out << pack.err;
  std::vector<std::string> debs;
  // Only the top level is searched, so whatever cpack stages in subfolders is not counted.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vaultix_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
      debs.push_back(entry.path().string());
    }
  }
  ASSERT_EQ(debs.size(), 1u) << pack.out;
  const std::string deb = debs[0];
  std::string depends = RunShell("dpkg-deb -f " + ShellQuote(deb) + " Depends").out;
  for (const char* needed : {"fuse3", "libfuse3-3", "libsqlite3-0", "libstdc++6"}) {
    EXPECT_NE(depends.find(needed), std::string::npos) << needed << " not in Depends: " << depends;
  }

  // Set before apt runs, so that an install that fails halfway is cleaned up too.
  installedHere_ = true;
  CommandRun install = RunShell(
      "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "
      "-o DPkg::Lock::Timeout=300 " +
      ShellQuote(deb));
  ASSERT_EQ(install.exit, 0) << install.out << install.err;
  ASSERT_TRUE(PackageInstalled());
  std::vector<std::string> files;
  {
    // Listed while the package is installed, since dpkg drops the list on removal. Directories are
    // left out: shared ones such as /usr/bin stay.
    std::istringstream listed(RunShell("dpkg -L vaultix").out);
    for (std::string path; std::getline(listed, path);) {
      if (fs::is_regular_file(path)) files.push_back(path);
    }
  }
  EXPECT_FALSE(files.empty());

  // Installed as the package lays it out: the programs on PATH, the pages
  // where man looks, the stripped modules loadable from /usr/lib/vaultix.
  CommandRun help = RunShell("env -u VAULTIX_MODULE_DIR -u VAULTIXD PATH=/usr/bin:/bin vaultix --help");
  // Expectations, not assertions, from here on: after a failed one the removal below is still
  // tested.
  EXPECT_EQ(help.exit, 0) << help.err;
  CommandRun version = RunShell("env -u VAULTIX_MODULE_DIR -u VAULTIXD PATH=/usr/bin:/bin vaultix --version");
  EXPECT_EQ(version.exit, 0) << version.err;
  EXPECT_EQ(version.out.rfind("vaultix ", 0), 0u) << version.out;
  for (const char* page : {"vaultix", "vaultixd"}) {
    // With -w, man prints where it found the page instead of showing it.
    CommandRun where = RunShell(std::string("man -w ") + page);
    EXPECT_EQ(where.exit, 0) << page << ": " << where.err;
    EXPECT_EQ(where.out.rfind("/usr/share/man/", 0), 0u) << where.out;
  }
  EXPECT_NE(ReadHostFile("/usr/lib/systemd/user/vaultix@.service").find("ExecStart=/usr/bin/vaultixd "),
            std::string::npos);
  CommandRun init = RunShell("env -u VAULTIX_MODULE_DIR PATH=/usr/bin:/bin vaultix store init " +
                             ShellQuote(folder_ + "/store") + " --types TXT");
  EXPECT_EQ(init.exit, 0) << init.err;
  CommandRun show =
      RunShell("env -u VAULTIX_MODULE_DIR PATH=/usr/bin:/bin vaultix store show " + ShellQuote(folder_ + "/store"));
  EXPECT_NE(show.out.find("TXT"), std::string::npos) << show.out << show.err;

  CommandRun remove =
      RunShell("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 vaultix");
  EXPECT_EQ(remove.exit, 0) << remove.out << remove.err;
  EXPECT_FALSE(PackageInstalled());
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(file)) << file << " is left after apt remove";
  // The list above holds no directories, so the package's own is checked apart.
  EXPECT_FALSE(fs::exists("/usr/lib/vaultix"));
}

}  // namespace
}  // namespace vaultix::testing
