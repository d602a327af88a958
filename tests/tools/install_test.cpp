// An installed Vaultix: `cmake --install` of the build tree into a
// temporary prefix, then the installed programs, manual pages, completion
// and systemd unit used from there as a user would, with nothing of the
// build tree on any path.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

// An environment with no trace of the build tree: the module folder, the
// daemon and PATH left to their installed defaults.
const std::string kCleanEnvironment = "env -u VAULTIX_MODULE_DIR -u VAULTIXD -u VAULTIX_MACHINE PATH=/usr/bin:/bin ";

class InstalledTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefixDir_ = std::make_unique<TempDir>("vxinst-");
    prefix_ = prefixDir_->Path();
    ASSERT_FALSE(prefix_.empty());
    CommandRun install = RunShell("cmake --install " + ShellQuote(BuildTree()) + " --prefix " + ShellQuote(prefix_));
    installExit_ = install.exit;
    installOutput_ = install.out + install.err;
  }
  static void TearDownTestSuite() { prefixDir_.reset(); }
  void SetUp() override { ASSERT_EQ(installExit_, 0) << installOutput_; }

  static std::string Prefix() { return prefix_; }
  static std::string Installed(const std::string& relative) { return prefix_ + "/" + relative; }

  static std::unique_ptr<TempDir> prefixDir_;
  static std::string prefix_;
  static int installExit_;
  static std::string installOutput_;
};

std::unique_ptr<TempDir> InstalledTest::prefixDir_;
std::string InstalledTest::prefix_;
int InstalledTest::installExit_ = -1;
std::string InstalledTest::installOutput_;

TEST_F(InstalledTest, TheInstalledCommandsRunFromThePrefix) {
  for (const char* program : {"vaultix", "vaultixd"}) {
    CommandRun help = RunShell(kCleanEnvironment + ShellQuote(Installed(std::string("bin/") + program)) + " --help");
    EXPECT_EQ(help.exit, 0) << program << ": " << help.err;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << program << ": " << help.out;
  }
}

// The scanner and its signature file are not loaded by every machine: a
// mount does not show that they are installed.
TEST_F(InstalledTest, TheScannerAndItsSignaturesAreInstalledBesideTheDriver) {
  for (const char* file : {"VAULTIX.VXD", "VXDir95.VXD", "VXVol95.VXD", "ZPCORE.VXD", "ZPENG32.VXD", "SIGNS.DAT"}) {
    EXPECT_TRUE(fs::is_regular_file(Installed(std::string("lib/vaultix/modules/") + file))) << file;
  }
  EXPECT_TRUE(ReadHostFile(Installed("lib/vaultix/modules/SIGNS.DAT")) ==
              ReadHostFile(BuiltModuleDir() + "/SIGNS.DAT"));
}

// A real mount from the prefix: the command finds the daemon beside itself
// and the modules under lib/vaultix/modules, a program's write reaches the
// store, `where` finds its copy, and unmount stops the daemon.
TEST_F(InstalledTest, AMountFromThePrefixProtectsWritesWithNoBuildTreeOnAnyPath) {
  TempDir folderDir("vxim-");
  std::string folder = folderDir.Path();
  ASSERT_FALSE(folder.empty());
  std::string dir = folder + "/docs", mountpoint = folder + "/mnt", store = folder + "/vault", machine = folder + "/m";
  fs::create_directories(dir);
  fs::create_directories(mountpoint);
  std::string vaultix = kCleanEnvironment + "XDG_STATE_HOME=" + ShellQuote(folder + "/state") + " " +
                        ShellQuote(Installed("bin/vaultix")) + " --machine " + ShellQuote(machine);
  CommandRun mount = RunShell(vaultix + " mount " + ShellQuote(dir) + " " + ShellQuote(mountpoint) + " --store " +
                              ShellQuote(store) + " --types TXT");
  if (mount.exit != 0 && mount.err.find("daemon did not start") != std::string::npos &&
      ReadHostFile(machine + "/vaultixd.log").find("fuse") != std::string::npos) {
    GTEST_SKIP() << "no FUSE mount here: " << ReadHostFile(machine + "/vaultixd.log");
  }
  ASSERT_EQ(mount.exit, 0) << mount.err << ReadHostFile(machine + "/vaultixd.log");
  EXPECT_NE(ReadHostFile(machine + "/machine.ini").find(Installed("lib/vaultix/modules")), std::string::npos)
      << ReadHostFile(machine + "/machine.ini");
  {
    std::ofstream out(mountpoint + "/plan.txt");
    out << "written through the installed mount\n";
  }
  CommandRun where = RunShell(vaultix + " --json where " + ShellQuote(mountpoint + "/plan.txt"));
  CommandRun unmount = RunShell(vaultix + " unmount");
  EXPECT_EQ(where.exit, 0) << where.err;
  control::Json copies = control::Json::parse(where.out, nullptr, false);
  ASSERT_TRUE(copies.is_object()) << where.out;
  ASSERT_EQ(copies["copies"].size(), 1u) << where.out;
  EXPECT_FALSE(copies["copies"][0]["deleted"].get<bool>());
  EXPECT_EQ(unmount.exit, 0) << unmount.err;
  EXPECT_EQ(ReadHostFile(store + "/C/plan.txt"), "written through the installed mount\n");
}

