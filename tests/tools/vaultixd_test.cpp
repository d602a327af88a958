// The daemon and the command end to end: vaultixd runs a machine in a
// temporary folder, the vaultix binary drives it over the control socket,
// and the tests look at what lands on the host (live files, the directory
// store's folder, "$CFG").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"
#include "tools/control/protocol.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;
using control::Json;

// The programs lie in bin, next to the folder of the built modules.
std::string BinDir() { return fs::path(BuiltModuleDir()).parent_path().string() + "/bin"; }

struct Ran : CommandRun {
  // Parses without exceptions: output that is not JSON gives a discarded value.
  Json json() const { return Json::parse(out, nullptr, false); }
};

std::string Quote(const std::string& s) { return ShellQuote(s); }
Ran Shell(const std::string& command) { return {RunShell(command)}; }

// Repeatable noise from a xorshift generator: the same size and seed give the same bytes, so a
// lost or shifted block shows up in a comparison. The + 1 keeps seed 0 from starting at 0, a state
// the generator would never leave.
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Signal 0 only asks whether the process exists. Just ESRCH counts as gone; a process that may not
// be signalled is still there.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A machine folder for the daemon: C: the protected files (c/DOCS), S: the
// folder holding the directory store s/vault, R: the staging folder, V:
// the built modules.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BinDir() + "/vaultixd") || !fs::exists(BinDir() + "/vaultix") ||
        !fs::exists(BuiltModuleDir() + "/VAULTIX.VXD")) {
      GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    }
    ASSERT_FALSE(folder_.empty());
    for (const char* d : {"c/DOCS", "s", "staging", "out"}) fs::create_directories(folder_ + "/" + d);
    std::ofstream ini(folder_ + "/machine.ini");
    ini << "[drives]\nC = c\nS = s\nR = staging\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  void TearDown() override {
    pid_t pid = Pid();
    if (pid > 0 && !ProcessGone(pid)) {
      Cli("unmount");
      WaitGone(pid);
    }
  }

  Ran Cli(const std::string& args) {
    return Shell(Quote(BinDir() + "/vaultix") + " --machine " + Quote(folder_) + " " + args);
  }
  Ran InitStore(uint32_t delayMs) {
    return Cli("store init " + Quote(Store()) + " --types DOC,TXT --protect 'C:\\DOCS\\' --delay-ms " +
               std::to_string(delayMs) + " --keep-seconds 3600");
  }
  Ran StartDaemon(const std::string& extra = "") {
    return Shell(Quote(BinDir() + "/vaultixd") + " --machine " + Quote(folder_) + " " + extra);
  }
  // Starts a daemon with the store attached; answers the volume handle.
  uint32_t StartWithStore(uint32_t delayMs) {
    Ran init = InitStore(delayMs);
    EXPECT_EQ(init.exit, 0) << init.err;
    Ran daemon = StartDaemon();
    EXPECT_EQ(daemon.exit, 0) << daemon.err;
    Ran attach = Cli("--json attach 'S:\\vault' --type dir");
    EXPECT_EQ(attach.exit, 0) << attach.out << attach.err;
    return attach.json().value("handle", 0u);
  }
  pid_t Pid() const {
    std::ifstream in(folder_ + "/vaultixd.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  static bool WaitGone(pid_t pid) {
    if (pid <= 0) return false;
    for (int i = 0; i < 600; ++i) {
      if (ProcessGone(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until no baseline runs any more (bounded); answers the last
  // status, null when the daemon did not answer.
  Json WaitForBaselines(int seconds = 120) {
    Json status;
    for (int i = 0; i < seconds * 20; ++i) {
      status = Cli("--json status").json();
      if (!status.is_object() || !status.contains("baseline")) return nullptr;
      bool running = false;
      for (const Json& b : status["baseline"]) running |= b["state"] == "running" || b["state"] == "waiting";
      if (!running) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  }
  // The kind of each finding of `vaultix --json verify`, by DOS path.
  static std::map<std::string, std::string> KindsByPath(const Json& verify) {
    std::map<std::string, std::string> kinds;
    for (const Json& p : verify.value("problems", Json::array())) kinds[p["path"]] = p["kind"];
    return kinds;
  }
  std::string Store() const { return folder_ + "/s/vault"; }
  std::string Live(const std::string& rel) const { return folder_ + "/c/" + rel; }
  std::string Copy(const std::string& rel) const { return Store() + "/C/" + rel; }

  TempDir tempDir_{"vxd-"};  // short: a socket path has a small limit
  std::string folder_ = tempDir_.Path();
};

TEST_F(DaemonTest, SocketIsPrivateAnswersPingAndASecondDaemonIsRefused) {
  Ran daemon = StartDaemon();
  ASSERT_EQ(daemon.exit, 0) << daemon.err;
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/vaultixd.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(Pid(), 0);

  Json ping;
  std::string error;
  ASSERT_TRUE(control::CallDaemon(folder_, {{"op", "ping"}}, &ping, &error)) << error;
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["pid"], Pid());
  EXPECT_EQ(ping["signature"]["value"], 0x56583935u) << "the driver answered code 1";
  EXPECT_EQ(ping["stagingDrive"], "R");

  Ran second = StartDaemon("--foreground");
  EXPECT_EQ(second.exit, 3);
  EXPECT_NE(second.err.find("another vaultixd (pid " + std::to_string(Pid()) + ")"), std::string::npos) << second.err;

  // The raw gateway is no operation; a bad line is refused and the
  // connection stays usable.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, control::SocketPath(folder_).c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(control::WriteAll(fd, "not json\n{\"op\":\"call-provider\",\"slot\":9}\n{\"op\":\"ping\"}\n"));
  std::string buffer, line;
  std::vector<Json> answers;
  for (int i = 0; i < 3 && control::ReadLine(fd, &buffer, &line, &error) == 1; ++i)
    answers.push_back(Json::parse(line));
  close(fd);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["code"], 87);
  EXPECT_EQ(answers[1]["code"], 1) << "the provider gateway is not offered";
  EXPECT_EQ(answers[2]["ok"], true);

  // A peer of another uid is refused even when it can reach the socket.
  if (geteuid() == 0) {
    chmod(folder_.c_str(), 0711);
    chmod((folder_ + "/vaultixd.sock").c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
      if (setuid(65534) != 0) _exit(10);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
      control::WriteAll(c, "{\"op\":\"list\"}\n");
      std::string b, l, e;
      if (control::ReadLine(c, &b, &l, &e) != 1) _exit(12);
      _exit(Json::parse(l).value("code", 0u) == 5 ? 0 : 13);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST_F(DaemonTest, StoreOperationsThroughTheCommand) {
  uint32_t handle = StartWithStore(0);
  ASSERT_NE(handle, 0u);
  Ran list = Cli("--json list");
  ASSERT_EQ(list.exit, 0);
  ASSERT_EQ(list.json()["volumes"].size(), 1u);
  EXPECT_EQ(list.json()["volumes"][0]["path"], "S:\\VAULT");
  EXPECT_EQ(list.json()["volumes"][0]["handle"], handle);

  // Store contents laid down on the host: a live copy and a deleted one.
  WriteHostFile(Live("DOCS/A.DOC"), "alpha");
  WriteHostFile(Copy("DOCS/A.DOC"), "alpha");
  WriteHostFile(Store() + "/DELETED/C/DOCS/GONE.TXT", "gone for now");

  Ran where = Cli("--json where 'C:\\DOCS\\A.DOC'");
  ASSERT_EQ(where.exit, 0) << where.err;
  ASSERT_EQ(where.json()["copies"].size(), 1u);
  EXPECT_EQ(where.json()["copies"][0]["deleted"], false);
  EXPECT_EQ(where.json()["copies"][0]["size"], 5);
  Ran byHost = Cli("--json where " + Quote(Live("DOCS/A.DOC")));
  EXPECT_EQ(byHost.json()["copies"], where.json()["copies"]) << "a host path on drive C: is the same file";
  Ran gone = Cli("--json where 'C:\\DOCS\\GONE.TXT'");
  ASSERT_EQ(gone.json()["copies"].size(), 1u);
  EXPECT_EQ(gone.json()["copies"][0]["deleted"], true);

  Ran deleted = Cli("--json deleted");
  ASSERT_EQ(deleted.exit, 0) << deleted.err;
  Json entries = deleted.json()["stores"][0]["entries"];
  ASSERT_EQ(entries.size(), 1u) << deleted.out;
  EXPECT_EQ(entries[0]["path"], "C:\\DOCS\\GONE.TXT");
  EXPECT_EQ(entries[0]["purgeLimit"].get<uint64_t>(), entries[0]["stamp"].get<uint64_t>() + 3600ull * 10000000ull);

  Ran stats = Cli("--json stats");
  ASSERT_EQ(stats.exit, 0) << stats.err;
  Json s = stats.json()["stores"][0];
  EXPECT_EQ(s["liveEntries"], 1);
  EXPECT_EQ(s["liveBytes"], 5);
  EXPECT_EQ(s["deletedEntries"], 1);
  EXPECT_EQ(s["deletedBytes"], 12);
  EXPECT_EQ(s["quotaPercent"], 90);

  Ran status = Cli("--json status");
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(status.json()["enabled"], true);
  EXPECT_EQ(status.json()["volumes"].size(), 1u);

  // verify: equal, then drift of each kind (the host writes bypass the
  // engine on purpose).
  EXPECT_EQ(Cli("verify").exit, 0);
  WriteHostFile(Live("DOCS/A.DOC"), "alphA");
  Ran drift = Cli("--json verify");
  EXPECT_EQ(drift.exit, 4);
  ASSERT_EQ(drift.json()["problems"].size(), 1u);
  EXPECT_EQ(drift.json()["problems"][0]["kind"], "content");
  fs::remove(Live("DOCS/A.DOC"));
  EXPECT_EQ(Cli("--json verify").json()["problems"][0]["kind"], "missing-live");
  WriteHostFile(Live("DOCS/A.DOC"), "alpha");

  // Restores of several files: the name clash is reported, the other
  // file is still restored.
  WriteHostFile(folder_ + "/out/A.DOC", "in the way");
  Ran restore = Cli("--json restore 'C:\\DOCS\\A.DOC' 'C:\\DOCS\\GONE.TXT' --deleted --to " + Quote(folder_ + "/out"));
  EXPECT_EQ(restore.exit, 3);
  Json results = restore.json()["results"];
  ASSERT_EQ(results.size(), 2u) << restore.out;
  EXPECT_EQ(results[0]["ok"], false) << "A.DOC has no deleted copy";
  EXPECT_EQ(results[1]["ok"], true);
  EXPECT_EQ(ReadHostFile(folder_ + "/out/GONE.TXT"), "gone for now");
  Ran clash = Cli("--json restore 'C:\\DOCS\\A.DOC' 'C:\\DOCS\\GONE.TXT' --to " + Quote(folder_ + "/out"));
  EXPECT_EQ(clash.exit, 3);
  EXPECT_EQ(clash.json()["results"][0]["error"]["code"], 80) << "the destination exists";
  EXPECT_EQ(clash.json()["results"][1]["error"]["code"], 2) << "GONE.TXT has no live copy";
  EXPECT_EQ(ReadHostFile(folder_ + "/out/A.DOC"), "in the way");
  EXPECT_EQ(Cli("restore 'C:\\DOCS\\A.DOC' --overwrite --to " + Quote(folder_ + "/out")).exit, 0);
  EXPECT_EQ(ReadHostFile(folder_ + "/out/A.DOC"), "alpha");

  Ran detach = Cli("--json detach " + std::to_string(handle));
  EXPECT_EQ(detach.exit, 0) << detach.out;
  EXPECT_TRUE(Cli("--json list").json()["volumes"].empty());
  Ran again = Cli("--json detach " + std::to_string(handle));
  EXPECT_EQ(again.exit, 3);
  EXPECT_EQ(again.json()["error"]["code"], 6);
  EXPECT_EQ(again.json()["error"]["message"], "The handle is invalid.");
  EXPECT_EQ(again.json()["error"]["name"], "ERROR_INVALID_HANDLE");
}

// A restore into the protected folder is written through the machine, so
// the engine captures it; with a long work delay that work is still queued
// when SIGTERM arrives, and the shutdown must complete it.
TEST_F(DaemonTest, SigtermInTheMiddleOfDeferredWorkLeavesEveryStoreCopyEqualToItsLiveFile) {
  ASSERT_NE(StartWithStore(600000), 0u);
  std::string content = Pattern(100000, 7);
  WriteHostFile(Store() + "/DELETED/C/DOCS/BIG.DOC", content);
  Ran restore = Cli("restore --deleted 'C:\\DOCS\\BIG.DOC'");
  ASSERT_EQ(restore.exit, 0) << restore.err;
  EXPECT_EQ(ReadHostFile(Live("DOCS/BIG.DOC")), content);
  Ran status = Cli("--json status");
  EXPECT_GE(status.json()["queued"]["waiting"].get<uint32_t>() + status.json()["queued"]["ready"].get<uint32_t>(), 1u)
      << "the copy's work should still be deferred: " << status.out;
  EXPECT_NE(ReadHostFile(Copy("DOCS/BIG.DOC")), content) << "the store copy was already complete before the shutdown";

  pid_t pid = Pid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitGone(pid)) << "the daemon did not exit";
  EXPECT_EQ(ReadHostFile(Copy("DOCS/BIG.DOC")), content) << "the deferred work was lost at shutdown";
  std::string cfg = ReadHostFile(Store() + "/$CFG");
  ASSERT_GE(cfg.size(), 20u);
  EXPECT_EQ(cfg[16] & 1, 0) << "the in-use flag stayed set";
  EXPECT_FALSE(fs::exists(folder_ + "/vaultixd.sock"));
  EXPECT_FALSE(fs::exists(folder_ + "/vaultixd.pid"));
  EXPECT_NE(ReadHostFile(folder_ + "/vaultixd.log").find("machine stopped"), std::string::npos);
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A store that cannot take a copy (a file stands where the store's C folder
// belongs): the copy falls behind, the daemon's log says so once with the
// path, the store and the error, however often the work is tried again,
// and status counts it. Once the folder can be made again the copy catches
// up on its own, the log says that once too, and verify finds no drift.
TEST_F(DaemonTest, AFailingStoreCopyIsLoggedOnceCountedInStatusAndCatchesUp) {
  ASSERT_NE(StartWithStore(0), 0u);
  std::string content = Pattern(50000, 9);
  WriteHostFile(Store() + "/DELETED/C/DOCS/A.DOC", content);
  WriteHostFile(Store() + "/C", "not a folder");
  Ran restore = Cli("restore --deleted 'C:\\DOCS\\A.DOC'");
  ASSERT_EQ(restore.exit, 0) << restore.err;
  EXPECT_EQ(ReadHostFile(Live("DOCS/A.DOC")), content) << "the live file is written whatever the store does";

  const std::string behind = "store copy behind: C:\\DOCS\\A.DOC in S:\\VAULT";
  auto log = [&] { return ReadHostFile(folder_ + "/vaultixd.log"); };
  for (int i = 0; i < 200 && log().find(behind) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(log().find(behind), std::string::npos) << log();
  // Several more tries (pauses of 0.5, 1 and 2 s) add no line.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(Occurrences(log(), behind), 1u) << log();
  EXPECT_NE(log().find("ERROR_"), std::string::npos) << "the error's name is missing: " << log();

  // A store that refuses a copy is degraded: status says so and exits 5.
  Ran status = Cli("--json status");
  ASSERT_EQ(status.exit, 5) << status.err;
  EXPECT_EQ(status.json()["copiesBehind"], 1) << status.out;
  ASSERT_EQ(status.json()["volumes"].size(), 1u);
  EXPECT_EQ(status.json()["volumes"][0]["copiesBehind"], 1) << status.out;
  EXPECT_TRUE(status.json()["volumes"][0]["lastErrorName"].is_string()) << status.out;
  Ran text = Cli("status");
  EXPECT_NE(text.out.find("copies behind  1"), std::string::npos) << text.out;
  // While the store refuses the copy, verify cannot say all is well.
  Ran refused = Cli("verify");
  EXPECT_EQ(refused.exit, 4) << refused.out;
  EXPECT_NE(refused.out.find("behind\tS:\\VAULT: 1 store copies"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("all equal"), std::string::npos) << refused.out;
  EXPECT_EQ(Cli("--json verify").json()["copiesBehind"], 1);

  fs::remove(Store() + "/C");
  const std::string caughtUp = "store copy caught up: C:\\DOCS\\A.DOC in S:\\VAULT";
  for (int i = 0; i < 800 && log().find(caughtUp) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(log().find(caughtUp), std::string::npos) << "the copy did not catch up on its own: " << log();
  EXPECT_EQ(ReadHostFile(Copy("DOCS/A.DOC")), content);
  EXPECT_EQ(Occurrences(log(), behind), 1u);
  EXPECT_EQ(Occurrences(log(), caughtUp), 1u);
  EXPECT_EQ(Cli("--json status").json()["copiesBehind"], 0);
  Ran verify = Cli("verify");
  EXPECT_EQ(verify.exit, 0) << verify.out << verify.err;
}

// A file written through the mount under a name that the machine's code
// page cannot spell: under 437 the engine passes it on unprotected, the
// daemon logs the name once, status counts it and verify lists it and
// fails; under UTF-8 the same name is protected like any other.
TEST_F(DaemonTest, ANameTheEngineCannotProtectIsLoggedOnceCountedInStatusAndFailsVerify) {
  const std::string name = "DOCS/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.DOC";  // Cyrillic
  const std::string dosName = "C:\\DOCS\\\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.DOC";
  const std::string line = "name not protectable: " + dosName;
  const std::string ini = ReadHostFile(folder_ + "/machine.ini");
  for (const char* codePage : {"437", "UTF-8"}) {
    SCOPED_TRACE(codePage);
    const bool utf8 = std::string(codePage) == "UTF-8";
    WriteHostFile(folder_ + "/machine.ini", std::string("[machine]\ncode_page = ") + codePage + "\n" + ini);
    fs::remove_all(folder_ + "/s/vault");
    fs::remove_all(folder_ + "/c/DOCS");
    fs::create_directories(folder_ + "/c/DOCS");
    fs::remove(folder_ + "/vaultixd.log");
    std::string mountpoint = folder_ + "/mnt";
    fs::create_directories(mountpoint);
    ASSERT_EQ(InitStore(0).exit, 0);
    Ran daemon = StartDaemon("--mount " + Quote(mountpoint) + " --drive C");
    if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
    ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
    for (const char* content : {"first", "second"}) WriteHostFile(mountpoint + "/" + name, content);
    WriteHostFile(mountpoint + "/DOCS/PLAIN.DOC", "plain");
    EXPECT_EQ(ReadHostFile(Live(name)), "second") << "the file itself must be written";
    EXPECT_EQ(ReadHostFile(Copy("DOCS/PLAIN.DOC")), "plain");

    auto log = [&] { return ReadHostFile(folder_ + "/vaultixd.log"); };
    if (!utf8) {
      for (int i = 0; i < 100 && log().find(line) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_NE(log().find(line), std::string::npos) << log();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several polls
    }
    Ran status = Cli("--json status");
    ASSERT_EQ(status.exit, 0) << status.err;
    EXPECT_EQ(status.json()["namesNotProtectable"], utf8 ? 0 : 1) << status.out;
    EXPECT_NE(Cli("status").out.find(utf8 ? "not protectable 0" : "not protectable 1 names"), std::string::npos);
    Ran verify = Cli("verify");
    EXPECT_EQ(verify.exit, utf8 ? 0 : 4) << verify.out << verify.err;
    EXPECT_EQ(verify.out.find("not-protectable\t" + dosName) != std::string::npos, !utf8) << verify.out;
    Ran verifyJson = Cli("--json verify");
    if (!utf8) {
      ASSERT_EQ(verifyJson.json()["notProtectable"].size(), 1u) << verifyJson.out;
      EXPECT_EQ(verifyJson.json()["notProtectable"][0]["path"], dosName);
      EXPECT_EQ(verifyJson.json()["notProtectable"][0]["kind"], "not-protectable");
    }
    pid_t pid = Pid();
    EXPECT_EQ(Cli("unmount").exit, 0);
    ASSERT_TRUE(WaitGone(pid));
    EXPECT_EQ(Occurrences(log(), line), utf8 ? 0u : 1u) << log();
    EXPECT_EQ(fs::exists(Copy(name)), utf8) << "under UTF-8 the name has its copy; under 437 none";
    if (utf8) {
      EXPECT_EQ(ReadHostFile(Copy(name)), "second");
    }
  }
}

// The folder `store init` makes for a directory store is its owner's
// alone, like the copies and folders the store makes in it later.
TEST_F(DaemonTest, StoreInitMakesADirectoryStoresFolderItsOwnersAlone) {
  const mode_t saved = umask(022);
  Ran init = InitStore(0);
  umask(saved);
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_EQ(fs::status(Store()).permissions(), fs::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(stat((Store() + "/$CFG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the store's settings are readable by others";
}

TEST_F(DaemonTest, CommandExitCodesAndMessages) {
  Ran help = Cli("--help");
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("4  verify found"), std::string::npos) << help.out;
  EXPECT_EQ(Cli("no-such-command").exit, 1);
  Ran unreachable = Cli("--json status");
  EXPECT_EQ(unreachable.exit, 2);
  EXPECT_EQ(unreachable.json()["error"]["unreachable"], true);
  EXPECT_NE(Cli("list").err.find("no daemon answers"), std::string::npos);

  Ran daemon = StartDaemon();
  ASSERT_EQ(daemon.exit, 0) << daemon.err;
  Ran missing = Cli("attach 'S:\\NOSTORE' --type dir");
  EXPECT_EQ(missing.exit, 3);
  EXPECT_NE(missing.err.find("(ERROR_PATH_NOT_FOUND: The system cannot find the path specified.)"), std::string::npos)
      << missing.err;
  Ran enable = Cli("--json enable off");
  EXPECT_EQ(enable.json()["enabled"], false);
  EXPECT_EQ(Cli("--json enable status").json()["enabled"], false);
  EXPECT_EQ(Cli("--json enable on").json()["enabled"], true);
  EXPECT_EQ(Cli("where /nowhere/at/all").exit, 1);
  Ran stop = Cli("unmount");
  EXPECT_EQ(stop.exit, 0) << stop.err;
  EXPECT_EQ(Cli("status").exit, 2);
}

// The whole product path: `vaultix mount`, a program writing under the
// mount, `vaultix unmount`. Needs /dev/fuse and a daemon with the front end.
TEST_F(DaemonTest, MountProtectsWritesOfProgramsAndUnmountFlushesThem) {
  std::string dir = folder_ + "/docs", mountpoint = folder_ + "/mnt", store = folder_ + "/vault2";
  fs::create_directories(dir);
  fs::create_directories(mountpoint);
  std::string machine = folder_ + "/m";
  // Mount records go to the test's folder, not the user's state folder.
  std::string env = "XDG_STATE_HOME=" + Quote(folder_ + "/state") + " ";
  Ran mount = Shell(env + Quote(BinDir() + "/vaultix") + " --machine " + Quote(machine) + " mount " + Quote(dir) + " " +
                    Quote(mountpoint) + " --store " + Quote(store) + " --types TXT --delay-ms 60000");
  if (mount.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << mount.err;
  std::string content = Pattern(50000, 3);
  WriteHostFile(mountpoint + "/notes.txt", content);
  // The machine the command made names files in UTF-8: a name outside
  // every single-byte code page has its own copy.
  EXPECT_NE(ReadHostFile(machine + "/machine.ini").find("code_page = UTF-8"), std::string::npos);
  const std::string cjk = "\xE6\x97\xA5\xE8\xAA\x8C.txt";
  WriteHostFile(mountpoint + "/" + cjk, "diary");
  Ran unmount = Shell(env + Quote(BinDir() + "/vaultix") + " --machine " + Quote(machine) + " unmount");
  EXPECT_EQ(unmount.exit, 0) << unmount.err;
  EXPECT_EQ(ReadHostFile(dir + "/notes.txt"), content);
  EXPECT_EQ(ReadHostFile(store + "/C/notes.txt"), content);
  EXPECT_EQ(ReadHostFile(store + "/C/" + cjk), "diary");
}

// Host names that a DOS drive cannot hold as they stand (a colon, case
// twins) are found by `where` both through the mount and in the folder
// behind it, each with its own copy, shown under its Linux name.
TEST_F(DaemonTest, WhereFindsTheCopiesOfNamesTheDriveEscapes) {
  std::string dir = folder_ + "/docs", mountpoint = folder_ + "/mnt", store = folder_ + "/vault2";
  fs::create_directories(dir);
  fs::create_directories(mountpoint);
  std::string machine = folder_ + "/m";
  std::string env = "XDG_STATE_HOME=" + Quote(folder_ + "/state") + " ";
  const std::string cli = env + Quote(BinDir() + "/vaultix") + " --machine " + Quote(machine) + " ";
  Ran mount =
      Shell(cli + "mount " + Quote(dir) + " " + Quote(mountpoint) + " --store " + Quote(store) + " --types TXT");
  if (mount.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << mount.err;
  WriteHostFile(mountpoint + "/a:b.txt", "colon");
  WriteHostFile(mountpoint + "/Notes.txt", "upper");
  WriteHostFile(mountpoint + "/notes.txt", "lower, longer");
  const struct {
    std::string path;
    int size;
    std::string shown;
  } cases[] = {
      {mountpoint + "/a:b.txt", 5, "C\\a:b.txt"},
      {dir + "/a:b.txt", 5, "C\\a:b.txt"},
      {mountpoint + "/Notes.txt", 5, "C\\Notes.txt"},
      {dir + "/notes.txt", 13, "C\\notes.txt"},
  };
  for (const auto& c : cases) {
    Ran where = Shell(cli + "--json where " + Quote(c.path));
    ASSERT_EQ(where.exit, 0) << c.path << ": " << where.err;
    ASSERT_EQ(where.json()["copies"].size(), 1u) << c.path;
    EXPECT_EQ(where.json()["copies"][0]["size"], c.size) << c.path;
    Ran text = Shell(cli + "where " + Quote(c.path));
    EXPECT_NE(text.out.find("\t" + c.shown + "\t"), std::string::npos) << c.path << ": " << text.out;
  }
  Ran unmount = Shell(cli + "unmount");
  EXPECT_EQ(unmount.exit, 0) << unmount.err;
  EXPECT_EQ(ReadHostFile(store + "/C/a:b.txt"), "colon");
  EXPECT_EQ(ReadHostFile(store + "/C/Notes.txt"), "upper");
  EXPECT_EQ(ReadHostFile(store + "/C/notes.txt"), "lower, longer");
}

pid_t PidOf(const std::string& machine) {
  std::ifstream in(machine + "/vaultixd.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Ends the daemons of these machine folders when the test ends, however it
// ends (a stopped one is continued first).
struct StopDaemons {
  std::vector<std::string> machines;
  ~StopDaemons() {
    for (const std::string& m : machines) {
      pid_t pid = PidOf(m);
      if (pid > 0 && !ProcessGone(pid)) {
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
      }
      for (int i = 0; i < 600 && pid > 0 && !ProcessGone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// `vaultix` as a user runs it, with the mount records in the test's folder.
std::string UserCli(const std::string& folder, const std::string& machine) {
  return "XDG_STATE_HOME=" + Quote(folder + "/state") + " " + Quote(BinDir() + "/vaultix") +
         (machine.empty() ? std::string() : " --machine " + Quote(machine)) + " ";
}

// A second mount onto a live mountpoint would stack on it: programs would
// reach only the new mount and the first daemon would protect nothing more.
TEST_F(DaemonTest, MountOntoALiveMountpointIsRefusedAndTheFirstMountStillProtects) {
  std::string mountpoint = folder_ + "/mnt";
  for (const char* d : {"docs", "docs2", "mnt"}) fs::create_directories(folder_ + "/" + d);
  StopDaemons stop{{folder_ + "/m", folder_ + "/m2"}};
  Ran first = Shell(UserCli(folder_, folder_ + "/m") + "mount " + Quote(folder_ + "/docs") + " " + Quote(mountpoint) +
                    " --store " + Quote(folder_ + "/vault") + " --types TXT");
  if (first.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << first.err;
  Ran second = Shell(UserCli(folder_, folder_ + "/m2") + "mount " + Quote(folder_ + "/docs2") + " " +
                     Quote(mountpoint) + " --store " + Quote(folder_ + "/vault2") + " --types TXT");
  EXPECT_EQ(second.exit, 3) << second.out;
  EXPECT_NE(second.err.find("is already a mount point (fuse.vaultix"), std::string::npos) << second.err;
  EXPECT_EQ(Shell(UserCli(folder_, folder_ + "/m2") + "status").exit, 2)
      << "no daemon was started for the refused mount";
  Ran json = Shell(UserCli(folder_, folder_ + "/m2") + "--json mount " + Quote(folder_ + "/docs2") + " " +
                   Quote(mountpoint) + " --store " + Quote(folder_ + "/vault2") + " --types TXT");
  EXPECT_EQ(json.exit, 3);
  EXPECT_EQ(json.json()["error"]["code"], 32) << json.out;

  WriteHostFile(mountpoint + "/new.txt", "after the refused mount");
  Ran unmount = Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint));
  EXPECT_EQ(unmount.exit, 0) << unmount.err;
  EXPECT_EQ(ReadHostFile(folder_ + "/docs/new.txt"), "after the refused mount");
  EXPECT_EQ(ReadHostFile(folder_ + "/vault/C/new.txt"), "after the refused mount")
      << "the first store missed the new file";
  EXPECT_FALSE(fs::exists(folder_ + "/docs2/new.txt"));
}

// Two mounts started at once onto one empty directory: one of them mounts,
// the other is refused as onto a live mountpoint, and only one mount is
// there.
TEST_F(DaemonTest, TwoMountsAtOnceOntoOneDirectoryMountOnlyOne) {
  std::string mountpoint = folder_ + "/mnt";
  fs::create_directories(mountpoint);
  StopDaemons stop{{folder_ + "/m0", folder_ + "/m1"}};
  Ran mounts[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(folder_ + "/docs" + std::to_string(i));
    threads.emplace_back([&, i] {
      std::string n = std::to_string(i);
      mounts[i] = Shell(UserCli(folder_, folder_ + "/m" + n) + "mount " + Quote(folder_ + "/docs" + n) + " " +
                        Quote(mountpoint) + " --store " + Quote(folder_ + "/vault" + n) + " --types TXT");
    });
  }
  for (std::thread& t : threads) t.join();
  if (mounts[0].err.find("daemon did not start") != std::string::npos)
    GTEST_SKIP() << "no FUSE mount here: " << mounts[0].err;
  const int mounted = (mounts[0].exit == 0) + (mounts[1].exit == 0);
  ASSERT_EQ(mounted, 1) << mounts[0].err << mounts[1].err;
  const Ran& refused = mounts[0].exit == 0 ? mounts[1] : mounts[0];
  EXPECT_EQ(refused.exit, 3);
  EXPECT_NE(refused.err.find("is already a mount point"), std::string::npos) << refused.err;
  size_t layers = 0;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) layers += line.find(" " + mountpoint + " ") != std::string::npos;
  EXPECT_EQ(layers, 1u);
  EXPECT_EQ(Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint)).exit, 0);
}

// A mountpoint that holds files is refused (the mount would hide them);
// with --force it is mounted over, and its files show again afterwards.
TEST_F(DaemonTest, ANonEmptyMountpointIsRefusedUnlessForced) {
  std::string mountpoint = folder_ + "/mnt";
  fs::create_directories(folder_ + "/docs");
  WriteHostFile(mountpoint + "/old.txt", "was here before");
  StopDaemons stop{{folder_ + "/m"}};
  const std::string mount = UserCli(folder_, folder_ + "/m") + "mount " + Quote(folder_ + "/docs") + " " +
                            Quote(mountpoint) + " --store " + Quote(folder_ + "/vault") + " --types TXT";
  Ran refused = Shell(mount);
  EXPECT_EQ(refused.exit, 3) << refused.out;
  EXPECT_NE(refused.err.find("is not empty"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("(ERROR_DIR_NOT_EMPTY: The directory is not empty.)"), std::string::npos) << refused.err;
  EXPECT_EQ(Shell(UserCli(folder_, folder_ + "/m") + "status").exit, 2) << "nothing was started";
  EXPECT_FALSE(fs::exists(folder_ + "/vault")) << "nothing was written";

  Ran forced = Shell(mount + " --force");
  if (forced.exit != 0 && forced.err.find("daemon did not start") != std::string::npos) {
    GTEST_SKIP() << "no FUSE mount here: " << forced.err;
  }
  ASSERT_EQ(forced.exit, 0) << forced.err;
  EXPECT_FALSE(fs::exists(mountpoint + "/old.txt")) << "the mount shows the protected directory";
  WriteHostFile(mountpoint + "/new.txt", "through the mount");
  Ran unmount = Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint));
  EXPECT_EQ(unmount.exit, 0) << unmount.err;
  EXPECT_EQ(ReadHostFile(mountpoint + "/old.txt"), "was here before") << "hidden, not lost";
  EXPECT_FALSE(fs::exists(mountpoint + "/new.txt"));
  EXPECT_EQ(ReadHostFile(folder_ + "/vault/C/new.txt"), "through the mount");
}

// Eight mounts started at once each keep their record, so each can be
// unmounted by its mountpoint alone, and eight unmounts at once leave no
// record behind.
TEST_F(DaemonTest, EightParallelMountsCanEachBeUnmountedByTheirMountpoint) {
  constexpr int kMounts = 8;
  StopDaemons stop;
  for (int i = 0; i < kMounts; ++i) {
    std::string n = std::to_string(i);
    fs::create_directories(folder_ + "/docs" + n);
    fs::create_directories(folder_ + "/mnt" + n);
    stop.machines.push_back(folder_ + "/m" + n);
  }
  std::vector<Ran> mounts(kMounts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMounts; ++i) {
    threads.emplace_back([&, i] {
      std::string n = std::to_string(i);
      mounts[i] = Shell(UserCli(folder_, folder_ + "/m" + n) + "mount " + Quote(folder_ + "/docs" + n) + " " +
                        Quote(folder_ + "/mnt" + n) + " --store " + Quote(folder_ + "/vault" + n) + " --types TXT");
    });
  }
  for (std::thread& t : threads) t.join();
  if (mounts[0].exit != 0 && mounts[0].err.find("daemon did not start") != std::string::npos) {
    GTEST_SKIP() << "no FUSE mount here: " << mounts[0].err;
  }
  for (int i = 0; i < kMounts; ++i) ASSERT_EQ(mounts[i].exit, 0) << i << ": " << mounts[i].err;
  std::vector<pid_t> pids;
  for (int i = 0; i < kMounts; ++i) {
    std::string n = std::to_string(i);
    WriteHostFile(folder_ + "/mnt" + n + "/f.txt", "mount " + n);
    pids.push_back(PidOf(folder_ + "/m" + n));
  }
  // The unmounts run at once too: each forgets its own record only.
  std::vector<Ran> unmounts(kMounts);
  threads.clear();
  for (int i = 0; i < kMounts; ++i) {
    threads.emplace_back([&, i] {
      unmounts[i] = Shell(UserCli(folder_, "") + "unmount " + Quote(folder_ + "/mnt" + std::to_string(i)));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kMounts; ++i) {
    EXPECT_EQ(unmounts[i].exit, 0) << i << ": " << unmounts[i].err;
    EXPECT_TRUE(WaitGone(pids[i])) << i;
    EXPECT_EQ(ReadHostFile(folder_ + "/vault" + std::to_string(i) + "/C/f.txt"), "mount " + std::to_string(i));
  }
  EXPECT_EQ(Json::parse(ReadHostFile(folder_ + "/state/vaultix/mounts.json")), Json::object());
}

// Makes a large file through the mount as a sparse one (a truncate), so
// that the work of copying it is deferred and its flush at unmount writes
// all of its bytes into the store: a flush of several seconds that
// keeps the daemon busy reading and writing throughout.
void GrowThroughTheMount(const std::string& path, uintmax_t size) {
  WriteHostFile(path, "start");
  fs::resize_file(path, size);
}

// Mounts FOLDER/docs at FOLDER/mnt into the directory store FOLDER/vault
// with the machine FOLDER/m, protecting TXT files, plus `options`.
Ran MountDocs(const std::string& folder, const std::string& options = "") {
  fs::create_directories(folder + "/docs");
  fs::create_directories(folder + "/mnt");
  return Shell(UserCli(folder, folder + "/m") + "mount " + Quote(folder + "/docs") + " " + Quote(folder + "/mnt") +
               " --store " + Quote(folder + "/vault") + " --types TXT" + (options.empty() ? "" : " " + options));
}

// unmount waits for a flush that lasts several times the time it is told
// to give up after, because the daemon keeps making progress; on a
// terminal it says what it waits for.
TEST_F(DaemonTest, UnmountWaitsForALongFlushWhileTheDaemonMakesProgress) {
  std::string mountpoint = folder_ + "/mnt";
  StopDaemons stop{{folder_ + "/m"}};
  // Without the scanner: it would read the whole 1.5 GiB file before the
  // flush copies a byte, which is not what this test watches.
  Ran mount = MountDocs(folder_, "--delay-ms 600000 --no-scan");
  if (mount.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << mount.err;
  constexpr uintmax_t kSize = 1500ull << 20;
  GrowThroughTheMount(mountpoint + "/big.txt", kSize);
  pid_t pid = PidOf(folder_ + "/m");
  // script(1) gives the command a terminal; -e passes its exit code on.
  auto started = std::chrono::steady_clock::now();
  Ran unmount = Shell("script -qec " + Quote(UserCli(folder_, "") + "unmount --give-up-after 1 " + Quote(mountpoint)) +
                      " /dev/null");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(unmount.exit, 0) << unmount.out << unmount.err;
  EXPECT_NE(unmount.out.find("waiting for the daemon (pid " + std::to_string(pid) + ") to make 1 queued copy"),
            std::string::npos)
      << unmount.out;
  EXPECT_NE(unmount.out.find("stopped the daemon of"), std::string::npos) << unmount.out;
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(fs::file_size(folder_ + "/vault/C/big.txt"), kSize) << "the flush was cut short";
  if (took < std::chrono::seconds(2)) {
    std::printf("note: the flush took %lld ms, too little to show a wait longer than the give-up time\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// A stopping daemon that makes no progress (here: stopped by SIGSTOP in
// the middle of its flush) is given up on after the time set, with the
// engine-refused exit code and a message that it still runs; its record
// stays, so once it goes on, unmount by the mountpoint waits for it again.
// A recorded mount whose daemon has ended (killed, or done with its flush
// after an earlier unmount gave up waiting): unmount takes the dead mount
// away, forgets the record and says so, instead of "no daemon answers".
TEST_F(DaemonTest, UnmountOfAMountWhoseDaemonHasEndedTakesTheDeadMountAwayAndForgetsIt) {
  std::string mountpoint = folder_ + "/mnt";
  const std::string machine = folder_ + "/m";
  StopDaemons stop{{machine}};
  Ran mount = MountDocs(folder_);
  if (mount.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << mount.err;
  pid_t pid = PidOf(machine);
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitGone(pid));
  std::error_code dead;
  (void)fs::status(mountpoint, dead);
  EXPECT_EQ(dead, std::errc::not_connected) << "the killed daemon's mount should be dead: " << dead.message();

  Ran unmount = Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint));
  EXPECT_EQ(unmount.exit, 0) << unmount.out << unmount.err;
  EXPECT_NE(unmount.out.find("had stopped already"), std::string::npos) << unmount.out;
  std::error_code after;
  EXPECT_TRUE(fs::is_directory(mountpoint, after)) << "the dead mount is still there: " << after.message();
  EXPECT_EQ(Json::parse(ReadHostFile(folder_ + "/state/vaultix/mounts.json")), Json::object());
  Ran again = Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint));
  EXPECT_EQ(again.exit, 1) << "nothing is recorded there any more: " << again.err;
}

TEST_F(DaemonTest, UnmountGivesUpOnAStoppingDaemonWithoutProgressAndCanWaitAgain) {
  std::string mountpoint = folder_ + "/mnt";
  const std::string machine = folder_ + "/m";
  StopDaemons stop{{machine}};
  Ran mount = MountDocs(folder_, "--delay-ms 600000 --no-scan");
  if (mount.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << mount.err;
  constexpr uintmax_t kSize = 1500ull << 20;
  GrowThroughTheMount(mountpoint + "/big.txt", kSize);
  pid_t pid = PidOf(machine);
  Ran given;
  std::atomic<bool> done{false};
  std::thread unmount([&] {
    given = Shell(UserCli(folder_, "") + "unmount --give-up-after 1 " + Quote(mountpoint));
    done = true;
  });
  // The flush has begun once the store copy grows (the socket and the FUSE
  // mount are gone by then, so no thread of the daemon waits on either).
  const std::string copy = folder_ + "/vault/C/big.txt";
  bool flushing = false;
  for (int i = 0; i < 4000 && !flushing; ++i) {
    std::error_code ignored;
    flushing = fs::file_size(copy, ignored) > (16u << 20) && !ignored;
    if (!flushing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGSTOP);
  for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool gaveUp = done;
  if (!gaveUp) kill(pid, SIGCONT);  // the wait did not give up: let the daemon end, then fail below
  unmount.join();
  ASSERT_TRUE(flushing);
  ASSERT_TRUE(gaveUp) << "unmount did not give up on a daemon that made no progress";
  ASSERT_FALSE(ProcessGone(pid)) << "the flush ended before the daemon could be stopped";
  EXPECT_EQ(given.exit, 3) << given.out << given.err;
  EXPECT_NE(given.err.find("the daemon (pid " + std::to_string(pid) + ") of " + machine + " is still running"),
            std::string::npos)
      << given.err;
  EXPECT_NE(given.err.find("run `vaultix unmount " + mountpoint + "` again"), std::string::npos) << given.err;

  kill(pid, SIGCONT);
  Ran again = Shell(UserCli(folder_, "") + "unmount " + Quote(mountpoint));
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(fs::file_size(folder_ + "/vault/C/big.txt"), kSize);
  EXPECT_EQ(Json::parse(ReadHostFile(folder_ + "/state/vaultix/mounts.json")), Json::object());
}

TEST_F(DaemonTest, MountRefusesAStoreInsideTheProtectedDirectory) {
  // No daemon is running and no mount is made; the command finds the overlap from its arguments
  // and fails with 1.
  Ran r = Cli("mount " + Quote(folder_ + "/c") + " " + Quote(folder_ + "/out") + " --store " +
              Quote(folder_ + "/c/vault") + " --types TXT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("lies inside the protected directory"), std::string::npos) << r.err;
}

// Two daemons, two machines, one store folder S: between them: the second
// attach of a store that the first holds is refused with the engine-refused
// exit code, naming the holder; once the first detaches it, the second
// attaches. Both kinds of store.
TEST_F(DaemonTest, ASecondDaemonAttachingAHeldStoreIsRefusedNamingTheHolder) {
  const std::string second = folder_ + "/second";
  fs::create_directories(second + "/c");
  {
    std::ofstream ini(second + "/machine.ini");
    ini << "[drives]\nC = c\nS = " << folder_ << "/s\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  auto cliOf = [&](const std::string& machine, const std::string& args) {
    return Shell(Quote(BinDir() + "/vaultix") + " --machine " + Quote(machine) + " " + args);
  };
  ASSERT_EQ(InitStore(0).exit, 0);
  ASSERT_EQ(Cli("store init " + Quote(folder_ + "/s/vault.vxv") + " --type vol --types DOC").exit, 0);
  ASSERT_EQ(StartDaemon().exit, 0);
  Ran secondDaemon = Shell(Quote(BinDir() + "/vaultixd") + " --machine " + Quote(second));
  ASSERT_EQ(secondDaemon.exit, 0) << secondDaemon.err;
  pid_t secondPid = 0;
  {
    std::ifstream in(second + "/vaultixd.pid");
    long pid = 0;
    in >> pid;
    secondPid = static_cast<pid_t>(pid);
  }
  // The second daemon ends with the test, however it ends.
  struct StopSecond {
    pid_t pid;
    ~StopSecond() {
      if (pid > 0 && !ProcessGone(pid)) kill(pid, SIGTERM);
      WaitGone(pid);
    }
  } stopSecond{secondPid};
  struct Case {
    const char* store;
    const char* type;
    const char* host;  // below folder_
  } cases[] = {{"S:\\vault", "dir", "/s/vault"}, {"S:\\vault.vxv", "vol", "/s/vault.vxv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    Ran first = Cli(std::string("--json attach '") + c.store + "' --type " + c.type);
    ASSERT_EQ(first.exit, 0) << first.out << first.err;
    const std::string holder = "vaultixd (pid " + std::to_string(Pid());

    Ran refused = cliOf(second, std::string("attach '") + c.store + "' --type " + c.type);
    EXPECT_EQ(refused.exit, 3);
    EXPECT_NE(
        refused.err.find(std::string("the store ") + c.store + " (" + folder_ + c.host + ") is in use by " + holder),
        std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("(ERROR_SHARING_VIOLATION: "), std::string::npos) << refused.err;
    Ran refusedJson = cliOf(second, std::string("--json attach '") + c.store + "' --type " + c.type);
    EXPECT_EQ(refusedJson.json()["error"]["code"], 32) << refusedJson.out;
    EXPECT_TRUE(cliOf(second, "--json list").json()["volumes"].empty());

    ASSERT_EQ(Cli(std::string("detach '") + c.store + "'").exit, 0);
    Ran attached = cliOf(second, std::string("--json attach '") + c.store + "' --type " + c.type);
    EXPECT_EQ(attached.exit, 0) << attached.out << attached.err;
    Ran back = Cli(std::string("attach '") + c.store + "' --type " + c.type);
    EXPECT_EQ(back.exit, 3);
    EXPECT_NE(back.err.find("is in use by vaultixd (pid " + std::to_string(secondPid)), std::string::npos) << back.err;
    EXPECT_EQ(cliOf(second, std::string("detach '") + c.store + "'").exit, 0);
  }
  // A store that a daemon holds cannot be rewritten under it either.
  ASSERT_EQ(Cli("--json attach 'S:\\vault' --type dir").exit, 0);
  Ran init = InitStore(0);
  EXPECT_EQ(init.exit, 3);
  EXPECT_NE(init.err.find("is in use by vaultixd (pid " + std::to_string(Pid())), std::string::npos) << init.err;
  EXPECT_EQ(cliOf(second, "unmount").exit, 0);
}

// `vaultix store show` reads a store that a daemon holds, beside it, for
// both kinds of store, and leaves the holder's record alone; `store init`,
// which writes, is still refused naming the holder.
TEST_F(DaemonTest, StoreShowReadsAHeldStoreAndStoreInitIsStillRefused) {
  // The two delays, 700 and 900, differ so that the output can be traced to the right store.
  ASSERT_EQ(InitStore(700).exit, 0);
  ASSERT_EQ(Cli("store init " + Quote(folder_ + "/s/vault.vxv") + " --type vol --types DOC --delay-ms 900").exit, 0);
  ASSERT_EQ(StartDaemon().exit, 0);
  struct Case {
    const char* store;
    const char* type;
    const char* host;    // below folder_
    // A directory store keeps the record inside its folder as $LOCK, while a volume file has it
    // alongside with "-holder" added to the name.
    const char* record;  // the holder's record, below folder_
    uint32_t delayMs;
    std::vector<std::string> types;
  } cases[] = {{"S:\\vault", "dir", "/s/vault", "/s/vault/$LOCK", 700, {"DOC", "TXT"}},
               {"S:\\vault.vxv", "vol", "/s/vault.vxv", "/s/vault.vxv-holder", 900, {"DOC"}}};
  auto hostText = [&](const std::string& path) {
    std::ifstream in(folder_ + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    ASSERT_EQ(Cli(std::string("attach '") + c.store + "' --type " + c.type).exit, 0);
    const std::string record = hostText(c.record);
    // The record opens with a line holding the pid, so it can be matched to the running daemon.
    ASSERT_EQ(record.rfind("pid=" + std::to_string(Pid()) + "\n", 0), 0u) << record;

    Ran show = Cli("--json store show " + Quote(folder_ + c.host) + " --type " + c.type);
    ASSERT_EQ(show.exit, 0) << show.out << show.err;
    EXPECT_EQ(show.json()["delayMs"], c.delayMs) << show.out;
    EXPECT_EQ(show.json()["types"].get<std::vector<std::string>>(), c.types) << show.out;
    Ran text = Cli("store show " + Quote(folder_ + c.host) + " --type " + c.type);
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find(std::to_string(c.delayMs)), std::string::npos) << text.out;
    // Compared with the text read before both runs of store show, so even a rewrite that named
    // another process would be caught.
    EXPECT_EQ(hostText(c.record), record) << "store show wrote nothing of its own";

    // The types asked for differ from those in the store, so an init that went through in spite of
    // its exit code would show in the next read.
    Ran init = Cli("store init " + Quote(folder_ + c.host) + " --type " + c.type + " --types MD");
    EXPECT_EQ(init.exit, 3) << init.out << init.err;
    EXPECT_NE(init.err.find("is in use by vaultixd (pid " + std::to_string(Pid())), std::string::npos) << init.err;
    Ran after = Cli("--json store show " + Quote(folder_ + c.host) + " --type " + c.type);
    EXPECT_EQ(after.json()["types"].get<std::vector<std::string>>(), c.types) << "the refused init changed nothing";
    // Detached before the next round, so each kind of store is tried with nothing else attached.
    ASSERT_EQ(Cli(std::string("detach '") + c.store + "'").exit, 0);
  }
}

// A mistyped store path attaches nothing and makes nothing.
TEST_F(DaemonTest, AttachingAStoreThatDoesNotExistIsRefusedAndCreatesNothing) {
  ASSERT_EQ(StartDaemon().exit, 0);
  Ran vol = Cli("attach 'S:\\vualt.vxv' --type vol");
  EXPECT_EQ(vol.exit, 3);
  EXPECT_NE(vol.err.find("(ERROR_FILE_NOT_FOUND: "), std::string::npos) << vol.err;
  EXPECT_FALSE(fs::exists(folder_ + "/s/vualt.vxv"));
  EXPECT_TRUE(fs::is_empty(folder_ + "/s"));
  EXPECT_TRUE(Cli("--json list").json()["volumes"].empty());
}

// ---- restore onto the host ----

// The names in a host folder.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Another user's links in the destination folder, at the name the restore
// writes or at a temporary name it might use, never redirect the secret:
// the file they point at stays as it was, and nothing is left behind.
TEST_F(DaemonTest, ALinkPlantedNextToTheDestinationNeverRedirectsARestore) {
  ASSERT_NE(StartWithStore(0), 0u);
  WriteHostFile(Live("DOCS/A.DOC"), "the secret");
  WriteHostFile(Copy("DOCS/A.DOC"), "the secret");
  const std::string outside = folder_ + "/outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    const char* link;   // the planted link's name in the destination folder
    bool targetExists;  // whether the link points at an existing file
    bool overwrite;
    bool refused;
  };
  const Case cases[] = {
      {"at the old fixed temporary name", "A.DOC.vaultix-restore", true, false, false},
      {"at the old fixed temporary name, overwriting", "A.DOC.vaultix-restore", true, true, false},
      {"at the destination, to an existing file", "A.DOC", true, false, true},
      {"at the destination, dangling", "A.DOC", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = folder_ + "/out";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove_all(outside);
    fs::create_directories(outside);
    const std::string target = outside + "/victim";
    if (c.targetExists) WriteHostFile(target, "untouched");
    fs::create_symlink(target, out + "/" + c.link);

    Ran r = Cli("--json restore 'C:\\DOCS\\A.DOC' --to " + Quote(out + "/A.DOC") + (c.overwrite ? " --overwrite" : ""));
    if (c.targetExists) {
      EXPECT_EQ(ReadHostFile(target), "untouched") << "the restore wrote through the link";
    } else {
      EXPECT_FALSE(fs::exists(target)) << "the restore made the file the link points at";
    }
    if (c.refused) {
      EXPECT_EQ(r.exit, 3) << r.out;
      EXPECT_EQ(r.json()["results"][0]["error"]["code"], 80) << r.out;
      EXPECT_TRUE(fs::is_symlink(out + "/A.DOC")) << "the link at the destination was replaced";
      EXPECT_EQ(NamesIn(out), std::vector<std::string>{"A.DOC"}) << "a temporary was left behind";
    } else {
      EXPECT_EQ(r.exit, 0) << r.out << r.err;
      EXPECT_FALSE(fs::is_symlink(out + "/A.DOC"));
      EXPECT_EQ(ReadHostFile(out + "/A.DOC"), "the secret");
      EXPECT_EQ(NamesIn(out), (std::vector<std::string>{"A.DOC", c.link})) << "a temporary was left behind";
    }
  }

  // The copy is fetched onto the staging drive first: links at the names
  // the staging used to take in turn (R<pid>_<n>.TMP) neither redirect the
  // copy nor stop the restore.
  const std::string staging = folder_ + "/staging/VXRESTORE";
  fs::create_directories(staging);
  WriteHostFile(outside + "/victim", "untouched");
  for (int n = 1; n <= 20; ++n) {
    fs::create_symlink(outside + "/victim", staging + "/R" + std::to_string(Pid()) + "_" + std::to_string(n) + ".TMP");
  }
  fs::remove(folder_ + "/out/A.DOC");
  Ran staged = Cli("restore 'C:\\DOCS\\A.DOC' --to " + Quote(folder_ + "/out/A.DOC"));
  EXPECT_EQ(staged.exit, 0) << staged.err;
  EXPECT_EQ(ReadHostFile(folder_ + "/out/A.DOC"), "the secret");
  EXPECT_EQ(ReadHostFile(outside + "/victim"), "untouched");
  EXPECT_EQ(NamesIn(staging).size(), 20u) << "the staged copy was left behind";
}

// A restored host file is the copy's bytes with mode 0644 less the umask
// (a store keeps no mode bits), whatever mode its temporary had.
TEST_F(DaemonTest, ARestoredHostFileHasTheUsualModeOfANewFile) {
  ASSERT_NE(StartWithStore(0), 0u);
  WriteHostFile(Live("DOCS/A.DOC"), "alpha");
  WriteHostFile(Copy("DOCS/A.DOC"), "alpha");
  ASSERT_EQ(Cli("restore 'C:\\DOCS\\A.DOC' --to " + Quote(folder_ + "/out/A.DOC")).exit, 0);
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/out/A.DOC").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
}

// A destination folder that does not exist is refused, on the host and on
// a drive of the machine, and nothing is made.
TEST_F(DaemonTest, ARestoreIntoAMissingFolderIsRefusedAndMakesNothing) {
  ASSERT_NE(StartWithStore(0), 0u);
  WriteHostFile(Live("DOCS/A.DOC"), "alpha");
  WriteHostFile(Copy("DOCS/A.DOC"), "alpha");
  struct Case {
    std::string to;
    std::string missing;  // the host folder that must stay missing
  };
  const Case cases[] = {
      {folder_ + "/out/new/A.DOC", folder_ + "/out/new"},
      {folder_ + "/out/new/deeper/", folder_ + "/out/new"},
      {"C:\\NEWDIR\\A.DOC", Live("NEWDIR")},
      {Live("NEWDIR/A.DOC"), Live("NEWDIR")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Ran r = Cli("restore 'C:\\DOCS\\A.DOC' --to " + Quote(c.to));
    EXPECT_EQ(r.exit, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(c.missing));
  }
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A large copy is streamed through the daemon in bounded chunks: its peak
// memory grows by far less than the file, onto the host and in place. The
// bound is a quarter of the file: a daemon holding the whole file grows by
// more than the file, a streaming one by about a megabyte (eight or so
// under ThreadSanitizer, whose shadow memory follows every chunk).
TEST_F(DaemonTest, RestoringALargeCopyKeepsTheDaemonsMemoryWellBelowTheFileSize) {
  ASSERT_NE(StartWithStore(0), 0u);
  const size_t size = size_t{64} << 20;
  {
    std::string content = Pattern(size, 11);
    WriteHostFile(Store() + "/DELETED/C/DOCS/BIG.DOC", content);
  }
  const long before = PeakRssKb(Pid());
  ASSERT_GT(before, 0);
  Ran toHost = Cli("restore --deleted 'C:\\DOCS\\BIG.DOC' --to " + Quote(folder_ + "/out/BIG.DOC"));
  ASSERT_EQ(toHost.exit, 0) << toHost.err;
  EXPECT_EQ(fs::file_size(folder_ + "/out/BIG.DOC"), size);
  EXPECT_LT(PeakRssKb(Pid()) - before, static_cast<long>(size / 1024 / 4)) << "onto the host";
  Ran inPlace = Cli("restore --deleted 'C:\\DOCS\\BIG.DOC'");
  ASSERT_EQ(inPlace.exit, 0) << inPlace.err;
  EXPECT_EQ(fs::file_size(Live("DOCS/BIG.DOC")), size);
  EXPECT_LT(PeakRssKb(Pid()) - before, static_cast<long>(size / 1024 / 4)) << "in place";
  EXPECT_EQ(ReadHostFile(Live("DOCS/BIG.DOC")), ReadHostFile(folder_ + "/out/BIG.DOC"));
}

// A whole tree: every copy below the folder lands at its place below the
// destination, subfolders made; a clash is reported and skipped, the rest
// restored, and the exit says that not all went back. Files beside the
// folder (C:\DOCSX, C:\OTHER) are no part of it.
TEST_F(DaemonTest, ARecursiveRestoreBringsBackATreeAndReportsEachClash) {
  ASSERT_NE(StartWithStore(0), 0u);
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"A.DOC", "alpha"}, {"SUB/B.TXT", "beta"}, {"SUB/DEEP/C.DOC", "gamma"}};
  for (const auto& [rel, content] : tree) WriteHostFile(Copy("DOCS/" + rel), content);
  WriteHostFile(Copy("OTHER/X.DOC"), "elsewhere");
  WriteHostFile(Copy("DOCSX/Y.DOC"), "a sibling");
  const std::string out = folder_ + "/out/tree";
  WriteHostFile(out + "/SUB/B.TXT", "in the way");

  Ran r = Cli("--json restore 'C:\\DOCS' --recursive --to " + Quote(out));
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  Json results = r.json()["results"];
  ASSERT_EQ(results.size(), 3u) << r.out;
  size_t refused = 0;
  for (const Json& one : results) {
    if (one["ok"] == true) continue;
    ++refused;
    EXPECT_EQ(one["error"]["code"], 80) << one;
    EXPECT_NE(one["path"].get<std::string>().find("B.TXT"), std::string::npos) << one;
  }
  EXPECT_EQ(refused, 1u) << r.out;
  EXPECT_EQ(ReadHostFile(out + "/A.DOC"), "alpha");
  EXPECT_EQ(ReadHostFile(out + "/SUB/DEEP/C.DOC"), "gamma");
  EXPECT_EQ(ReadHostFile(out + "/SUB/B.TXT"), "in the way");
  EXPECT_EQ(NamesIn(out), (std::vector<std::string>{"A.DOC", "SUB"}));

  // In words: each refusal at the end and a summary line.
  Ran text = Cli("restore 'C:\\DOCS' --recursive --to " + Quote(out));
  EXPECT_EQ(text.exit, 3);
  EXPECT_NE(text.err.find("not restored: C:\\DOCS\\A.DOC"), std::string::npos) << text.err;
  EXPECT_NE(text.out.find("restored 0 of 3 files, 3 not restored"), std::string::npos) << text.out;
  Ran again = Cli("restore 'C:\\DOCS' --recursive --overwrite --to " + Quote(out));
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_NE(again.out.find("restored 3 of 3 files"), std::string::npos) << again.out;
  EXPECT_EQ(ReadHostFile(out + "/SUB/B.TXT"), "beta");
  // Off a terminal the progress ends with its last state: the files and
  // the bytes of their copies (5 + 4 + 5).
  EXPECT_NE(again.err.find("restoring: 3/3 files, 14 bytes of 14 bytes restored"), std::string::npos) << again.err;

  // The deleted copies of a tree, in place: the folders that went with
  // them are made again through the machine.
  WriteHostFile(Store() + "/DELETED/C/DOCS/GONE/E.DOC", "epsilon");
  WriteHostFile(Store() + "/DELETED/C/DOCS/GONE/LOW/F.TXT", "phi");
  Ran inPlace = Cli("restore 'C:\\DOCS\\GONE' --recursive --deleted");
  EXPECT_EQ(inPlace.exit, 3) << "the folder itself is gone: " << inPlace.out << inPlace.err;
  EXPECT_FALSE(fs::exists(Live("DOCS/GONE")));
  Ran fromAbove = Cli("restore 'C:\\DOCS' --recursive --deleted");
  EXPECT_EQ(fromAbove.exit, 0) << fromAbove.out << fromAbove.err;
  EXPECT_EQ(ReadHostFile(Live("DOCS/GONE/E.DOC")), "epsilon");
  EXPECT_EQ(ReadHostFile(Live("DOCS/GONE/LOW/F.TXT")), "phi");

  // A destination folder that does not exist is refused.
  Ran missing = Cli("restore 'C:\\DOCS' --recursive --to " + Quote(folder_ + "/out/none"));
  EXPECT_EQ(missing.exit, 3);
  EXPECT_FALSE(fs::exists(folder_ + "/out/none"));
}

// ---- a socket that its peers cannot knock over ----

// Connects to a Unix socket without waiting: -1 when the connection is not
// taken at once (the listener's backlog is full).
int ConnectNow(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A peer that stops reading fails the test's writes instead of blocking it.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The JSON object in `text`, or an empty object.
Json ObjectOf(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// What a connection shows within `seconds`: a line, the end of the stream,
// or nothing yet.
struct Heard {
  enum { kLine, kEnd, kNothing } kind = kNothing;
  std::string line;
  Json json() const { return ObjectOf(line); }
};

Heard HearWithin(int fd, double seconds) {
  Heard heard;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return heard;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) {
      heard.kind = heard.line.empty() ? Heard::kEnd : Heard::kLine;
      return heard;
    }
    if (c == '\n') {
      heard.kind = Heard::kLine;
      return heard;
    }
    heard.line += c;
  }
}

// Sends one line (a writer thread, so that a peer that stops reading
// cannot block the test) and waits for the answer.
Heard AskWithin(int fd, const std::string& line, double seconds) {
  std::thread writer([fd, line] { control::WriteAll(fd, line); });
  Heard heard = HearWithin(fd, seconds);
  writer.join();
  return heard;
}

// The CPU time (user + system) a process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After "pid (comm)": state is field 3; utime and stime are 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time the daemon uses over one second of wall time.
double CpuOverASecond(pid_t pid) {
  double before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return CpuSeconds(pid) - before;
}

// A hostile user's thousand idle connections: the daemon neither spins
// nor stops answering, while they are open and after they close. With the
// usual descriptor limit of 1,024 and the default connection limits; and
// with limits above what its descriptors allow, so that accepting fails
// for want of descriptors.
TEST_F(DaemonTest, ThousandsOfIdleConnectionsNeitherSpinTheDaemonNorLockOutOtherClients) {
  const struct {
    int descriptors;
    const char* options;
  } cases[] = {
      {1024, ""},
      {256, "--max-connections 2000 --max-client-connections 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors " + c.options);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory)
    // and report false faults in a process that has none left.
    if (c.descriptors < 1024) continue;
#endif
    Ran daemon = Shell("ulimit -n " + std::to_string(c.descriptors) + " && " + Quote(BinDir() + "/vaultixd") +
                       " --machine " + Quote(folder_) + " " + c.options);
    ASSERT_EQ(daemon.exit, 0) << daemon.err;
    const pid_t pid = Pid();
    const std::string path = control::SocketPath(folder_);
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
      int fd = ConnectNow(path);
      if (fd >= 0)
        idle.push_back(fd);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the daemon take the backlog
    }
    ASSERT_FALSE(idle.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double busy = CpuOverASecond(pid);
    EXPECT_LT(busy, 0.25) << "CPU seconds used in one second while " << idle.size() << " connections idle";
    if (c.descriptors >= 1024) {
      // Another program still gets its answer.
      Ran other = Shell("timeout 20 " + Quote(BinDir() + "/vaultix") + " --machine " + Quote(folder_) +
                        " --json enable status");
      EXPECT_EQ(other.exit, 0) << other.out << other.err;
      EXPECT_EQ(ObjectOf(other.out).value("enabled", false), true) << other.out;
    }

    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    busy = CpuOverASecond(pid);
    EXPECT_LT(busy, 0.25) << "CPU seconds used in one second after the idle connections closed";
    // The backlog may still hold closed connections that the daemon has
    // yet to take and drop.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      fd = ConnectNow(path);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0) << "no connection taken 5 s after the idle ones closed";
    Heard ping = AskWithin(fd, "{\"op\":\"ping\"}\n", 10);
    close(fd);
    EXPECT_EQ(ping.json().value("ok", false), true) << ping.line;
    ASSERT_FALSE(ProcessGone(pid));
    ASSERT_EQ(Cli("unmount").exit, 0);
    ASSERT_TRUE(WaitGone(pid));
  }
}

// Over either limit a connection gets one refusal line and is closed;
// connections of another process are counted on their own.
TEST_F(DaemonTest, ConnectionsOverTheLimitsGetOneRefusalLine) {
  const struct {
    int total, perClient;
    int taken;             // connections of this process that are served
    int otherProcessExit;  // what a command run meanwhile exits with
  } cases[] = {
      {3, 10, 3, 3},  // every slot is taken: the command is refused too
      {10, 2, 2, 0},  // this process has its share; the command gets in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("at most " + std::to_string(c.total) + " connections, " + std::to_string(c.perClient) + " per client");
    Ran daemon = StartDaemon("--max-connections " + std::to_string(c.total) + " --max-client-connections " +
                             std::to_string(c.perClient));
    ASSERT_EQ(daemon.exit, 0) << daemon.err;
    std::vector<int> held;
    for (int i = 0; i < c.taken; ++i) {
      int fd = ConnectNow(control::SocketPath(folder_));
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
    for (int fd : held) {
      std::thread([fd] { control::WriteAll(fd, "{\"op\":\"ping\"}\n"); }).join();
      Heard answer = HearWithin(fd, 10);
      EXPECT_EQ(answer.json().value("ok", false), true) << answer.line;
    }
    int over = ConnectNow(control::SocketPath(folder_));
    ASSERT_GE(over, 0);
    Heard refusal = HearWithin(over, 10);
    ASSERT_EQ(refusal.kind, Heard::kLine) << "no refusal line";
    EXPECT_EQ(refusal.json().value("ok", true), false) << refusal.line;
    EXPECT_EQ(refusal.json().value("name", std::string()), "ERROR_BUSY") << refusal.line;
    EXPECT_EQ(HearWithin(over, 10).kind, Heard::kEnd) << "the refused connection stays open";
    close(over);
    Ran other = Shell("timeout 20 " + Quote(BinDir() + "/vaultix") + " --machine " + Quote(folder_) + " enable status");
    EXPECT_EQ(other.exit, c.otherProcessExit) << other.out << other.err;
    for (int fd : held) close(fd);
    // The slots come back once their connections close.
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
      answered = Cli("enable status").exit == 0;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answered);
    pid_t pid = Pid();
    ASSERT_EQ(Cli("unmount").exit, 0);
    ASSERT_TRUE(WaitGone(pid));
  }
}

// A connection without a complete request for the idle time is closed; one
// that keeps asking stays.
TEST_F(DaemonTest, IdleConnectionsAreClosed) {
  Ran daemon = StartDaemon("--idle-seconds 1");
  ASSERT_EQ(daemon.exit, 0) << daemon.err;
  const std::string path = control::SocketPath(folder_);
  int silent = ConnectNow(path), partial = ConnectNow(path), busy = ConnectNow(path);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(control::WriteAll(partial, "{\"op\":"));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(control::WriteAll(busy, "{\"op\":\"ping\"}\n"));
    Heard answer = HearWithin(busy, 10);
    ASSERT_EQ(answer.json().value("ok", false), true) << "request " << i << ": " << answer.line;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(HearWithin(silent, 10).kind, Heard::kEnd) << "a connection that never sent stays open";
  EXPECT_EQ(HearWithin(partial, 10).kind, Heard::kEnd) << "a connection with half a line stays open";
  for (int fd : {silent, partial, busy}) close(fd);
}

// Lines built to exhaust the parser or the daemon's memory are answered
// with code 87, and the daemon serves on.
TEST_F(DaemonTest, HostileRequestLinesAreAnsweredAndTheDaemonLives) {
  Ran daemon = StartDaemon();
  ASSERT_EQ(daemon.exit, 0) << daemon.err;
  const pid_t pid = Pid();
  const std::string arrays = std::string(60000, '[') + std::string(60000, ']');
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(60000, '}');
  const struct {
    const char* what;
    std::string line;
    bool staysOpen;  // the connection answers a next request
  } cases[] = {
      {"nested arrays", arrays + "\n", true},
      {"nested arrays in a request", "{\"op\":\"ping\",\"a\":" + arrays + "}\n", true},
      {"nested arrays in an unknown request", "{\"op\":\"nope\",\"a\":" + arrays + "}\n", true},
      {"nested objects", objects + "\n", true},
      {"a line over the limit", "{\"op\":\"ping\",\"a\":\"" + std::string(control::kMaxLineBytes, 'x') + "\"}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectNow(control::SocketPath(folder_));
    ASSERT_GE(fd, 0) << "the daemon does not take connections";
    Heard answer = AskWithin(fd, c.line, 10);
    EXPECT_EQ(answer.json().value("code", 0u), 87u) << answer.line.substr(0, 300);
    EXPECT_FALSE(ProcessGone(pid));
    if (c.staysOpen) {
      std::thread([fd] { control::WriteAll(fd, "{\"op\":\"ping\"}\n"); }).join();
      EXPECT_EQ(HearWithin(fd, 10).json().value("ok", false), true);
    } else {
      EXPECT_EQ(HearWithin(fd, 10).kind, Heard::kEnd);
    }
    close(fd);
  }
  EXPECT_EQ(Cli("enable status").exit, 0);
}

// A command whose daemon takes its connection but never answers, or never
// takes it, exits 2 once its time-out has passed.
TEST_F(DaemonTest, ACommandWhoseDaemonNeverAnswersExitsTwo) {
  const std::string path = control::SocketPath(folder_);
  for (bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "the peer takes the connection" : "the peer's backlog is full");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> filling;
    int taken = -1;
    std::thread acceptor;
    if (accepts) {
      acceptor = std::thread([&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 30000) == 1) taken = accept(listener, nullptr, nullptr);
      });
    } else {
      for (int fd; (fd = ConnectNow(path)) >= 0 && filling.size() < 16;) filling.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    Ran r = Shell("VAULTIX_TIMEOUT=1 timeout 30 " + Quote(BinDir() + "/vaultix") + " --machine " + Quote(folder_) +
                  " --json status");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_EQ(ObjectOf(r.out)["error"].value("timedOut", false), true) << r.out;
    EXPECT_NE(ObjectOf(r.out)["error"].value("detail", std::string()).find("did not answer in time"), std::string::npos)
        << r.out;
    EXPECT_LT(took, std::chrono::seconds(10));
    if (acceptor.joinable()) acceptor.join();
    Ran text = Shell("VAULTIX_TIMEOUT=0.5 timeout 30 " + Quote(BinDir() + "/vaultix") + " --machine " + Quote(folder_) +
                     " list");
    EXPECT_EQ(text.exit, 2);
    EXPECT_NE(text.err.find("did not answer in time"), std::string::npos) << text.err;
    for (int fd : filling) close(fd);
    close(listener);
    if (taken >= 0) close(taken);
  }
  unlink(path.c_str());
}

// ---- verify, resync and the baseline ----

// Files changed on the host behind the engine's back: verify names each
// protected file without an equal copy with its kind and fails; resync
// brings every one back and verify is then clean. Files of a type the
// store does not protect are no finding.
TEST_F(DaemonTest, VerifyNamesEachFileWithoutAnEqualCopyAndResyncRepairsThem) {
  ASSERT_NE(StartWithStore(0), 0u);
  ASSERT_FALSE(WaitForBaselines().is_null());
  WriteHostFile(Live("DOCS/SAME.DOC"), "same");
  WriteHostFile(Copy("DOCS/SAME.DOC"), "same");
  WriteHostFile(Live("DOCS/NOCOPY.DOC"), "never copied");
  WriteHostFile(Live("DOCS/SUB/DRIFT.TXT"), "abcdefgh");
  WriteHostFile(Copy("DOCS/SUB/DRIFT.TXT"), "abcXefgh");
  WriteHostFile(Live("DOCS/SIZE.TXT"), "12345");
  WriteHostFile(Copy("DOCS/SIZE.TXT"), "123");
  WriteHostFile(Copy("DOCS/GONE.DOC"), "its live file was removed");
  WriteHostFile(Live("DOCS/OTHER.BIN"), "not a protected type");

  Ran verify = Cli("--json verify");
  EXPECT_EQ(verify.exit, 4) << verify.out;
  std::map<std::string, std::string> kinds = KindsByPath(verify.json());
  const std::map<std::string, std::string> expected = {{"C:\\DOCS\\NOCOPY.DOC", "missing"},
                                                       {"C:\\DOCS\\SUB\\DRIFT.TXT", "content"},
                                                       {"C:\\DOCS\\SIZE.TXT", "size"},
                                                       {"C:\\DOCS\\GONE.DOC", "missing-live"}};
  EXPECT_EQ(kinds, expected) << verify.out;
  EXPECT_EQ(verify.json()["protectedFiles"], 4) << verify.out;
  EXPECT_EQ(verify.json()["equal"], 1) << verify.out;
  const Json findings = verify.json()["problems"];
  for (const Json& p : findings) {
    if (p["kind"] == "content") {
      EXPECT_EQ(p["detail"], "first difference at offset 3");
    }
    if (p["kind"] == "size") {
      EXPECT_EQ(p["detail"], "live 5 bytes, store copy 3 bytes");
    }
  }
  Ran human = Cli("verify");
  EXPECT_EQ(human.exit, 4);
  EXPECT_NE(human.out.find("missing\tC:\\DOCS\\NOCOPY.DOC in S:\\VAULT"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("not every protected file has an equal copy"), std::string::npos) << human.out;

  Ran resync = Cli("--json resync");
  EXPECT_EQ(resync.exit, 0) << resync.out << resync.err;
  EXPECT_EQ(resync.json()["repaired"], 3) << resync.out;
  EXPECT_EQ(resync.json()["files"], 4) << resync.out;
  EXPECT_EQ(ReadHostFile(Copy("DOCS/NOCOPY.DOC")), "never copied");
  EXPECT_EQ(ReadHostFile(Copy("DOCS/SUB/DRIFT.TXT")), "abcdefgh");
  EXPECT_EQ(ReadHostFile(Copy("DOCS/SIZE.TXT")), "12345");
  EXPECT_FALSE(fs::exists(Copy("DOCS/OTHER.BIN")));
  // The copy without a live file is no protected file: resync leaves it,
  // verify names it until it is gone.
  EXPECT_EQ(KindsByPath(Cli("--json verify").json()),
            (std::map<std::string, std::string>{{"C:\\DOCS\\GONE.DOC", "missing-live"}}));
  fs::remove(Copy("DOCS/GONE.DOC"));
  Ran clean = Cli("verify");
  EXPECT_EQ(clean.exit, 0) << clean.out;
  EXPECT_NE(clean.out.find("4 protected files, 4 with an equal store copy"), std::string::npos) << clean.out;

  // One path, given as a host path on the drive: only that file.
  WriteHostFile(Live("DOCS/SAME.DOC"), "changed behind the engine");
  WriteHostFile(Live("DOCS/SIZE.TXT"), "also changed");
  Ran one = Cli("--json resync " + Quote(Live("DOCS/SAME.DOC")));
  EXPECT_EQ(one.exit, 0) << one.out << one.err;
  EXPECT_EQ(one.json()["files"], 1) << one.out;
  EXPECT_EQ(ReadHostFile(Copy("DOCS/SAME.DOC")), "changed behind the engine");
  EXPECT_EQ(ReadHostFile(Copy("DOCS/SIZE.TXT")), "12345") << "a path not asked for is left alone";
}

// The progress lines of `err` that start with "`what`: " and count
// "N/M <unit>": each N and M (M with a "+" while the total may grow).
struct CountLine {
  uint64_t done = 0;
  uint64_t total = 0;
  bool totalFinal = false;
};
std::vector<CountLine> CountLines(const std::string& err, const std::string& what, const std::string& unit) {
  std::vector<CountLine> lines;
  std::istringstream in(err);
  std::string line;
  const std::string prefix = what + ": ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    CountLine c;
    char plus = 0;
    const std::string rest = line.substr(prefix.size());
    unsigned long long done = 0, total = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), "%llu/%llu%n", &done, &total, &used) != 2) continue;
    plus = static_cast<size_t>(used) < rest.size() ? rest[used] : 0;
    if (rest.find(" " + unit + ", ", used) != static_cast<size_t>(used) + (plus == '+')) continue;
    c.done = done;
    c.total = total;
    c.totalFinal = plus != '+';
    lines.push_back(c);
  }
  return lines;
}

// A verify of many files reports its counts while its one request runs:
// off a terminal as plain lines on stderr; with --json nothing but the
// answer, which still parses as before. The daemon answers "progress" on
// another connection while the check runs, with counts that advance.
TEST_F(DaemonTest, ALongVerifyShowsItsCountsWhileItRunsAndNothingButTheAnswerWithJson) {
  ASSERT_NE(StartWithStore(0), 0u);
  ASSERT_FALSE(WaitForBaselines().is_null());
  // Long through its number of files, each compared with its copy.
  constexpr int kFiles = 10000;
  const std::string bytes = Pattern(512, 7);
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "DOCS/D" + std::to_string(i % 50) + "/F" + std::to_string(i) + ".TXT";
    WriteHostFile(Live(rel), bytes);
    WriteHostFile(Copy(rel), bytes);
  }
  Ran plain = Cli("verify");
  ASSERT_EQ(plain.exit, 0) << plain.out << plain.err.substr(0, 2000);
  EXPECT_NE(plain.out.find(std::to_string(kFiles) + " protected files, " + std::to_string(kFiles) +
                           " with an equal store copy"),
            std::string::npos)
      << plain.out;
  // Plain lines come at most every 3 s: the first one seen while the check
  // runs, the last state at the end.
  const std::vector<CountLine> lines = CountLines(plain.err, "verify", "files");
  ASSERT_FALSE(lines.empty()) << "no progress line: " << plain.err;
  EXPECT_EQ(lines.back().done, static_cast<uint64_t>(kFiles)) << plain.err;
  uint64_t before = 0;
  for (const CountLine& c : lines) {
    EXPECT_EQ(c.total, static_cast<uint64_t>(kFiles)) << plain.err;
    EXPECT_TRUE(c.totalFinal) << "one store: its listing is the whole total\n" << plain.err;
    EXPECT_GE(c.done, before) << plain.err;
    before = c.done;
  }
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << "off a terminal the line is not rewritten";
  EXPECT_EQ(plain.err.find('['), std::string::npos) << "off a terminal no bar is drawn";

  Ran json = Cli("--json verify");
  ASSERT_EQ(json.exit, 0) << json.out << json.err;
  EXPECT_EQ(json.err, "");
  const Json answer = json.json();
  ASSERT_TRUE(answer.is_object()) << json.out;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["drift"], false);
  EXPECT_EQ(answer["protectedFiles"], kFiles);
  EXPECT_EQ(answer["equal"], kFiles);
  EXPECT_TRUE(answer["problems"].is_array() && answer["problems"].empty()) << json.out.substr(0, 2000);

  // The daemon's own answer, asked on a connection of the test's while the
  // command's verify runs: counts that advance, out of the listed total.
  std::atomic<bool> running{true};
  std::thread command([&] {
    Cli("--json verify");
    running = false;
  });
  std::vector<Json> seen;
  while (running) {
    Json progress;
    std::string error;
    if (control::CallDaemon(folder_, {{"op", "progress"}}, &progress, &error) && progress["work"].is_object() &&
        progress["work"]["op"] == "verify") {
      seen.push_back(progress["work"]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  command.join();
  bool between = false;
  for (const Json& work : seen) {
    EXPECT_FALSE(work["token"].get<std::string>().empty()) << "the command names its request";
    EXPECT_LE(work["files"].get<uint64_t>(), work["filesTotal"].get<uint64_t>()) << work;
    EXPECT_LE(work["bytes"].get<uint64_t>(), work["bytesTotal"].get<uint64_t>()) << work;
    if (work["totalComplete"] == true) {
      EXPECT_EQ(work["filesTotal"], kFiles) << work;
      EXPECT_EQ(work["bytesTotal"], uint64_t{kFiles} * bytes.size()) << work;
      between |= work["files"] > 0 && work["files"] < kFiles;
    }
  }
  EXPECT_TRUE(between) << "no count between none and all in " << seen.size() << " answers";
}

// With a work delay far longer than the test, a copy whose work is
// deferred carries the update marker: verify names it "marked". resync
// brings it level at once: a repair does not wait for the delay.
TEST_F(DaemonTest, ResyncBringsAMarkedCopyLevelAtOnceDespiteALongWorkDelay) {
  ASSERT_NE(StartWithStore(600000), 0u);
  ASSERT_FALSE(WaitForBaselines().is_null());
  std::string content = Pattern(100000, 21);
  WriteHostFile(Store() + "/DELETED/C/DOCS/LATE.DOC", content);
  ASSERT_EQ(Cli("restore --deleted 'C:\\DOCS\\LATE.DOC'").exit, 0);
  ASSERT_EQ(ReadHostFile(Live("DOCS/LATE.DOC")), content);
  ASSERT_NE(ReadHostFile(Copy("DOCS/LATE.DOC")), content) << "the copy's work should still wait for the delay";

  Ran verify = Cli("--json verify");
  EXPECT_EQ(verify.exit, 4) << verify.out;
  EXPECT_EQ(KindsByPath(verify.json())["C:\\DOCS\\LATE.DOC"], "marked") << verify.out;

  Ran resync = Cli("--json resync 'C:\\DOCS\\LATE.DOC'");
  EXPECT_EQ(resync.exit, 0) << resync.out << resync.err;
  ASSERT_EQ(resync.json()["results"].size(), 1u) << resync.out;
  EXPECT_EQ(resync.json()["results"][0]["before"], "marked") << resync.out;
  EXPECT_EQ(resync.json()["results"][0]["after"], "equal") << resync.out;
  EXPECT_EQ(ReadHostFile(Copy("DOCS/LATE.DOC")), content) << "the resync waited for the work delay";
  Json status = Cli("--json status").json();
  EXPECT_EQ(status["queued"]["ready"].get<uint32_t>() + status["queued"]["waiting"].get<uint32_t>(), 0u)
      << status.dump();
  EXPECT_EQ(Cli("verify").exit, 0);
}

// A sparse live file of 5 GiB beside a sparse copy of the same size:
// verify names it as not protectable (no file of the machine can hold it
// whole) without reading either into memory, and the daemon lives on.
TEST_F(DaemonTest, VerifyOfAFileOverFourGibNamesItAndKeepsTheDaemonSmall) {
  ASSERT_NE(StartWithStore(0), 0u);
  ASSERT_FALSE(WaitForBaselines().is_null());
  const uintmax_t huge = (uintmax_t{5} << 30) + 123;
  for (const std::string& path : {Live("DOCS/HUGE.DOC"), Copy("DOCS/HUGE.DOC")}) {
    WriteHostFile(path, "head");
    fs::resize_file(path, huge);
  }
  WriteHostFile(Live("DOCS/SMALL.DOC"), "small");
  WriteHostFile(Copy("DOCS/SMALL.DOC"), "small");
  const long before = PeakRssKb(Pid());
  ASSERT_GT(before, 0);
  Ran verify = Cli("--json verify");
  EXPECT_EQ(verify.exit, 4) << verify.out << verify.err;
  EXPECT_EQ(KindsByPath(verify.json()), (std::map<std::string, std::string>{{"C:\\DOCS\\HUGE.DOC", "not-protectable"}}))
      << verify.out;
  EXPECT_EQ(verify.json()["equal"], 1) << verify.out;
  EXPECT_EQ(Cli("--json status").exit, 0) << "the daemon no longer answers";
  EXPECT_LT(PeakRssKb(Pid()) - before, 64 * 1024) << "verify grew the daemon by more than 64 MiB";
}

// Files already in the protected folder when the store is attached get
// their copies from the baseline, in the background. Stopped part way (a
// SIGTERM), the daemon leaves a progress file saying how far it came; the
// next attach goes on after the last file done instead of starting over:
// the counts carry on, and every file is copied once in all.
TEST_F(DaemonTest, TheBaselineCopiesExistingFilesAndResumesAfterARestart) {
  constexpr int kFiles = 3000;
  auto name = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "F%04d.TXT", i);
    return std::string(text);
  };
  for (int i = 0; i < kFiles; ++i) WriteHostFile(Live("DOCS/" + name(i)), Pattern(200 + i % 50, i));
  WriteHostFile(Live("DOCS/SKIP.BIN"), "not protected");
  ASSERT_EQ(InitStore(0).exit, 0);
  ASSERT_EQ(StartDaemon().exit, 0);
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);

  // Stopped once the baseline is under way, well before its end.
  Json progress;
  for (int i = 0; i < 4000; ++i) {
    progress = Cli("--json status").json()["baseline"];
    if (progress.size() == 1 && progress[0]["checked"].get<uint64_t>() >= 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(progress.size(), 1u) << progress.dump();
  ASSERT_EQ(progress[0]["state"], "running") << "the baseline ended before it could be stopped: " << progress.dump();
  pid_t pid = Pid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitGone(pid));

  const std::string progressFile = folder_ + "/baseline-S__VAULT.json";
  Json saved = Json::parse(ReadHostFile(progressFile), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << ReadHostFile(progressFile);
  EXPECT_FALSE(fs::exists(progressFile + ".tmp"));
  ASSERT_EQ(saved["state"], "running") << saved.dump();
  const uint64_t checked = saved["checked"];
  ASSERT_GE(checked, 100u) << saved.dump();
  ASSERT_LT(checked, static_cast<uint64_t>(kFiles)) << saved.dump();
  EXPECT_EQ(saved["lastDone"], "C:\\DOCS\\" + name(static_cast<int>(checked) - 1)) << saved.dump();
  EXPECT_EQ(saved["made"], checked) << "each file checked so far needed its copy: " << saved.dump();
  // Exactly the files up to the last one done have copies.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(fs::exists(Copy("DOCS/" + name(i))), static_cast<uint64_t>(i) < checked) << name(i);
  }

  ASSERT_EQ(StartDaemon().exit, 0);
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  Json first = Cli("--json status").json()["baseline"];
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_GE(first[0]["checked"].get<uint64_t>(), checked) << "the counts started over: " << first.dump();
  Json done = WaitForBaselines();
  ASSERT_EQ(done["baseline"].size(), 1u) << done.dump();
  Json b = done["baseline"][0];
  EXPECT_EQ(b["state"], "done") << b.dump();
  EXPECT_EQ(b["checked"], kFiles) << b.dump();
  EXPECT_EQ(b["total"], kFiles) << b.dump();
  EXPECT_EQ(b["made"], kFiles) << "a baseline that started over would have made only the copies still missing: "
                               << b.dump();
  EXPECT_NE(
      ReadHostFile(folder_ + "/vaultixd.log").find("resumed after C:\\DOCS\\" + name(static_cast<int>(checked) - 1)),
      std::string::npos);
  EXPECT_EQ(Json::parse(ReadHostFile(progressFile), nullptr, false)["state"], "done");
  for (int i = 0; i < kFiles; i += 97)
    EXPECT_EQ(ReadHostFile(Copy("DOCS/" + name(i))), Pattern(200 + i % 50, i)) << name(i);
  EXPECT_FALSE(fs::exists(Copy("DOCS/SKIP.BIN")));
  Ran verify = Cli("verify");
  EXPECT_EQ(verify.exit, 0) << verify.out;
  EXPECT_NE(Cli("status").out.find("baseline       S:\\VAULT: done, 3000/3000 files checked, 3000 copies made"),
            std::string::npos)
      << Cli("status").out;
}

// A store whose folder is gone: verify says so for the store, checks none
// of its files (there is nothing to compare them with) and fails; with the
// folder back, verify is clean again.
TEST_F(DaemonTest, VerifyNamesAnAbsentStoreAndChecksNoneOfItsFiles) {
  WriteHostFile(Live("DOCS/A.DOC"), "alpha");
  ASSERT_NE(StartWithStore(0), 0u);
  ASSERT_FALSE(WaitForBaselines().is_null());
  ASSERT_EQ(Cli("verify").exit, 0);
  fs::rename(Store(), Store() + ".away");
  Ran gone = Cli("--json verify");
  EXPECT_EQ(gone.exit, 4) << gone.out << gone.err;
  Json stores = gone.json()["stores"];
  ASSERT_EQ(stores.size(), 1u) << gone.out;
  ASSERT_EQ(stores[0]["findings"].size(), 1u) << gone.out;
  EXPECT_EQ(stores[0]["findings"][0]["kind"], "absent") << gone.out;
  EXPECT_EQ(stores[0]["checked"], false) << gone.out;
  EXPECT_EQ(gone.json()["protectedFiles"], 0) << gone.out;
  Ran text = Cli("verify");
  EXPECT_NE(text.out.find("absent\tS:\\VAULT: "), std::string::npos) << text.out;
  fs::rename(Store() + ".away", Store());
  Ran back = Cli("verify");
  EXPECT_EQ(back.exit, 0) << back.out;
}

}  // namespace
}  // namespace vaultix::testing
