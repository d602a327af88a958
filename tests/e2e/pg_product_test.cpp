// The product over a PostgreSQL store, through the built programs and a
// real mount: `vaultix mount --store pg:...` protects into a database of a
// server the test starts (tests/support/pg_server.h), and every command
// reads the copies back from there. Each copy is compared byte for byte
// with its live file (restored through the daemon, and again from the
// store alone after the daemon is gone). Two machines protect into one
// database at once; a volume already attached is refused to the other
// machine; and a server that goes away in the middle of deferred copies
// loses nothing and never fails a writer.
//
// Skipped, saying why, when the programs are not built, there is no usable
// /dev/fuse, or the server cannot start.
#include <gtest/gtest.h>

#include "tests/e2e/mounted_machine.h"
#include "tests/support/pg_server.h"

namespace vaultix::e2e {
namespace {

constexpr size_t kKiB = 1024;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file below `folder` (relative, '/').
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), folder).string());
  }
  return files;
}

class PgStoreProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << strerror(errno);
    connection_ = testing::FreshPgDatabase("vxe");
    if (connection_.empty()) GTEST_SKIP() << "no PostgreSQL server: " << testing::SharedPgServer().Why();
  }

  std::string StorePath(const std::string& machine) const { return "pg:" + connection_ + " machine=" + machine; }

  // Mounts `m` into the volume of `machine`, with the work delay `delayMs`.
  void MountInto(MountedMachine& m, const std::string& machine, uint32_t delayMs) {
    ASSERT_TRUE(m.Create());
    m.UsePgStore(StorePath(machine));
    MountResult mounted = m.Mount("pg", delayMs);
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m.Why();
  }

  // `vaultix verify` says every protected file has an equal copy, and so
  // does a byte-for-byte comparison of every copy with its live file.
 public:
  static void ExpectEveryCopyEqual(MountedMachine& m, size_t files) {
    ASSERT_EQ(m.WaitIdle(), "");
    Ran verify = m.Verify();
    EXPECT_EQ(verify.exit, 0) << verify.Text();
    Json v = verify.json();
    EXPECT_EQ(v.value("protectedFiles", uint64_t{0}), files) << verify.out;
    EXPECT_EQ(v.value("equal", uint64_t{0}), files) << verify.out;
    EXPECT_EQ(m.ProtectedFiles().size(), files);
    EXPECT_EQ(m.CompareAllWithStore(), "");
  }

 protected:
  std::string connection_;
};

