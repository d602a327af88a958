// What the daemon's status tells of a PostgreSQL store's server, asked of
// real servers: a primary with a standby streaming from it (made with
// pg_basebackup from the test's own server), the standby itself, and a
// server that goes away and comes back. Skipped, saying why, when a server
// cannot start.
#include "tools/vaultixd/pg_store_status.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/host_files.h"
#include "tests/support/pg_server.h"
#include "tests/support/shell.h"

namespace vaultix::daemon {
namespace {

using control::Json;

const char* const kBin = "/usr/lib/postgresql/15/bin";

// A standby of `primary`: a base backup of it with a standby's settings
// (pg_basebackup -R), started on a socket and port of its own.
class Standby {
 public:
  explicit Standby(const testing::PgServer& primary) : dir_("vaultix-pgs-") {
    if (geteuid() == 0) {
      for (const char* name : {"postgres", "nobody"}) {
        if (runAs_.empty() && getpwnam(name) != nullptr) runAs_ = name;
      }
      struct passwd* pw = runAs_.empty() ? nullptr : getpwnam(runAs_.c_str());
      if (pw == nullptr || chown(dir_.Path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "no unprivileged user to run the standby as";
        return;
      }
    }
    port_ = primary.Port() + 1;
    testing::CommandRun backup =
        Run(std::string(kBin) + "/pg_basebackup -h " + testing::ShellQuote(primary.SocketDir()) + " -p " +
            std::to_string(primary.Port()) + " -U vaultix -D data -R -X stream -c fast");
    if (backup.exit != 0) {
      why_ = "pg_basebackup failed: " + backup.out + backup.err;
      return;
    }
    testing::WriteHostFile(dir_.Path("data/postgresql.conf"),
                           testing::ReadHostFile(dir_.Path("data/postgresql.conf")) + "\nunix_socket_directories = '" +
                               dir_.Path() + "'\nport = " + std::to_string(port_) + "\nhot_standby = on\n");
    testing::CommandRun start = Run(std::string(kBin) + "/pg_ctl start -w -t 60 -D data -l standby.log");
    if (start.exit != 0) {
      why_ = "the standby does not start: " + start.out + start.err + testing::ReadHostFile(dir_.Path("standby.log"));
      return;
    }
    running_ = true;
  }
  ~Standby() {
    if (running_) Run(std::string(kBin) + "/pg_ctl stop -w -t 60 -m fast -D data");
  }
  bool Running() const { return running_; }
  const std::string& Why() const { return why_; }
  std::string StorePath() const {
    return "pg:host=" + dir_.Path() + " port=" + std::to_string(port_) + " dbname=postgres user=vaultix";
  }

 private:
  testing::CommandRun Run(const std::string& command) const {
    std::string line = "cd " + testing::ShellQuote(dir_.Path()) + " && ";
    if (!runAs_.empty()) line += "setpriv --reuid=" + runAs_ + " --regid=$(id -g " + runAs_ + ") --init-groups ";
    return testing::RunShell(line + command);
  }

  testing::TempDir dir_;
  std::string runAs_;
  int port_ = 0;
  bool running_ = false;
  std::string why_;
};

// Probes until `done` holds of the report or twenty seconds went by.
template <typename Done>
PgServerReport ProbeUntil(PgStoreProbes& probes, const std::string& path, Done done) {
  PgServerReport r;
  for (int i = 0; i < 200; ++i) {
    r = probes.Probe(path);
    if (done(r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

TEST(PgStoreStatusTest, APrimaryReportsItsStandbyAndTheStandbyTheAgeOfWhatItReplayed) {
  testing::PgServer primary("status");
  if (!primary.Running()) GTEST_SKIP() << "no PostgreSQL server: " << primary.Why();
  Standby standby(primary);
  if (!standby.Running()) GTEST_SKIP() << "no standby: " << standby.Why();
  const std::string primaryPath = "pg:" + primary.ConnectionString() + " machine=pc1";
  PgStoreProbes probes;

  // A standby streams before it has reported what it replayed (it does so
  // within wal_receiver_status_interval, 10 s).
  PgServerReport p = ProbeUntil(probes, primaryPath, [](const PgServerReport& r) {
    return !r.standbys.empty() && r.standbys[0].replayLagBytes.has_value();
  });
  ASSERT_TRUE(p.connected) << p.connectionError;
  EXPECT_EQ(p.role, "primary");
  EXPECT_EQ(p.database, "status");
  EXPECT_EQ(p.server, "socket " + primary.SocketDir() + ", port " + std::to_string(primary.Port()));
  ASSERT_EQ(p.standbys.size(), 1u);
  EXPECT_EQ(p.standbys[0].state, "streaming");
  ASSERT_TRUE(p.standbys[0].replayLagBytes.has_value());
  EXPECT_LT(*p.standbys[0].replayLagBytes, 64u << 20);
  EXPECT_TRUE(p.lagNotReported.empty()) << p.lagNotReported;
  Json j = PgServerReportJson(p);
  EXPECT_EQ(j["connection"]["state"], "connected");
  EXPECT_EQ(j["replication"]["standbys"][0]["state"], "streaming");
  EXPECT_FALSE(j["replication"].contains("notReported")) << j.dump();

  // A transaction on the primary, replayed by the standby: its age is the
  // standby's lag.
  std::string error;
  primary.Query("CREATE TABLE replayed(x integer); INSERT INTO replayed VALUES (1)", &error);
  ASSERT_EQ(error, "");
  PgServerReport s =
      ProbeUntil(probes, standby.StorePath(), [](const PgServerReport& r) { return r.standbyLagSeconds.has_value(); });
  ASSERT_TRUE(s.connected) << s.connectionError;
  EXPECT_EQ(s.role, "standby");
  ASSERT_TRUE(s.standbyLagSeconds.has_value()) << s.lagNotReported;
  EXPECT_GE(*s.standbyLagSeconds, 0.0);
  EXPECT_LT(*s.standbyLagSeconds, 60.0);
  EXPECT_TRUE(s.standbys.empty());
  EXPECT_TRUE(PgServerReportJson(s)["replication"].contains("lagSeconds"));
}

TEST(PgStoreStatusTest, APrimaryWithoutStandbysReportsNoLagAndAServerBackIsSeenAtTheNextProbe) {
  testing::PgServer server("status");
  if (!server.Running()) GTEST_SKIP() << "no PostgreSQL server: " << server.Why();
  const std::string path = "pg:" + server.ConnectionString();
  PgStoreProbes probes;
  PgServerReport up = probes.Probe(path);
  ASSERT_TRUE(up.connected) << up.connectionError;
  EXPECT_NE(up.lagNotReported.find("no standby"), std::string::npos) << up.lagNotReported;

  server.Stop();
  PgServerReport down = probes.Probe(path);
  EXPECT_FALSE(down.connected);
  EXPECT_FALSE(down.connectionError.empty());
  EXPECT_EQ(PgServerReportJson(down)["connection"]["state"], "failed");
  EXPECT_EQ(down.server, "socket " + server.SocketDir() + ", port " + std::to_string(server.Port()));

  ASSERT_TRUE(server.Start()) << server.Why();
  PgServerReport back = probes.Probe(path);
  EXPECT_TRUE(back.connected) << back.connectionError;

  // A path that is no PostgreSQL store path is reported, not probed.
  PgServerReport bad = probes.Probe("pg:dbname=x password=y");
  EXPECT_FALSE(bad.connected);
  EXPECT_NE(bad.connectionError.find(".pgpass"), std::string::npos) << bad.connectionError;
}

}  // namespace
}  // namespace vaultix::daemon
