// `vaultix mount --allow-other` as a user works: the daemon (running as
// root) mounts for every user with the kernel checking the modes that the
// mount shows, another user's new files and directories are that user's,
// and what that user writes into a protected file reaches the store like
// anyone's. Links and special files made through the mount stay outside
// protection: verify passes with them in place. Skipped where /dev/fuse is
// missing, mounting is refused, or the test does not run as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

class MountPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the driver modules are not built";
    if (geteuid() != 0) GTEST_SKIP() << "not root: the mount does not give new entries to their callers";
    if (Shell("command -v setpriv").exit != 0) GTEST_SKIP() << "no setpriv to act as another user";
    ASSERT_TRUE(m_.Create());
    // The other user reaches the mountpoint through the test's folder.
    ASSERT_EQ(chmod(m_.Folder().c_str(), 0755), 0);
  }
  // Runs `script` in the mountpoint as user and group 1234.
  Ran AsOther(const std::string& script) {
    return m_.Sh("setpriv --reuid=1234 --regid=1234 --clear-groups sh -c " + Quote(script));
  }
  MountedMachine m_;
};

TEST_F(MountPosixTest, AllowOtherLetsAnotherUserWorkInTheMountUnderTheirOwnName) {
  MountResult mounted = m_.Mount("dir", 0, "--allow-other");
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << m_.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();

  std::string options;
  {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      if (line.find(" " + m_.Mountpoint() + " ") != std::string::npos) options = line;
    }
  }
  EXPECT_NE(options.find("allow_other"), std::string::npos) << options;
  EXPECT_NE(options.find("default_permissions"), std::string::npos) << options;

  Ran r = m_.Sh(
      "mkdir shared && chmod 1777 shared && printf 'root only\\n' > shared/root.txt && chmod 644 shared/root.txt");
  ASSERT_EQ(r.exit, 0) << r.Text();
  r = AsOther(
      "umask 022 && cd shared && seq 1 3000 > mine.txt && mkdir mydir && seq 1 10 > mydir/inner.doc && "
      "ln -s mine.txt link && mkfifo pipe");
  ASSERT_EQ(r.exit, 0) << r.Text();
  for (const char* name : {"shared/mine.txt", "shared/mydir", "shared/mydir/inner.doc", "shared/link", "shared/pipe"}) {
    struct stat st {};
    ASSERT_EQ(lstat(m_.Live(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 1234u) << name;
    EXPECT_EQ(st.st_gid, 1234u) << name;
  }
  // The kernel refuses what the modes refuse.
  EXPECT_NE(AsOther("printf more >> shared/root.txt").exit, 0);
  EXPECT_EQ(ReadHostFile(m_.Live("shared/root.txt")), "root only\n");

  ASSERT_EQ(m_.WaitIdle(), "");
  Ran verified = m_.Verify();
  EXPECT_EQ(verified.exit, 0) << verified.Text();
  EXPECT_EQ(m_.CompareAllWithStore(), "");
  Ran u = m_.Unmount();
  EXPECT_EQ(u.exit, 0) << u.Text();
}

}  // namespace
}  // namespace vaultix::e2e