TEST_F(PgStoreProductTest, EveryCommandWorksOnTheStoreAndEveryCopyEqualsItsLiveFile) {
  MountedMachine m;
  MountInto(m, "alpha", 0);
  if (HasFatalFailure() || IsSkipped()) return;
  // Files across content chunks, rewritten in the middle, grown, cut,
  // renamed, and one deleted (its copy goes to the deleted area).
  WriteHostFile(m.Mountpoint() + "/big.db", Pattern(700 * kKiB + 13, 1));
  WriteHostFile(m.Mountpoint() + "/letter.doc", Pattern(5 * kKiB, 2));
  Ran work = m.Sh(
      "mkdir -p sub && printf 'first\\n' > sub/a.txt && printf 'second\\n' >> sub/a.txt"
      " && dd if=/dev/urandom of=big.db bs=4096 seek=40 count=3 conv=notrunc status=none"
      " && truncate -s 100000 letter.doc && printf 'gone soon' > old.txt && rm old.txt"
      " && printf 'renamed' > before.txt && mv before.txt after.txt");
  ASSERT_EQ(work.exit, 0) << work.Text();
  ExpectEveryCopyEqual(m, 4);

  Ran where = m.Vaultix("--json where " + Quote(Dos("big.db")));
  ASSERT_EQ(where.exit, 0) << where.Text();
  ASSERT_EQ(where.json()["copies"].size(), 1u) << where.out;
  EXPECT_EQ(where.json()["copies"][0]["store"].get<std::string>().rfind("pg:", 0), 0u) << where.out;
  EXPECT_EQ(where.json()["copies"][0]["size"], 700 * kKiB + 13);

  Ran deleted = m.Vaultix("--json deleted");
  ASSERT_EQ(deleted.exit, 0) << deleted.Text();
  EXPECT_NE(Upper(deleted.out).find("OLD.TXT"), std::string::npos) << deleted.out;
  EXPECT_EQ(m.RestoreAndCompare("old.txt", (WriteHostFile(m.Src("old"), "gone soon"), m.Src("old")), true), "");

  Ran history = m.Vaultix("--json history " + Quote(Dos("sub/a.txt")));
  ASSERT_EQ(history.exit, 0) << history.Text();
  EXPECT_EQ(history.json()["live"].size(), 1u) << history.out;

  Ran stats = m.Vaultix("--json stats");
  ASSERT_EQ(stats.exit, 0) << stats.Text();
  ASSERT_EQ(stats.json()["stores"].size(), 1u) << stats.out;
  EXPECT_EQ(stats.json()["stores"][0]["liveEntries"], 4) << stats.out;
  EXPECT_EQ(stats.json()["stores"][0]["deletedEntries"], 1) << stats.out;

  // status: the server, the connection and the replication lag, which a
  // server without standbys does not report.
  Json status = m.Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status.value("healthy", false)) << status.dump();
  ASSERT_EQ(status["volumes"].size(), 1u);
  const Json& volume = status["volumes"][0];
  EXPECT_EQ(volume["typeName"], "pg");
  ASSERT_TRUE(volume.contains("postgresql")) << volume.dump();
  const Json& pg = volume["postgresql"];
  EXPECT_EQ(pg["connection"]["state"], "connected") << pg.dump();
  EXPECT_EQ(pg["server"], "socket " + testing::SharedPgServer().SocketDir() + ", port " +
                              std::to_string(testing::SharedPgServer().Port()));
  EXPECT_EQ(pg["database"].get<std::string>().rfind("vxe_", 0), 0u) << pg.dump();
  EXPECT_EQ(pg["role"], "primary");
  EXPECT_EQ(pg["engineConnections"].value("held", 0u), 1u) << pg.dump();
  EXPECT_EQ(pg["engineConnections"].value("connected", 0u), 1u) << pg.dump();
  EXPECT_NE(pg["replication"].value("notReported", std::string()).find("no standby"), std::string::npos) << pg.dump();
  Ran text = m.Vaultix("status");
  EXPECT_NE(text.out.find("connection connected"), std::string::npos) << text.out;

  // With the daemon gone the store alone gives every file back, equal to
  // its live file.
  ASSERT_EQ(m.Unmount().exit, 0);
  const std::string out = m.Folder() + "/out/all";
  fs::create_directories(out);
  Ran restored = m.Vaultix("restore --store " + Quote(m.Store()) + " --recursive 'C:\\' --to " + Quote(out));
  ASSERT_EQ(restored.exit, 0) << restored.Text();
  EXPECT_EQ(FilesBelow(out), FilesBelow(m.Dir()));
  for (const std::string& f : FilesBelow(m.Dir())) {
    EXPECT_EQ(ReadHostFile(out + "/" + f), ReadHostFile(m.Live(f))) << f;
  }
}

TEST_F(PgStoreProductTest, AMountNamesItsVolumeByTheHostNameOrTheMachineNameGiven) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  MountedMachine m;
  ASSERT_TRUE(m.Create());
  m.UsePgStore("pg:" + connection_);
  MountResult mounted = m.Mount("pg", 0);
  if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m.Why();
  ASSERT_EQ(mounted, MountResult::kMounted) << m.Why();
  Json status = m.Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_NE(status["volumes"][0]["path"].get<std::string>().find(std::string("machine=") + host), std::string::npos)
      << status.dump();
  ASSERT_EQ(m.Unmount().exit, 0);
  // The host name's volume holds the settings; another machine's has none
  // until it is made.
  Ran own = m.Vaultix("--json store show " + Quote("pg:" + connection_ + " machine=" + host));
  EXPECT_EQ(own.exit, 0) << own.Text();
  EXPECT_EQ(own.json()["types"], Json::array({"DB", "DOC", "TXT"})) << own.out;
  Ran other = m.Vaultix("store show " + Quote("pg:" + connection_ + " machine=nobody-else"));
  EXPECT_EQ(other.exit, 3) << other.Text();
  // --machine-name gives the machine another name, and may not contradict
  // the path.
  MountedMachine named;
  ASSERT_TRUE(named.Create());
  named.UsePgStore("pg:" + connection_);
  ASSERT_EQ(named.Mount("pg", 0, "--machine-name front-desk"), MountResult::kMounted) << named.Why();
  status = named.Status();
  EXPECT_NE(status["volumes"][0]["path"].get<std::string>().find("machine=front-desk"), std::string::npos)
      << status.dump();
  ASSERT_EQ(named.Unmount().exit, 0);
  MountedMachine both;
  ASSERT_TRUE(both.Create());
  both.UsePgStore("pg:" + connection_ + " machine=a");
  EXPECT_EQ(both.Mount("pg", 0, "--machine-name b"), MountResult::kFailed);
  EXPECT_NE(both.Why().find("give one"), std::string::npos) << both.Why();
}

