// What `vaultix mount` and `vaultix unmount` rely on: the mount table
// look-up, the mount records under concurrent commands, and the wait for a
// stopping daemon (driven here by a clock of the test's own).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tools/vaultix/daemon_exit.h"
#include "tools/vaultix/mount_point.h"
#include "tools/vaultix/mount_records.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// `/proc` serves as the known mount because every ordinary Linux host has it and looking it up
// needs no privilege.
TEST(MountPointTest, TheMountTableKnowsMountPointsAndNotPlainDirectories) {
  std::optional<cli::MountTableEntry> found;
  std::string error;
  ASSERT_TRUE(cli::FindMountAt("/proc", &found, &error)) << error;
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->fsType, "proc");
  EXPECT_EQ(found->target, "/proc");

  TempDir folder("vx-mountsafe-");
  std::string dir = folder.Path();
  // `found` still holds the `/proc` entry here, so this also proves that a look-up finding nothing
  // clears it. The call itself returns true: no mount is an answer, not a failure.
  ASSERT_TRUE(cli::FindMountAt(dir, &found, &error)) << error;
  EXPECT_FALSE(found.has_value()) << found->target;

  EXPECT_TRUE(cli::DirectoryIsEmpty(dir, &error));
  // The unnamed stream closes at the end of the statement, so the file exists before the next
  // check. Its dot name catches a listing that skips hidden files.
  std::ofstream(dir + "/.hidden") << "x";
  EXPECT_FALSE(cli::DirectoryIsEmpty(dir, &error));
  EXPECT_TRUE(error.empty()) << error;
  // False has two meanings, told apart only by `error`: empty for a directory with entries, filled
  // for one that cannot be listed.
  EXPECT_FALSE(cli::DirectoryIsEmpty(dir + "/missing", &error));
  EXPECT_FALSE(error.empty()) << "a directory that cannot be listed is not reported as merely non-empty";
}

// Processes recording at the same time each keep their records, and
// forgetting one machine leaves the others'.
TEST(MountRecordsTest, ConcurrentCommandsKeepEveryRecord) {
  TempDir folder("vx-mountsafe-");
  std::string dir = folder.Path();
  // The test makes only the outer folder, so the first `Record` has to create `state` itself, with
  // twelve processes racing to do so.
  const std::string file = dir + "/state/mounts.json";
  constexpr int kWriters = 12, kEach = 8;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Real processes, not threads, so a lock that works only inside one process would not be
    // enough to pass.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened after the fork, so the writers have nothing in common but the file.
      cli::MountRecords records(file);
      std::string error;
      for (int i = 0; i < kEach; ++i) {
        if (!records.Record("/mnt/" + std::to_string(w) + "-" + std::to_string(i), "/machine/" + std::to_string(w),
                            &error))
          _exit(1);
      }
      // `_exit` skips destructors: a plain return would run `folder`'s in the child and take the
      // directory from the writers still at work.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A failed expectation in a child would not reach the parent, so the exit status carries the
    // result. `WEXITSTATUS` means something only after a normal exit, hence the order.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Read only after every child has been waited for, so all 12 * 8 = 96 records must be there.
  cli::MountRecords records(file);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      std::optional<std::string> machine = records.MachineAt("/mnt/" + std::to_string(w) + "-" + std::to_string(i));
      ASSERT_TRUE(machine.has_value()) << "the record of writer " << w << ", mount " << i << " was lost";
      EXPECT_EQ(*machine, "/machine/" + std::to_string(w));
    }
  }
  std::string error;
  // The return value is the number of records dropped: 8 for writer 3 now, 0 when asked again
  // below.
  EXPECT_EQ(records.ForgetMachine("/machine/3", &error), kEach) << error;
  EXPECT_FALSE(records.MachineAt("/mnt/3-0").has_value());
  EXPECT_TRUE(records.MachineAt("/mnt/4-0").has_value());
  EXPECT_EQ(records.ForgetMachine("/machine/3", &error), 0);
  for (const auto& entry : fs::directory_iterator(dir + "/state")) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "a temporary file was left: " << entry.path();
  }
}