// Both pages render without a roff warning and carry what the programs'
// own help says, the subcommands' included.
TEST_F(InstalledTest, ManRendersBothPagesWithTheCommandsOwnHelp) {
  struct Page {
    std::string file;
    std::vector<std::string> mustShow;
  };
  const std::vector<Page> pages = {
      {"share/man/man1/vaultix.1.gz",
       {"VAULTIX(1)", "real-time file protection", "--machine", "vaultix store init", "--keep-seconds",
        "vaultix enable-service", "vaultix disable-service", "Exit codes", "vaultixd(8)"}},
      {"share/man/man8/vaultixd.8.gz", {"VAULTIXD(8)", "--foreground", "--journal", "--attach", "vaultix(1)"}},
  };
  for (const Page& page : pages) {
    CommandRun man = RunShell("MANWIDTH=200 MANPAGER=cat man --warnings -l " + ShellQuote(Installed(page.file)));
    EXPECT_EQ(man.exit, 0) << page.file << ": " << man.err;
    EXPECT_EQ(man.err, "") << page.file;
    // man's hyphens and text are plain with MANPAGER=cat only when not
    // overstriking: drop the backspaces of bold and underline.
    std::string text;
    for (size_t i = 0; i < man.out.size(); ++i) {
      if (i + 1 < man.out.size() && man.out[i + 1] == '\b') {
        ++i;
        continue;
      }
      text += man.out[i];
    }
    for (const std::string& shown : page.mustShow) {
      EXPECT_NE(text.find(shown), std::string::npos) << page.file << " lacks \"" << shown << "\":\n" << text;
    }
  }
}

// The completion function as bash calls it: COMP_WORDS and COMP_CWORD set,
// COMPREPLY read back.
std::vector<std::string> Complete(const std::string& script, const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " " + ShellQuote(w);
  std::string program = "source " + ShellQuote(script) + "; COMP_WORDS=(" + array +
                        "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                        "; _vaultix; printf '%s\\n' \"${COMPREPLY[@]}\"";
  CommandRun bash = RunShell("bash --norc --noprofile -c " + ShellQuote(program));
  std::vector<std::string> replies;
  std::istringstream lines(bash.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) replies.push_back(line);
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(bash.exit, 0) << bash.err;
  return replies;
}

TEST_F(InstalledTest, TheCompletionCompletesSubcommandsOptionsAndChoices) {
  const std::string script = Installed("share/bash-completion/completions/vaultix");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {{"vaultix", "st"}, {"stats", "status", "store"}},
      {{"vaultix", "store", "i"}, {"init"}},
      {{"vaultix", "--machine", "/tmp", "st"}, {"stats", "status", "store"}},
      {{"vaultix", "mount", "--ty"}, {"--type", "--types"}},
      {{"vaultix", "store", "init", "--type", ""}, {"dir", "pg", "vol"}},
      {{"vaultix", "enable", "o"}, {"off", "on"}},
      {{"vaultix", "exclude", ""}, {"add", "list", "remove"}},
      {{"vaultix", "disable-service", "--h"}, {"--help"}},
      {{"vaultix", "enable-service", "--al"}, {"--all-types", "--allow-other"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(Complete(script, c.words), c.replies) << line;
  }
}

// Every subcommand that the installed vaultix lists in its help is offered
// for an empty word, and nothing else is.
TEST_F(InstalledTest, TheCompletionOffersEverySubcommandTheProgramKnows) {
  CommandRun help = RunShell(kCleanEnvironment + ShellQuote(Installed("bin/vaultix")) + " --help");
  ASSERT_EQ(help.exit, 0);
  std::vector<std::string> listed;
  std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    listed.push_back(name);
  }
  std::sort(listed.begin(), listed.end());
  ASSERT_GE(listed.size(), 10u) << help.out;
  EXPECT_EQ(Complete(Installed("share/bash-completion/completions/vaultix"), {"vaultix", ""}), listed);
}

