// vaultixd as a systemd service runs it: the readiness notification on
// $NOTIFY_SOCKET, sent only once the mount is live and the store attached,
// and the journal's "<N>"-prefixed lines on stderr instead of the log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"
#include "tools/control/protocol.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;

std::string Bin(const char* program) { return BuildTree() + "/bin/" + program; }

// Whether `path` is a FUSE mount point now (the kernel's mount table).
bool IsFuseMount(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point != path) continue;
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0) return true;
  }
  return false;
}

// A machine folder like the one `vaultix mount` writes: C: the protected
// files, S: the folder of the store s/vault, R: staging, V: the modules.
class DaemonServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Bin("vaultixd")) || !fs::exists(BuiltModuleDir() + "/VAULTIX.VXD")) {
      GTEST_SKIP() << "vaultixd or the modules are not built";
    }
    ASSERT_FALSE(folder_.empty());
    for (const char* d : {"c", "s", "staging", "mnt"}) fs::create_directories(folder_ + "/" + d);
    std::ofstream ini(folder_ + "/machine.ini");
    ini << "[drives]\nC = c\nS = s\nR = staging\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
      RunShell("fusermount3 -uz " + ShellQuote(folder_ + "/mnt") + " 2>/dev/null");
    }
    if (notifyFd_ >= 0) close(notifyFd_);
  }

  void InitStore() {
    CommandRun init =
        RunShell(ShellQuote(Bin("vaultix")) + " store init " + ShellQuote(folder_ + "/s/vault") + " --types TXT");
    ASSERT_EQ(init.exit, 0) << init.err;
  }

  // A socket like the one systemd gives a Type=notify service.
  void ListenForNotifications() {
    notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notifyFd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folder_ + "/notify";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    notifySocket_ = path;
  }

  // The next notification, "" when none comes within `wait`.
  std::string NextNotification(std::chrono::milliseconds wait) {
    pollfd p{notifyFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char message[4096];
    ssize_t n = recv(notifyFd_, message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
  }

  // Starts vaultixd in the foreground with `args`, stderr into a file,
  // with `environment` ("NAME=value") added.
  void StartDaemon(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    stderrPath_ = folder_ + "/stderr";
    daemon_ = fork();
    if (daemon_ == 0) {
      int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      unsetenv("NOTIFY_SOCKET");
      unsetenv("JOURNAL_STREAM");
      for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(Bin("vaultixd").c_str())};
      static std::string program;
      program = Bin("vaultixd");
      argv[0] = program.data();
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(daemon_, 0);
  }

  // Stops the daemon with SIGTERM; answers its exit code.
  int StopDaemon() {
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Whether the daemon has ended, reaping it then.
  bool DaemonEnded() {
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) != daemon_) return false;
    daemon_ = -1;
    return true;
  }

  TempDir tempDir_{"vxsvc-"};
  std::string folder_ = tempDir_.Path();
  std::string notifySocket_;
  std::string stderrPath_;
  int notifyFd_ = -1;
  pid_t daemon_ = -1;
};

// At the moment READY=1 arrives the mount point is a live FUSE mount and
// the store of --attach is attached; SIGTERM is announced as STOPPING=1.
TEST_F(DaemonServiceTest, ReadyIsNotifiedOnlyOnceTheMountIsLiveAndTheStoreAttached) {
  InitStore();
  ListenForNotifications();
  StartDaemon({"--machine", folder_, "--foreground", "--mount", folder_ + "/mnt", "--attach", folder_ + "/s/vault"},
              {"NOTIFY_SOCKET=" + notifySocket_});
  std::string message;
  bool mountLive = false;
  for (int i = 0; i < 300 && message.empty(); ++i) {
    message = NextNotification(std::chrono::milliseconds(100));
    if (message.empty() && DaemonEnded()) {
      std::string err = ReadHostFile(stderrPath_);
      if (err.find("cannot mount") != std::string::npos) GTEST_SKIP() << "no FUSE mount here: " << err;
      FAIL() << "the daemon ended before it was ready: " << err;
    }
  }
  mountLive = IsFuseMount(folder_ + "/mnt");
  ASSERT_EQ(message, "READY=1") << ReadHostFile(stderrPath_);
  EXPECT_TRUE(mountLive) << "READY=1 came before the mount was up";
  CommandRun list = RunShell(ShellQuote(Bin("vaultix")) + " --machine " + ShellQuote(folder_) + " --json list");
  ASSERT_EQ(list.exit, 0) << list.err;
  control::Json volumes = control::Json::parse(list.out, nullptr, false);
  ASSERT_TRUE(volumes.is_object()) << list.out;
  ASSERT_EQ(volumes["volumes"].size(), 1u) << list.out;
  EXPECT_EQ(volumes["volumes"][0]["path"], "S:\\VAULT");  // the engine's spelling

  kill(daemon_, SIGTERM);
  EXPECT_EQ(NextNotification(std::chrono::seconds(30)), "STOPPING=1");
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_FALSE(IsFuseMount(folder_ + "/mnt"));
}