// A daemon seen through a clock of the test's own: `progressUntil` is when
// its counters stop moving, `diskUntil` when it stops waiting for the disk,
// `endsAt` when it exits, `readable` whether its counters can be read.
struct FakeDaemon {
  // Moves only when the probe's sleep is called, so a ten-minute wait takes no real time.
  milliseconds now{0};
  milliseconds progressUntil{0};
  milliseconds diskUntil{0};
  // The default stands for a daemon that never exits.
  milliseconds endsAt{milliseconds::max()};
  bool readable = true;

  // The callbacks capture `this`, so the daemon must outlive the probe and stay where it is.
  cli::ExitWaitProbe Probe() {
    return {[this] { return now >= endsAt; },
            [this]() -> std::optional<cli::ProcessActivity> {
              if (!readable) return std::nullopt;
              // Counters follow the clock and then freeze: with `progressUntil` at 5 s, the byte
              // counter reads 3,000,000 at 3 s and 5,000,000 from 5 s on.
              milliseconds moving = std::min(now, progressUntil);
              return cli::ProcessActivity{0, static_cast<uint64_t>(moving.count()) * 1000,
                                          static_cast<uint64_t>(moving.count()), now < diskUntil};
            },
            [this] { return std::chrono::steady_clock::time_point(now); }, [this](milliseconds d) { now += d; }};
  }
};

// The 60 s limit counts from the last sign of work, and waiting for the disk is such a sign. Work
// to 5 s and a disk wait to 30 s therefore end at 90 s, while the daemon busy with the disk until
// 95 s is not given up at 65 s.
TEST(ExitWaitTest, WaitsWhileTheDaemonWorksAndGivesUpOnlyAfterItStops) {
  struct Case {
    const char* name;
    milliseconds progressUntil, diskUntil, endsAt;
    bool readable;
    cli::ExitWaitResult result;
    milliseconds endedAround;  // when the wait returns, within one poll
  } cases[] = {
      {"works ten minutes, then exits", 600s, 0s, 600s, true, cli::ExitWaitResult::kEnded, 600s},
      {"works 5 s, then hangs", 5s, 0s, milliseconds::max(), true, cli::ExitWaitResult::kNoProgress, 5s + 60s},
      {"works 5 s, is quiet 50 s, exits", 5s, 0s, 55s, true, cli::ExitWaitResult::kEnded, 55s},
      {"works 5 s, waits 90 s for the disk, exits", 5s, 95s, 95s, true, cli::ExitWaitResult::kEnded, 95s},
      {"works 5 s, waits 25 s for the disk, hangs", 5s, 30s, milliseconds::max(), true,
       cli::ExitWaitResult::kNoProgress, 30s + 60s},
      {"counters unreadable", 0s, 0s, milliseconds::max(), false, cli::ExitWaitResult::kNoProgress, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.progressUntil = c.progressUntil;
    daemon.diskUntil = c.diskUntil;
    daemon.endsAt = c.endsAt;
    daemon.readable = c.readable;
    int reports = 0;
    cli::ExitWaitState last;
    cli::ExitWaitResult r = cli::WaitForExit(
        daemon.Probe(), 60s, 100ms, [&](const cli::ExitWaitState&) { ++reports; }, &last);
    EXPECT_EQ(r, c.result);
    EXPECT_GE(daemon.now, c.endedAround);
    EXPECT_LE(daemon.now, c.endedAround + 100ms);
    // Only a lower bound: the 600 s case needs at least 599 reports.
    EXPECT_GE(reports, static_cast<int>(c.endedAround / 1s) - 1) << "about one report a second";
    if (c.result == cli::ExitWaitResult::kNoProgress) {
      EXPECT_GE(last.sinceProgress, 60s);
    }
    if (c.readable) {  // the bytes written as last seen, at most one poll before the end
      // Repeats the arithmetic of `FakeDaemon::Probe`, so the two must change together.
      const uint64_t written = static_cast<uint64_t>(std::min(daemon.now, c.progressUntil).count()) * 1000;
      EXPECT_LE(last.writtenBytes, written);
      // The last look may be one poll old: 100 ms at 1000 bytes per millisecond allows 100,000
      // bytes less.
      EXPECT_GE(last.writtenBytes + 100 * 1000, written);
    }
  }
}

}  // namespace
}  // namespace vaultix::testing
