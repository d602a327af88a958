// What `vaultix mount` leaves on the host is the owner's alone: a private
// file's store copy and the store's folders (directory store), the
// container (volume store), the machine folder, machine.ini, the daemon's
// log and pid file, also when an earlier version left them looser. As
// another user (uid 65534), reading any of them is refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// The permission bits of `path`, or -1 when it cannot be looked at.
int ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string Octal(int mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The errno with which a child running as kOtherUser fails to open `path`
// for reading; 0 when the open succeeds; -1 when the child cannot become
// that user.
int OtherUsersOpenError(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(255);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

class StorePermissionsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the driver modules are not built";
    ASSERT_TRUE(m_.Create());
    // Others may pass through the test's folder, so that only the modes
    // of what the mount made decide what they can read.
    ASSERT_EQ(chmod(m_.Folder().c_str(), 0755), 0);
  }
  MountedMachine m_;
};

TEST_P(StorePermissionsTest, StoreAndMachineFilesAreTheOwnersAlone) {
  const std::string type = GetParam();
  // Left looser by an earlier machine: put right at mount.
  ASSERT_EQ(chmod(m_.Machine().c_str(), 0755), 0);
  for (const char* name : {"machine.ini", "vaultixd.log", "vaultixd.pid"}) {
    WriteHostFile(m_.Machine() + "/" + name, "");
    ASSERT_EQ(chmod((m_.Machine() + "/" + name).c_str(), 0644), 0);
  }
  MountResult mounted = m_.Mount(type, 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << m_.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();

  Ran r = m_.Sh(
      "umask 077 && mkdir private && printf 'the secret\\n' > private/secret.txt && "
      "chmod 0700 private && chmod 0600 private/secret.txt");
  ASSERT_EQ(r.exit, 0) << r.Text();
  ASSERT_EQ(m_.WaitIdle(), "");
  ASSERT_EQ(m_.RestoreAndCompare("private/secret.txt", m_.Live("private/secret.txt")), "");

  struct Expected {
    std::string path;
    int mode;
  };
  std::vector<Expected> expected = {
      {m_.Machine(), 0700},
      {m_.Machine() + "/machine.ini", 0600},
      {m_.Machine() + "/vaultixd.log", 0600},
      {m_.Machine() + "/vaultixd.pid", 0600},
      {m_.Machine() + "/scanner", 0700},
  };
  if (type == "dir") {
    expected.push_back({m_.Store(), 0700});
    expected.push_back({m_.Store() + "/C", 0700});
    expected.push_back({m_.Store() + "/C/private", 0700});
    expected.push_back({m_.Store() + "/C/private/secret.txt", 0600});
  } else {
    expected.push_back({m_.Store(), 0600});
  }
  for (const Expected& e : expected) EXPECT_EQ(Octal(ModeOf(e.path)), Octal(e.mode)) << e.path;

  if (geteuid() != 0) GTEST_SKIP() << "not root: no other user can be tried";
  std::vector<std::string> unreadable = {m_.Machine() + "/machine.ini", m_.Machine() + "/vaultixd.log", m_.Store()};
  if (type == "dir") unreadable.push_back(m_.Store() + "/C/private/secret.txt");
  for (const std::string& path : unreadable) {
    int e = OtherUsersOpenError(path);
    ASSERT_NE(e, -1) << "cannot act as uid " << kOtherUser;
    EXPECT_EQ(e, EACCES) << path << " opens for another user (" << std::strerror(e) << ")";
  }
  EXPECT_EQ(m_.Unmount().exit, 0);
}

// A directory store's copy takes its live file's permission bits when it
// is written (the owner's write bit stays with the read-only attribute);
// set-id bits never reach the store.
TEST_P(StorePermissionsTest, ADirectoryStoreCopyTakesItsLiveFilesBitsWhenWritten) {
  if (std::string(GetParam()) != "dir") GTEST_SKIP() << "a volume store keeps no host modes: its container is 0600";
  MountResult mounted = m_.Mount("dir", 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << m_.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  struct Case {
    const char* name;
    const char* liveMode;
    int copyMode;
  };
  const Case cases[] = {
      {"run.txt", "0755", 0755},    {"shared.txt", "0640", 0640}, {"private.txt", "0600", 0600},
      {"locked.txt", "0444", 0444}, {"setid.txt", "6755", 0755},
  };
  for (const Case& c : cases) {
    // Made first, its bits changed, then written again: the write opens the
    // copy, which takes the bits the live file has then.
    Ran r = m_.Sh(std::string("printf one > ") + c.name + " && chmod " + c.liveMode + " " + c.name + " && chmod u+w " +
                  c.name + " && printf two >> " + c.name + " && chmod " + c.liveMode + " " + c.name);
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.Text();
  }
  ASSERT_EQ(m_.WaitIdle(), "");
  for (const Case& c : cases) {
    EXPECT_EQ(Octal(ModeOf(m_.Store() + "/C/" + c.name) & ~0200), Octal(c.copyMode & ~0200)) << c.name;
    EXPECT_EQ(m_.RestoreAndCompare(c.name, m_.Live(c.name)), "") << c.name;
  }
  EXPECT_EQ(m_.Unmount().exit, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, StorePermissionsTest, ::testing::Values("dir", "vol"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace vaultix::e2e