// A store that cannot be attached stops the start: no READY=1 is sent and
// the daemon exits 1, so that systemd sees a failed start.
TEST_F(DaemonServiceTest, AStoreThatCannotBeAttachedFailsTheStartWithoutReady) {
  ListenForNotifications();
  StartDaemon({"--machine", folder_, "--foreground", "--attach", folder_ + "/s/missing"},
              {"NOTIFY_SOCKET=" + notifySocket_});
  int status = 0;
  waitpid(daemon_, &status, 0);
  daemon_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << ReadHostFile(stderrPath_);
  EXPECT_EQ(NextNotification(std::chrono::milliseconds(200)), "");
  EXPECT_NE(ReadHostFile(stderrPath_).find("cannot attach the store S:\\missing"), std::string::npos)
      << ReadHostFile(stderrPath_);
}

// Under the journal every line of the daemon's stderr is one event with
// a level prefix, and no log file is written; stderr that is not the
// stream $JOURNAL_STREAM names keeps the log file.
TEST_F(DaemonServiceTest, UnderTheJournalEachEventIsOneLevelPrefixedLineAndNoLogFileIsWritten) {
  struct Case {
    const char* what;
    bool flag;
    bool streamIsStderr;
    bool streamOfAnotherFile;
    bool journal;
  };
  const Case cases[] = {
      {"--journal", true, false, false, true},
      {"$JOURNAL_STREAM naming stderr", false, true, false, true},
      {"$JOURNAL_STREAM naming another file", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_ + "/vaultixd.log");
    if (notifyFd_ >= 0) close(notifyFd_);
    fs::remove(folder_ + "/notify");
    ListenForNotifications();
    std::vector<std::string> args{"--machine", folder_, "--foreground"};
    if (c.flag) args.push_back("--journal");
    std::vector<std::string> environment{"NOTIFY_SOCKET=" + notifySocket_};
    // The stream is the stderr file the daemon gets: made before it starts.
    stderrPath_ = folder_ + "/stderr";
    { std::ofstream touch(stderrPath_); }
    std::string other = folder_ + "/other";
    { std::ofstream touch(other); }
    struct stat st {};
    if (c.streamIsStderr || c.streamOfAnotherFile) {
      stat((c.streamIsStderr ? stderrPath_ : other).c_str(), &st);
      environment.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    // StartDaemon truncates the file, which keeps its inode.
    StartDaemon(args, environment);
    ASSERT_EQ(NextNotification(std::chrono::seconds(30)), "READY=1") << ReadHostFile(stderrPath_);
    ASSERT_EQ(StopDaemon(), 0);
    std::string err = ReadHostFile(stderrPath_);
    std::string log = ReadHostFile(folder_ + "/vaultixd.log");
    if (c.journal) {
      EXPECT_EQ(log, "");
      std::istringstream lines(err);
      int count = 0;
      for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, std::regex("<[3-6]>[^<].*"))) << "not one journal line: " << line;
      }
      EXPECT_GE(count, 3) << err;
      EXPECT_NE(err.find("<6>ready: serving "), std::string::npos) << err;
      EXPECT_NE(err.find("<5>stopping on Terminated"), std::string::npos) << err;
    } else {
      EXPECT_NE(log.find("ready: serving"), std::string::npos) << log;
      EXPECT_EQ(err.find("<6>"), std::string::npos) << err;
    }
  }
}

// A failed start is logged at the error level.
TEST_F(DaemonServiceTest, AFailedStartIsAnErrorLineInTheJournal) {
  StartDaemon({"--machine", folder_, "--foreground", "--journal", "--attach", folder_ + "/s/missing"}, {});
  int status = 0;
  waitpid(daemon_, &status, 0);
  daemon_ = -1;
  std::string err = ReadHostFile(stderrPath_);
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)<3>cannot start: cannot attach the store S:\\\\missing")))
      << err;
}

}  // namespace
}  // namespace vaultix::testing