TEST_F(PgStoreProductTest, APasswordInTheStorePathIsRefusedAndNeverWritten) {
  MountedMachine m;
  ASSERT_TRUE(m.Create());
  const std::string secret = "Sw0rdf1sh";
  m.UsePgStore("pg:" + connection_ + " password=" + secret);
  EXPECT_EQ(m.Mount("pg", 0), MountResult::kFailed);
  EXPECT_NE(m.Why().find(".pgpass"), std::string::npos) << m.Why();
  EXPECT_EQ(m.Why().find(secret), std::string::npos) << m.Why();
  Ran init = m.Vaultix("store init " + Quote("pg:" + connection_ + " password=" + secret) + " --types TXT");
  EXPECT_EQ(init.exit, 1) << init.Text();
  EXPECT_EQ(init.Text().find(secret), std::string::npos) << init.Text();
  // Nothing of the machine (its machine.ini, log, records) holds it.
  for (const auto& e : fs::recursive_directory_iterator(m.Folder())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadHostFile(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
}

TEST_F(PgStoreProductTest, TwoMachinesProtectIntoOneDatabaseAndNeitherAttachesTheOthersVolume) {
  MountedMachine a, b;
  MountInto(a, "alpha", 0);
  if (HasFatalFailure() || IsSkipped()) return;
  MountInto(b, "beta", 0);
  if (HasFatalFailure()) return;
  // The same names on both machines, with other bytes: each volume keeps
  // its own.
  for (int i = 0; i < 20; ++i) {
    WriteHostFile(a.Mountpoint() + "/f" + std::to_string(i) + ".doc", Pattern(3000 + i * 997, 100 + i));
    WriteHostFile(b.Mountpoint() + "/f" + std::to_string(i) + ".doc", Pattern(5000 + i * 1301, 200 + i));
  }
  ASSERT_EQ(a.Sh("printf alpha > only-a.txt").exit, 0);
  ASSERT_EQ(b.Sh("printf beta > only-b.txt").exit, 0);
  ExpectEveryCopyEqual(a, 21);
  ExpectEveryCopyEqual(b, 21);

  // alpha's volume is attached by alpha's engine: beta's is refused it.
  Ran second = b.Vaultix("--json attach " + Quote(a.Store()));
  EXPECT_EQ(second.exit, 3) << second.Text();
  EXPECT_EQ(second.json()["error"].value("code", 0u), 32u) << second.out;
  EXPECT_NE(second.Text().find("in use"), std::string::npos) << second.Text();
  // And a third machine folder mounting alpha's volume is refused before
  // it starts a daemon.
  MountedMachine c;
  ASSERT_TRUE(c.Create());
  c.UsePgStore(a.Store());
  EXPECT_EQ(c.Mount("pg", 0), MountResult::kFailed);
  EXPECT_NE(c.Why().find("in use"), std::string::npos) << c.Why();
  // The refusals changed nothing: both still protect.
  ASSERT_EQ(a.Sh("printf more >> only-a.txt").exit, 0);
  ASSERT_EQ(b.Sh("printf more >> only-b.txt").exit, 0);
  ExpectEveryCopyEqual(a, 21);
  ExpectEveryCopyEqual(b, 21);
}

constexpr int kRestartFiles = 200;

// The writers of the restart tests: 200 files in ten folders, each opened,
// written whole and closed; every call must succeed, whatever the server
// does meanwhile.
void WriteAll(const MountedMachine& m, uint32_t seed) {
  for (int i = 0; i < kRestartFiles; ++i) {
    const std::string path = m.Mountpoint() + "/w" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".doc";
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    std::string bytes = Pattern(2000 + (i * 7919) % 90000, seed + i);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    ASSERT_EQ(close(fd), 0) << path << ": " << strerror(errno);
  }
}

// After the server is back: every copy equal, none behind, the engine's
// connection made again.
void ExpectCaughtUpAfterRestart(MountedMachine& m) {
  PgStoreProductTest::ExpectEveryCopyEqual(m, kRestartFiles);
  Json after = m.Status();
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.value("copiesBehind", 1u), 0u) << after.dump();
  EXPECT_EQ(after["volumes"][0]["postgresql"]["connection"]["state"], "connected") << after.dump();
  const Json& engine = after["volumes"][0]["postgresql"]["engineConnections"];
  EXPECT_EQ(engine.value("connected", 0u), 1u) << after.dump();
  EXPECT_GE(engine.value("reconnects", 0u), 1u) << after.dump();
}

// A server of the test's own, stopped while 200 copies wait for their work
// delay and started again after the worker has found it gone.
TEST_F(PgStoreProductTest, AServerStoppedInTheMiddleOfDeferredCopiesAndStartedAgainLosesNothing) {
  testing::PgServer server("restart");
  if (!server.Running()) GTEST_SKIP() << "no PostgreSQL server: " << server.Why();
  connection_ = server.ConnectionString();
  MountedMachine m;
  MountInto(m, "alpha", 3000);
  if (HasFatalFailure() || IsSkipped()) return;
  WriteAll(m, 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(m.WaitIdle(), "");
  // Now 200 rewrites wait for their delay; the server goes before it ends.
  WriteAll(m, 1000);
  if (HasFatalFailure()) return;
  Json before = m.Status();
  ASSERT_TRUE(before.is_object());
  EXPECT_GT(MountedMachine::Pending(before), 0u) << "the copies were made before the server went";
  server.Stop();
  // The worker meets the missing server: copies fall behind.
  bool behind = false;
  for (int i = 0; i < 200 && !behind; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Json s = m.Status();
    behind = s.is_object() && s.value("copiesBehind", 0u) != 0;
  }
  EXPECT_TRUE(behind) << "no copy fell behind while the server was down";
  Json down = m.Status();
  ASSERT_FALSE(down.is_null());
  EXPECT_EQ(down["volumes"][0]["postgresql"]["connection"]["state"], "failed") << down.dump();
  // Writers go on while it is down.
  WriteAll(m, 5000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server.Start()) << server.Why();
  ExpectCaughtUpAfterRestart(m);
}

// pg_ctl restart while the worker is in the middle of the 200 copies: some
// made, some not yet.
TEST_F(PgStoreProductTest, AServerRestartWhileTheWorkerCopiesLosesNothing) {
  testing::PgServer server("restart");
  if (!server.Running()) GTEST_SKIP() << "no PostgreSQL server: " << server.Why();
  connection_ = server.ConnectionString();
  MountedMachine m;
  MountInto(m, "alpha", 1000);
  if (HasFatalFailure() || IsSkipped()) return;
  WriteAll(m, 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(m.WaitIdle(), "");
  WriteAll(m, 1000);
  if (HasFatalFailure()) return;
  // Once the worker has begun (fewer items queued than were written) and
  // before it is done.
  uint32_t queued = 0;
  for (int i = 0; i < 500; ++i) {
    Json s = m.Status();
    ASSERT_TRUE(s.is_object());
    queued = MountedMachine::Pending(s);
    if (queued < static_cast<uint32_t>(kRestartFiles)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(queued, 0u) << "the worker had finished before the restart";
  EXPECT_LT(queued, static_cast<uint32_t>(kRestartFiles)) << "the worker had not begun";
  ASSERT_TRUE(server.Restart()) << server.Why();
  WriteAll(m, 7000);
  if (HasFatalFailure()) return;
  // Every copy catches up in this session: the writes a dropped
  // connection took away are written again, and a copy whose bracket end
  // the server refused is copied again, so no bracket stays open and no
  // copy stays marked; every restore gives the live file.
  ASSERT_EQ(m.WaitIdle(), "");
  ExpectCaughtUpAfterRestart(m);
  for (const std::string& f : m.ProtectedFiles()) EXPECT_EQ(m.RestoreAndCompare(f, m.Live(f)), "") << f;
  // And after a remount every copy is still equal.
  ASSERT_EQ(m.Unmount().exit, 0);
  ASSERT_EQ(m.Mount("pg", 1000), MountResult::kMounted) << m.Why();
  ExpectEveryCopyEqual(m, kRestartFiles);
}

}  // namespace
}  // namespace vaultix::e2e