// systemd's own check of the installed unit, as an instance: its keys,
// the daemon's installed path and the pages its Documentation= names.
TEST_F(InstalledTest, SystemdAnalyzeVerifyAcceptsTheInstalledUnit) {
  if (RunShell("command -v systemd-analyze").exit != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir folderDir("vxunit-");
  std::string folder = folderDir.Path();
  fs::copy_file(Installed("lib/systemd/user/vaultix@.service"), folder + "/vaultix@.service");
  fs::create_symlink("vaultix@.service", folder + "/vaultix@home-user-Documents.service");
  fs::create_directories(folder + "/runtime");
  CommandRun verify =
      RunShell("XDG_RUNTIME_DIR=" + ShellQuote(folder + "/runtime") + " MANPATH=" + ShellQuote(Installed("share/man")) +
               " systemd-analyze --user verify " + ShellQuote(folder + "/vaultix@home-user-Documents.service"));
  EXPECT_EQ(verify.exit, 0) << verify.err << verify.out;
  EXPECT_EQ(verify.err, "");
  std::string unit = ReadHostFile(folder + "/vaultix@.service");
  EXPECT_NE(unit.find("ExecStart=" + Installed("bin/vaultixd") + " "), std::string::npos) << unit;
}

// `vaultix enable-service` and `disable-service` from the prefix, with a
// systemctl that records what it is asked (no user service manager runs
// here): the settings they write and the units they name.
class ServiceCommandTest : public InstalledTest {
 protected:
  void SetUp() override {
    InstalledTest::SetUp();
    ASSERT_FALSE(folder_.empty());
    for (const char* d : {"docs", "mnt", "fake", "state", "config"}) fs::create_directories(folder_ + "/" + d);
    FakeSystemctl("exit 0");
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    RunShell("fusermount3 -uz " + ShellQuote(folder_ + "/mnt") + " 2>/dev/null");
  }

  // A systemctl on PATH that appends its arguments to a file, then runs `then`.
  void FakeSystemctl(const std::string& then) {
    std::string path = folder_ + "/fake/systemctl";
    std::ofstream script(path, std::ios::trunc);
    script << "#!/bin/sh\necho \"$@\" >> " << ShellQuote(folder_ + "/systemctl.calls") << "\n" << then << "\n";
    script.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  CommandRun Vaultix(const std::string& args) {
    return RunShell("env -u VAULTIX_MODULE_DIR -u VAULTIXD -u VAULTIX_MACHINE PATH=" + ShellQuote(folder_ + "/fake") +
                    ":/usr/bin:/bin XDG_STATE_HOME=" + ShellQuote(folder_ + "/state") + " XDG_CONFIG_HOME=" +
                    ShellQuote(folder_ + "/config") + " " + ShellQuote(Installed("bin/vaultix")) + " " + args);
  }

  std::string Instance() { return Trimmed(RunShell("systemd-escape --path " + ShellQuote(folder_ + "/docs")).out); }
  static std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string EnvironmentFile() { return folder_ + "/config/vaultix/folders" + folder_ + "/docs.env"; }

  CommandRun Enable(const std::string& extra = "") {
    return Vaultix("enable-service " + ShellQuote(folder_ + "/docs") + " " + ShellQuote(folder_ + "/mnt") +
                   " --store " + ShellQuote(folder_ + "/vault") + " --types TXT --delay-ms 0" + extra);
  }

  // Runs the unit's ExecStartPre= and ExecStart= lines as systemd does,
  // with the instance's environment file: ${NAME} one word, $NAME split.
  void StartAsTheUnit() {
    std::string unit = ReadHostFile(Installed("lib/systemd/user/vaultix@.service"));
    std::string commands;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string key : {"ExecStartPre=", "ExecStart="}) {
        if (line.rfind(key, 0) != 0) continue;
        std::string command = line.substr(key.size());
        bool mayFail = !command.empty() && command[0] == '-';
        if (mayFail) command.erase(0, 1);
        command = std::regex_replace(command, std::regex(R"(\$\{([A-Z_]+)\})"), "\"$${$1}\"");
        commands += (key == "ExecStart=" ? "exec " : "") + command + (mayFail ? " || true" : "") + "\n";
      }
    }
    ASSERT_NE(commands.find("exec "), std::string::npos) << unit;
    daemon_ = fork();
    if (daemon_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      int journal = open((folder_ + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(journal, 2);
      std::string script = "set -a; . " + ShellQuote(EnvironmentFile()) + "; set +a\n" + commands;
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Waits until the instance's daemon answers; false when it never does.
  bool DaemonAnswers(const std::string& machine) {
    for (int i = 0; i < 300; ++i) {
      if (Vaultix("--machine " + ShellQuote(machine) + " list").exit == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  TempDir tempDir_{"vxsc-"};
  std::string folder_ = tempDir_.Path();
  pid_t daemon_ = -1;
};

TEST_F(ServiceCommandTest, EnableServiceWritesTheInstanceAndEnablesItDisableServiceUndoesIt) {
  CommandRun enable = Enable();
  if (enable.exit != 0 && enable.err.find("does not mount") != std::string::npos)
    GTEST_SKIP() << "no FUSE mount here: " << enable.err;
  ASSERT_EQ(enable.exit, 0) << enable.err;
  const std::string machine = folder_ + "/state/vaultix/services/" + Instance();
  EXPECT_EQ(ReadHostFile(folder_ + "/systemctl.calls"), "--user enable --now vaultix@" + Instance() + ".service\n");
  std::string settings = ReadHostFile(EnvironmentFile());
  // A value in double quotes keeps a backslash (of \x2d in an instance
  // name) as a doubled one.
  const std::string quotedMachine = std::regex_replace(machine, std::regex(R"(\\)"), R"(\\)");
  for (const std::string& line :
       {"VAULTIX_MACHINE=\"" + quotedMachine + "\"", "VAULTIX_MOUNTPOINT=\"" + folder_ + "/mnt\"",
        "VAULTIX_STORE=\"" + folder_ + "/vault\"", std::string("VAULTIX_STORE_TYPE=dir"),
        std::string("VAULTIX_DAEMON_OPTIONS=\n")}) {
    EXPECT_NE(settings.find(line), std::string::npos) << line << " not in:\n" << settings;
  }
  // The trial mount wrote the machine, initialised the store and is gone.
  EXPECT_NE(ReadHostFile(machine + "/machine.ini").find(folder_ + "/docs"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder_ + "/vault"));
  EXPECT_TRUE(fs::is_empty(folder_ + "/mnt"));

  CommandRun disable = Vaultix("disable-service " + ShellQuote(folder_ + "/docs"));
  EXPECT_EQ(disable.exit, 0) << disable.err;
  EXPECT_NE(
      ReadHostFile(folder_ + "/systemctl.calls").find("--user disable --now vaultix@" + Instance() + ".service\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(EnvironmentFile()));
}

// Without a user service manager the command says so and what it wrote.
TEST_F(ServiceCommandTest, AMissingUserServiceManagerIsNamedAsSuch) {
  FakeSystemctl("echo 'Failed to connect to bus: No medium found' >&2; exit 1");
  CommandRun enable = Enable();
  if (enable.exit != 0 && enable.err.find("does not mount") != std::string::npos)
    GTEST_SKIP() << "no FUSE mount here: " << enable.err;
  EXPECT_EQ(enable.exit, 3);
  EXPECT_NE(enable.err.find("systemctl --user is not available"), std::string::npos) << enable.err;
  EXPECT_NE(enable.err.find(EnvironmentFile()), std::string::npos) << enable.err;
  CommandRun disable = Vaultix("disable-service " + ShellQuote(folder_ + "/docs"));
  EXPECT_EQ(disable.exit, 3);
  EXPECT_NE(disable.err.find("systemctl --user is not available"), std::string::npos) << disable.err;
  // With --json the same failure is the command's one error object.
  CommandRun json = Vaultix("disable-service " + ShellQuote(folder_ + "/docs") + " --json");
  EXPECT_EQ(json.exit, 3);
  nlohmann::json answer = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << json.out << json.err;
  EXPECT_EQ(answer.value("ok", true), false) << json.out;
  EXPECT_NE(answer["error"].value("detail", std::string()).find("systemctl --user is not available"), std::string::npos)
      << json.out;
}

TEST_F(ServiceCommandTest, AFolderThatDoesNotMountEnablesNoService) {
  fs::remove(folder_ + "/mnt");
  CommandRun enable = Enable();
  EXPECT_EQ(enable.exit, 1) << enable.err;
  CommandRun json = Vaultix("--json enable-service " + ShellQuote(folder_ + "/missing") + " " +
                            ShellQuote(folder_ + "/mnt") + " --store " + ShellQuote(folder_ + "/vault"));
  EXPECT_EQ(json.exit, 1) << json.err;
  nlohmann::json answer = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << json.out << json.err;
  EXPECT_EQ(answer["error"].value("usage", false), true) << json.out;
  EXPECT_FALSE(fs::exists(folder_ + "/systemctl.calls"));
  EXPECT_FALSE(fs::exists(EnvironmentFile()));
}

// The installed unit with the settings enable-service wrote protects the
// folder; after the daemon is killed (its mount left stale) the next start,
// as Restart=on-failure makes it, clears the stale mount and mounts again.
TEST_F(ServiceCommandTest, TheUnitWithTheWrittenSettingsProtectsAndRestartsOverAStaleMount) {
  CommandRun enable = Enable();
  if (enable.exit != 0 && enable.err.find("does not mount") != std::string::npos)
    GTEST_SKIP() << "no FUSE mount here: " << enable.err;
  ASSERT_EQ(enable.exit, 0) << enable.err;
  const std::string machine = folder_ + "/state/vaultix/services/" + Instance();
  StartAsTheUnit();
  ASSERT_TRUE(DaemonAnswers(machine)) << ReadHostFile(folder_ + "/journal");
  {
    std::ofstream out(folder_ + "/mnt/first.txt");
    out << "before the crash\n";
  }
  kill(daemon_, SIGKILL);
  waitpid(daemon_, nullptr, 0);
  std::error_code stale;
  (void)fs::status(folder_ + "/mnt", stale);
  EXPECT_EQ(stale, std::errc::not_connected) << "a killed daemon leaves its mount behind";

  StartAsTheUnit();
  ASSERT_TRUE(DaemonAnswers(machine)) << ReadHostFile(folder_ + "/journal");
  {
    std::ofstream out(folder_ + "/mnt/second.txt");
    out << "after the restart\n";
  }
  kill(daemon_, SIGTERM);
  int status = 0;
  waitpid(daemon_, &status, 0);
  daemon_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadHostFile(folder_ + "/vault/C/second.txt"), "after the restart\n");
  EXPECT_EQ(ReadHostFile(folder_ + "/docs/first.txt"), "before the crash\n");
}

// The whole service under a real systemd user manager, started for the
// test in a private mount namespace (where a /run/systemd/system of its
// own lets it run on a machine not booted with systemd) with every XDG
// folder in a temporary one: enable-service starts it (Type=notify, so
// systemctl returns once the mount is up), a write through the mount is
// protected, a killed daemon is started again over its stale mount, and
// disable-service stops it with the work flushed.
TEST_F(ServiceCommandTest, UnderARealUserServiceManagerTheServiceStartsRestartsAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace for the manager needs root";
  if (!fs::exists("/lib/systemd/systemd") || RunShell("command -v unshare").exit != 0) {
    GTEST_SKIP() << "systemd or unshare is not installed";
  }
  for (const char* d : {"run", "config/systemd/user", "data", "home"}) fs::create_directories(folder_ + "/" + d);
  fs::permissions(folder_ + "/run", fs::perms::owner_all);
  // A prefix other than /usr or /usr/local: its unit is linked in, as the
  // user guide says.
  fs::create_symlink(Installed("lib/systemd/user/vaultix@.service"), folder_ + "/config/systemd/user/vaultix@.service");
  const std::string f = ShellQuote(folder_);
  std::ofstream(folder_ + "/scenario") << "F=" << f << "\nV=" << ShellQuote(Installed("bin/vaultix")) << R"SH(
export XDG_RUNTIME_DIR=$F/run XDG_CONFIG_HOME=$F/config XDG_STATE_HOME=$F/state XDG_DATA_HOME=$F/data HOME=$F/home
export PATH=/usr/bin:/bin
unset VAULTIX_MODULE_DIR VAULTIXD VAULTIX_MACHINE
mount -t tmpfs tmpfs /run/systemd || { echo "SKIP=no private /run/systemd can be mounted"; exit 0; }
mkdir -p /run/systemd/system
/lib/systemd/systemd --user > "$F/manager.log" 2>&1 &
manager=$!
trap 'kill $manager; wait $manager' EXIT
state=
for i in $(seq 100); do
  state=$(systemctl --user is-system-running 2>/dev/null)
  case $state in running|degraded) break;; esac
  sleep 0.1
done
case $state in running|degraded) ;; *) echo "SKIP=no user service manager runs here ($state)"; exit 0;; esac
unit=vaultix@$(systemd-escape --path "$F/docs").service
"$V" enable-service "$F/docs" "$F/mnt" --store "$F/vault" --types TXT > "$F/enable.out" 2>&1
echo "ENABLE=$?"
echo "ACTIVE=$(systemctl --user is-active "$unit")"
echo first > "$F/mnt/first.txt" && echo "WROTE=first"
first=$(systemctl --user show -p MainPID --value "$unit")
echo "PID1=$first"
kill -9 "$first"
for i in $(seq 150); do
  pid=$(systemctl --user show -p MainPID --value "$unit")
  if [ "$pid" != "$first" ] && [ "$pid" != 0 ] && [ "$(systemctl --user is-active "$unit")" = active ]; then break; fi
  sleep 0.1
done
echo "PID2=$(systemctl --user show -p MainPID --value "$unit")"
echo "ACTIVE2=$(systemctl --user is-active "$unit")"
echo second > "$F/mnt/second.txt" && echo "WROTE=second"
"$V" disable-service "$F/docs" > "$F/disable.out" 2>&1
echo "DISABLE=$?"
echo "ACTIVE3=$(systemctl --user is-active "$unit")"
echo "ENABLED3=$(systemctl --user is-enabled "$unit" 2>&1)"
)SH";
  CommandRun run =
      RunShell("timeout 120 unshare --mount --propagation private sh " + ShellQuote(folder_ + "/scenario"));
  std::map<std::string, std::string> seen;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (seen.count("SKIP")) GTEST_SKIP() << seen["SKIP"] << "\n" << ReadHostFile(folder_ + "/manager.log");
  const std::string enableOut = ReadHostFile(folder_ + "/enable.out");
  if (seen["ENABLE"] != "0" && enableOut.find("does not mount") != std::string::npos)
    GTEST_SKIP() << "no FUSE mount here: " << enableOut;
  ASSERT_EQ(seen["ENABLE"], "0") << enableOut << run.err;
  EXPECT_EQ(seen["ACTIVE"], "active");
  EXPECT_EQ(seen["WROTE"], "second") << run.out << run.err;
  EXPECT_NE(seen["PID1"], seen["PID2"]) << "the killed daemon was not started again";
  EXPECT_NE(seen["PID2"], "0");
  EXPECT_EQ(seen["ACTIVE2"], "active");
  EXPECT_EQ(seen["DISABLE"], "0") << ReadHostFile(folder_ + "/disable.out");
  EXPECT_EQ(seen["ACTIVE3"], "inactive");
  EXPECT_EQ(seen["ENABLED3"], "disabled");
  EXPECT_EQ(ReadHostFile(folder_ + "/vault/C/first.txt"), "first\n");
  EXPECT_EQ(ReadHostFile(folder_ + "/vault/C/second.txt"), "second\n");
}

}  // namespace
}  // namespace vaultix::testing
