// The daemon with a PostgreSQL store: `vaultixd --store pg:...` loads the
// store's provider and attaches the machine's volume before it is ready;
// a password is refused wherever a store path arrives (the command line,
// the control socket) and never lands in the log; a second daemon is
// refused the volume another holds; a server that does not answer is
// refused with why, and the daemon lives on. On a server the test starts
// (tests/support/pg_server.h); skipped, saying why, when it cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/daemon_machine.h"
#include "tests/support/host_files.h"
#include "tests/support/pg_server.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"
#include "tools/control/protocol.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;
using control::Json;

constexpr const char* kSecret = "Sw0rdf1sh";

// A machine folder for a daemon without a mount: C: its files, V: the
// built modules (the driver and the providers).
class MachineFolder {
 public:
  MachineFolder() {
    fs::create_directories(dir_.Path("c"));
    std::ofstream ini(dir_.Path("machine.ini"));
    ini << "[drives]\nC = c\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  ~MachineFolder() { StopDaemonOf(Path()); }
  std::string Path() const { return dir_.Path(); }
  CommandRun Daemon(const std::string& args) const {
    return RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(Path()) + " " + args);
  }
  CommandRun Cli(const std::string& args) const { return VaultixOn(Path(), args); }
  std::string Log() const { return ReadHostFile(dir_.Path("vaultixd.log")); }

 private:
  TempDir dir_{"vxpg-"};  // short: the socket path has a small limit
};

class PgDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    connection_ = FreshPgDatabase("vxd");
    if (connection_.empty()) GTEST_SKIP() << "no PostgreSQL server: " << SharedPgServer().Why();
  }
  std::string StorePath(const std::string& machine) const { return "pg:" + connection_ + " machine=" + machine; }
  // `vaultix store init` of the volume of `machine`.
  void Init(const MachineFolder& m, const std::string& machine) {
    CommandRun init = m.Cli("store init " + ShellQuote(StorePath(machine)) + " --types DOC");
    ASSERT_EQ(init.exit, 0) << init.out << init.err;
  }
  std::string connection_;
};

TEST_F(PgDaemonTest, TheDaemonAttachesTheStoreOfItsCommandLineBeforeItIsReady) {
  MachineFolder m;
  Init(m, "one");
  CommandRun daemon = m.Daemon("--store " + ShellQuote(StorePath("one")) + " --store-type pg");
  ASSERT_EQ(daemon.exit, 0) << daemon.err;
  CommandRun list = m.Cli("--json list");
  ASSERT_EQ(list.exit, 0) << list.err;
  Json volumes = Json::parse(list.out)["volumes"];
  ASSERT_EQ(volumes.size(), 1u) << list.out;
  EXPECT_EQ(volumes[0]["typeName"], "pg");
  EXPECT_EQ(volumes[0]["type"], 3);
  // Shown as attached, in its own case: the connection string still works.
  EXPECT_EQ(volumes[0]["path"], StorePath("one"));
  Json status = Json::parse(m.Cli("--json status").out, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["volumes"][0]["postgresql"]["connection"]["state"], "connected") << status.dump();
  EXPECT_EQ(status["volumes"][0]["health"]["state"], "ok") << status.dump();
  // Detached by the path it was attached with, and attached again.
  CommandRun detach = m.Cli("detach " + ShellQuote(StorePath("one")));
  EXPECT_EQ(detach.exit, 0) << detach.out << detach.err;
  CommandRun attach = m.Cli("attach " + ShellQuote(StorePath("one")));
  EXPECT_EQ(attach.exit, 0) << attach.out << attach.err;
}

TEST_F(PgDaemonTest, APasswordIsRefusedOnTheCommandLineAndOnTheSocketAndNeverLogged) {
  MachineFolder m;
  const std::string withPassword = StorePath("one") + " password=" + kSecret;
  CommandRun refused = m.Daemon("--foreground --store " + ShellQuote(withPassword));
  EXPECT_EQ(refused.exit, 1) << refused.err;
  EXPECT_NE(refused.err.find(".pgpass"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(kSecret), std::string::npos) << refused.err;

  Init(m, "one");
  ASSERT_EQ(m.Daemon("").exit, 0);
  Json response;
  std::string error;
  ASSERT_TRUE(control::CallDaemon(m.Path(), {{"op", "attach"}, {"path", withPassword}, {"type", 3}}, &response, &error))
      << error;
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response.dump().find(kSecret), std::string::npos) << response.dump();
  EXPECT_NE(response.dump().find("pg_service.conf"), std::string::npos) << response.dump();
  CommandRun cli = m.Cli("attach " + ShellQuote(withPassword));
  EXPECT_EQ(cli.exit, 1) << cli.out << cli.err;
  EXPECT_EQ((cli.out + cli.err).find(kSecret), std::string::npos) << cli.err;
  CommandRun list = m.Cli("--json list");
  EXPECT_EQ(Json::parse(list.out)["volumes"].size(), 0u) << list.out;
  StopDaemonOf(m.Path());
  EXPECT_EQ(m.Log().find(kSecret), std::string::npos) << m.Log();
}

TEST_F(PgDaemonTest, ASecondDaemonIsRefusedTheVolumeTheFirstHolds) {
  MachineFolder first, second;
  Init(first, "one");
  ASSERT_EQ(first.Daemon("--store " + ShellQuote(StorePath("one"))).exit, 0);
  CommandRun refused = second.Daemon("--store " + ShellQuote(StorePath("one")));
  EXPECT_EQ(refused.exit, 1) << refused.err;
  EXPECT_NE(refused.err.find("in use by another engine"), std::string::npos) << refused.err;
  // Its own volume in the same database it attaches.
  Init(second, "two");
  CommandRun own = second.Daemon("--store " + ShellQuote(StorePath("two")));
  EXPECT_EQ(own.exit, 0) << own.err;
  // Once the first daemon has gone, its volume is free again.
  StopDaemonOf(first.Path());
  CommandRun after = second.Cli("attach " + ShellQuote(StorePath("one")));
  EXPECT_EQ(after.exit, 0) << after.out << after.err;
}

TEST_F(PgDaemonTest, AServerThatDoesNotAnswerIsRefusedWithWhyAndTheDaemonLivesOn) {
  MachineFolder m;
  ASSERT_EQ(m.Daemon("").exit, 0);
  TempDir nowhere("vxpg-none-");
  const std::string path = "pg:host=" + nowhere.Path() + " port=1 dbname=none user=vaultix connect_timeout=2";
  auto started = std::chrono::steady_clock::now();
  CommandRun attach = m.Cli("attach " + ShellQuote(path));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(attach.exit, 3) << attach.out << attach.err;
  CommandRun ping = m.Cli("--json list");
  EXPECT_EQ(ping.exit, 0) << ping.err;
  EXPECT_EQ(Json::parse(ping.out)["volumes"].size(), 0u) << ping.out;
}

}  // namespace
}  // namespace vaultix::testing
