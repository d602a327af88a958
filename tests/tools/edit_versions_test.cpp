// Versions of in-place edits end to end: a store set up with `vaultix store
// versions`, a file edited in place through the mount at moments apart,
// `vaultix history` listing one version per edit, and `vaultix restore
// --edit N` and `--at` rebuilding each to the bytes the file held, in both
// kinds of store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_machine.h"
#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"
#include "tools/control/protocol.h"

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;
using control::Json;

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

class EditVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramsBuilt()) {
      GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    }
    dir_ = std::make_unique<TempDir>("vxedit");
    folder_ = dir_->Path();
    ASSERT_FALSE(folder_.empty());
    for (const char* d : {"c/DOCS", "s", "out", "mnt"}) fs::create_directories(folder_ + "/" + d);
    std::ofstream ini(folder_ + "/machine.ini");
    ini << "[drives]\nC = c\nS = s\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  void TearDown() override {
    StopDaemon();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  CommandRun Cli(const std::string& args) { return VaultixOn(folder_, args); }
  pid_t Pid() const { return DaemonPid(folder_); }
  void StopDaemon() { StopDaemonOf(folder_); }
  static void WriteAt(const std::string& path, size_t position, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(position));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::unique_ptr<TempDir> dir_;  // removed with its tree once the daemon is stopped
  std::string folder_;
};

TEST_F(EditVersionsTest, EachEditAfterAQuietPeriodIsAVersionThatRestoresItsBytes) {
  for (const std::string kind : {"dir", "vol"}) {
    SCOPED_TRACE(kind);
    StopDaemon();
    std::error_code ignored;
    for (const char* d : {"s", "c/DOCS", "out"}) {
      fs::remove_all(folder_ + "/" + d, ignored);
      fs::create_directories(folder_ + "/" + d);
    }
    const std::string store = folder_ + (kind == "dir" ? "/s/vault" : "/s/vault.vol");
    CommandRun init = Cli("store init " + ShellQuote(store) + " --type " + kind +
                          " --types DOC --protect 'C:\\DOCS\\' --delay-ms 0 --keep-seconds 3600");
    ASSERT_EQ(init.exit, 0) << init.out << init.err;
    CommandRun on = Cli("store versions " + ShellQuote(store) + " on --quiet 1s --type " + kind);
    ASSERT_EQ(on.exit, 0) << on.out << on.err;
    EXPECT_EQ(Cli("store versions " + ShellQuote(store) + " maybe").exit, 1) << "on or off only";
    const std::string mnt = folder_ + "/mnt";
    CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) +
                                 " --mount " + ShellQuote(mnt) + " --drive C");
    if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
    CommandRun attach =
        Cli(std::string("attach ") + (kind == "dir" ? "'S:\\vault'" : "'S:\\vault.vol'") + " --type " + kind);
    ASSERT_EQ(attach.exit, 0) << attach.out << attach.err;

    const std::string file = mnt + "/DOCS/D.DOC";
    std::string live = Pattern(256 * 1024, 4);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << live;
    }
    // Three edits in place, one block each, each after a quiet second.
    std::vector<std::string> before;
    std::vector<int64_t> done;
    const size_t positions[] = {4096, 128 * 1024, 256 * 1024 - 4096};
    for (uint32_t i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      before.push_back(live);
      std::string block = Pattern(4096, 50 + i);
      WriteAt(file, positions[i], block);
      live.replace(positions[i], 4096, block);
      done.push_back(time(nullptr));
    }
    CommandRun history = Cli("--json history 'C:\\DOCS\\D.DOC'");
    ASSERT_EQ(history.exit, 0) << history.out << history.err;
    Json h = Json::parse(history.out);
    ASSERT_EQ(h["live"].size(), 1u) << history.out;
    const Json& edits = h["live"][0]["edits"];
    // The three edits, newest first (the file's creation, on an empty
    // copy, keeps nothing).
    ASSERT_EQ(edits.size(), 3u) << history.out;
    for (uint32_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE("edit " + std::to_string(n));
      const Json& e = edits[n - 1];
      EXPECT_EQ(e["edit"], n);
      EXPECT_EQ(e["state"], "complete");
      EXPECT_EQ(e["size"], before[3 - n].size());
      EXPECT_EQ(e["bytesSaved"], 4096u) << "only the changed block";
      const std::string out = folder_ + "/out/edit" + std::to_string(n);
      CommandRun restored = Cli("restore 'C:\\DOCS\\D.DOC' --edit " + std::to_string(n) + " --to " + ShellQuote(out));
      ASSERT_EQ(restored.exit, 0) << restored.out << restored.err;
      EXPECT_TRUE(ReadHostFile(out) == before[3 - n]) << "restored wrong";
    }
    CommandRun text = Cli("history 'C:\\DOCS\\D.DOC'");
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_LT(text.out.find("edit 1"), text.out.find("edit 3")) << text.out;
    EXPECT_NE(text.out.find("4096 bytes saved"), std::string::npos) << text.out;
    // Right after the first edit, the file held what the second one saved.
    const std::string at = folder_ + "/out/at";
    CommandRun then = Cli("restore 'C:\\DOCS\\D.DOC' --at @" + std::to_string(done[0]) + " --to " + ShellQuote(at));
    ASSERT_EQ(then.exit, 0) << then.out << then.err;
    EXPECT_TRUE(ReadHostFile(at) == before[1]);
    EXPECT_EQ(Cli("restore 'C:\\DOCS\\D.DOC' --edit 9 --to " + ShellQuote(folder_ + "/out/none")).exit, 3);
    EXPECT_FALSE(fs::exists(folder_ + "/out/none"));
    // Restored over the file itself, through the machine: captured like
    // any write, so the copy follows.
    CommandRun back = Cli("restore 'C:\\DOCS\\D.DOC' --edit 3 --overwrite");
    ASSERT_EQ(back.exit, 0) << back.out << back.err;
    EXPECT_TRUE(ReadHostFile(file) == before[0]);
    if (kind != "dir") continue;
    // A version damaged in the store: verify names it, and it is not rebuilt.
    CommandRun clean = Cli("verify");
    EXPECT_EQ(clean.out.find("version-incomplete"), std::string::npos) << clean.out;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(store + "/$VERSION/C/DOCS")) entries.push_back(e.path().string());
    std::sort(entries.begin(), entries.end());
    ASSERT_FALSE(entries.empty());
    const std::string newest = entries.back();
    ASSERT_GT(fs::file_size(newest), 200u);
    {
      std::fstream damage(newest, std::ios::binary | std::ios::in | std::ios::out);
      damage.seekg(150);
      char c = 0;
      damage.read(&c, 1);
      c = static_cast<char>(~c);
      damage.seekp(150);
      damage.write(&c, 1);
    }
    CommandRun verify = Cli("verify");
    EXPECT_NE(verify.exit, 0) << verify.out;
    EXPECT_NE(verify.out.find("version-incomplete"), std::string::npos) << verify.out;
    EXPECT_NE(Cli("restore 'C:\\DOCS\\D.DOC' --edit 1 --to " + ShellQuote(folder_ + "/out/damaged")).exit, 0);
    EXPECT_FALSE(fs::exists(folder_ + "/out/damaged"));
  }
}

// A file edited in place, deleted, made again, edited and deleted again:
// `history` lists under each deleted copy the versions filed with it, and
// `restore --version N --edit M` rebuilds each from its own deleted copy.
TEST_F(EditVersionsTest, ADeletedCopysFiledVersionsAreListedUnderItAndRestore) {
  const std::string store = folder_ + "/s/vault";
  ASSERT_EQ(Cli("store init " + ShellQuote(store) +
                " --type dir --types DOC --protect 'C:\\DOCS\\' --delay-ms 0 --keep-seconds 3600")
                .exit,
            0);
  ASSERT_EQ(Cli("store versions " + ShellQuote(store) + " on --quiet 1s").exit, 0);
  const std::string mnt = folder_ + "/mnt";
  CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " --mount " +
                               ShellQuote(mnt) + " --drive C");
  if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  const std::string file = mnt + "/DOCS/R.DOC";
  // Per life of the file: what it held before each edit (oldest first)
  // and when it was deleted.
  std::vector<std::vector<std::string>> moments(2);
  std::vector<std::string> last(2);
  int64_t afterFirstEdit = 0;
  const uint32_t edits[] = {2, 1};
  for (uint32_t life = 0; life < 2; ++life) {
    std::string live = Pattern(32 * 1024, 10 + life);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << live;
    }
    for (uint32_t i = 0; i < edits[life]; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      moments[life].push_back(live);
      std::string block = Pattern(1000, 60 + life * 10 + i);
      WriteAt(file, 3000 * (i + 1), block);
      live.replace(3000 * (i + 1), 1000, block);
      if (life == 0 && i == 0) afterFirstEdit = time(nullptr);
    }
    last[life] = live;
    // Deletions seconds apart, so that each copy has a time of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(fs::remove(file));
  }
  CommandRun history = Cli("--json history 'C:\\DOCS\\R.DOC'");
  ASSERT_EQ(history.exit, 0) << history.out << history.err;
  const Json h = Json::parse(history.out);
  ASSERT_EQ(h["versions"].size(), 2u) << history.out;
  for (uint32_t n = 1; n <= 2; ++n) {
    const uint32_t life = 2 - n;  // version 1 is the latest deleted
    SCOPED_TRACE("version " + std::to_string(n));
    const Json& filed = h["versions"][n - 1]["edits"];
    ASSERT_EQ(filed.size(), moments[life].size()) << history.out;
    // The deleted copy itself, as before (into the machine: this one has
    // no staging drive for host paths).
    const std::string whole = "V" + std::to_string(n) + ".DOC";
    CommandRun deleted = Cli("restore 'C:\\DOCS\\R.DOC' --version " + std::to_string(n) + " --to 'C:\\" + whole + "'");
    ASSERT_EQ(deleted.exit, 0) << deleted.out << deleted.err;
    EXPECT_TRUE(ReadHostFile(folder_ + "/c/" + whole) == last[life]) << "the deleted copy restored wrong";
    for (uint32_t m = 1; m <= filed.size(); ++m) {
      SCOPED_TRACE("edit " + std::to_string(m));
      EXPECT_EQ(filed[m - 1]["edit"], m);
      EXPECT_EQ(filed[m - 1]["state"], "complete");
      const std::string out = folder_ + "/out/v" + std::to_string(n) + "e" + std::to_string(m);
      CommandRun restored = Cli("restore 'C:\\DOCS\\R.DOC' --version " + std::to_string(n) + " --edit " +
                                std::to_string(m) + " --to " + ShellQuote(out));
      ASSERT_EQ(restored.exit, 0) << restored.out << restored.err;
      EXPECT_NE(restored.out.find("version " + std::to_string(n) + " edit " + std::to_string(m)), std::string::npos)
          << restored.out;
      EXPECT_TRUE(ReadHostFile(out) == moments[life][moments[life].size() - m]) << "rebuilt wrong";
    }
  }
  CommandRun none = Cli("restore 'C:\\DOCS\\R.DOC' --version 2 --edit 3 --to " + ShellQuote(folder_ + "/out/none"));
  EXPECT_EQ(none.exit, 3) << none.out << none.err;
  EXPECT_FALSE(fs::exists(folder_ + "/out/none"));
  // The text lists the filed versions under their deleted copy.
  CommandRun text = Cli("history 'C:\\DOCS\\R.DOC'");
  ASSERT_EQ(text.exit, 0) << text.err;
  const size_t v1 = text.out.find("version 1"), v2 = text.out.find("version 2");
  ASSERT_NE(v2, std::string::npos) << text.out;
  const size_t edit2 = text.out.find("    edit 2");
  EXPECT_GT(edit2, v2) << "the older deleted copy's second edit is listed under it\n" << text.out;
  EXPECT_NE(text.out.find("    edit 1", v1), std::string::npos) << text.out;
  // A time between the first life's two edits: its deleted copy, rebuilt
  // to what the file held then (what the second edit saved).
  const std::string at = folder_ + "/out/at";
  CommandRun then =
      Cli("restore 'C:\\DOCS\\R.DOC' --at @" + std::to_string(afterFirstEdit) + " --to " + ShellQuote(at));
  ASSERT_EQ(then.exit, 0) << then.out << then.err;
  EXPECT_TRUE(ReadHostFile(at) == moments[0][1]) << "restored wrong for the time";
  // Removing the file's deleted copies takes the versions filed with them.
  CommandRun purged = Cli("deleted purge 'C:\\DOCS\\R.DOC' --all");
  ASSERT_EQ(purged.exit, 0) << purged.out << purged.err;
  std::error_code missing;
  size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(store + "/DELETED", missing);
       !missing && it != fs::recursive_directory_iterator(); ++it) {
    left += it->is_regular_file();
  }
  EXPECT_EQ(left, 0u) << "filed versions left behind their purged copies";
}

// A count bound: the daemon takes the oldest versions away, and the ones
// kept still rebuild (they never need the older ones).
TEST_F(EditVersionsTest, TheCountBoundTakesTheOldestVersionsAndTheRestStillRestore) {
  const std::string store = folder_ + "/s/vault";
  ASSERT_EQ(Cli("store init " + ShellQuote(store) + " --type dir --types DOC --protect 'C:\\DOCS\\' --delay-ms 0").exit,
            0);
  CommandRun on = Cli("store versions " + ShellQuote(store) + " on --quiet 1s --keep 2");
  ASSERT_EQ(on.exit, 0) << on.out << on.err;
  const std::string mnt = folder_ + "/mnt";
  CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " --mount " +
                               ShellQuote(mnt) + " --drive C --retention-check-seconds 1");
  if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  const std::string file = mnt + "/DOCS/K.DOC";
  std::string live = Pattern(64 * 1024, 8);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << live;
  }
  std::vector<std::string> before;
  for (uint32_t i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    before.push_back(live);
    std::string block = Pattern(1000, 70 + i);
    WriteAt(file, 1000 * (i + 1), block);
    live.replace(1000 * (i + 1), 1000, block);
  }
  Json edits;
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CommandRun history = Cli("--json history 'C:\\DOCS\\K.DOC'");
    ASSERT_EQ(history.exit, 0) << history.err;
    edits = Json::parse(history.out)["live"][0]["edits"];
    if (edits.size() <= 2) break;
  }
  ASSERT_EQ(edits.size(), 2u) << edits.dump();
  for (uint32_t n = 1; n <= 2; ++n) {
    const std::string out = folder_ + "/out/kept" + std::to_string(n);
    CommandRun restored = Cli("restore 'C:\\DOCS\\K.DOC' --edit " + std::to_string(n) + " --to " + ShellQuote(out));
    ASSERT_EQ(restored.exit, 0) << restored.out << restored.err;
    EXPECT_TRUE(ReadHostFile(out) == before[4 - n]) << "edit " << n;
  }
}

// A file whose version entries' names, filed, pass the 259 characters a
// store name may have: the count bound still removes the versions beyond
// it for good, the deleted area keeping nothing of them.
TEST_F(EditVersionsTest, TheCountBoundRemovesVersionsWhoseFiledNamesAreShortened) {
  // A volume store: its names are not bound by a host path.
  const std::string store = folder_ + "/s/vault.vol";
  ASSERT_EQ(Cli("store init " + ShellQuote(store) + " --type vol --types DOC --protect 'C:\\DOCS\\' --delay-ms 0").exit,
            0);
  ASSERT_EQ(Cli("store versions " + ShellQuote(store) + " on --quiet 1s --keep 1 --type vol").exit, 0);
  const std::string mnt = folder_ + "/mnt";
  CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " --mount " +
                               ShellQuote(mnt) + " --drive C --retention-check-seconds 1");
  if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
  ASSERT_EQ(Cli("attach 'S:\\vault.vol' --type vol").exit, 0);
  // "C\\DOCS\\" and 220 characters: a version entry's name has 253, filed 261.
  const std::string name = std::string(216, 'L') + ".DOC";
  const std::string dos = "C:\\DOCS\\" + name;
  const std::string file = mnt + "/DOCS/" + name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << Pattern(16 * 1024, 3);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    WriteAt(file, 1000 * (i + 1), Pattern(500, 30 + i));
  }
  Json edits;
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CommandRun history = Cli("--json history " + ShellQuote(dos));
    ASSERT_EQ(history.exit, 0) << history.out << history.err;
    edits = Json::parse(history.out)["live"][0]["edits"];
    if (edits.size() <= 1) break;
  }
  ASSERT_EQ(edits.size(), 1u) << "the bound was not applied: " << edits.dump();
  CommandRun deleted = Cli("--json deleted");
  ASSERT_EQ(deleted.exit, 0) << deleted.out << deleted.err;
  EXPECT_EQ(deleted.out.find("LLLL"), std::string::npos)
      << "versions removed by the bound were left in the deleted area: " << deleted.out;
}

// A file whose version entry's name does not fit the directory store (the
// store refuses it as too long) keeps no versions, as one whose name
// leaves no room for the suffix: its copy still follows every change.
TEST_F(EditVersionsTest, AFileWhoseVersionNameTheStoreRefusesKeepsNoVersionsButItsCopyFollows) {
  const std::string store = folder_ + "/s/vault";
  ASSERT_EQ(Cli("store init " + ShellQuote(store) + " --type dir --types DOC --protect 'C:\\DOCS\\' --delay-ms 0").exit,
            0);
  ASSERT_EQ(Cli("store versions " + ShellQuote(store) + " on --quiet 1s").exit, 0);
  const std::string mnt = folder_ + "/mnt";
  CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " --mount " +
                               ShellQuote(mnt) + " --drive C");
  if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  const std::string name = std::string(216, 'L') + ".DOC";
  const std::string file = mnt + "/DOCS/" + name;
  std::string live = Pattern(16 * 1024, 5);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << live;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  WriteAt(file, 100, "changed");
  live.replace(100, 7, "changed");
  std::string copy;
  for (int tries = 0; tries < 50 && copy != live; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    copy = ReadHostFile(store + "/C/DOCS/" + name);
  }
  EXPECT_TRUE(copy == live) << "the copy stayed behind: " << Cli("status").out;
  CommandRun history = Cli("--json history " + ShellQuote("C:\\DOCS\\" + name));
  ASSERT_EQ(history.exit, 0) << history.out << history.err;
  EXPECT_TRUE(Json::parse(history.out)["live"][0]["edits"].empty()) << history.out;
}

// The daemon killed while a file is being edited, each write opening a
// version (quiet period 0): after a restart every version either rebuilds
// to a state the file passed through, in order, or verify reports it
// incomplete; none rebuilds to anything else.
TEST_F(EditVersionsTest, AKilledDaemonLeavesVersionsThatRestoreRightOrAreReportedIncomplete) {
  const std::string store = folder_ + "/s/vault";
  ASSERT_EQ(Cli("store init " + ShellQuote(store) + " --type dir --types DOC --protect 'C:\\DOCS\\' --delay-ms 0").exit,
            0);
  ASSERT_EQ(Cli("store versions " + ShellQuote(store) + " on --quiet 0s").exit, 0);
  const std::string mnt = folder_ + "/mnt";
  CommandRun daemon = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " --mount " +
                               ShellQuote(mnt) + " --drive C");
  if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  const std::string file = mnt + "/DOCS/C.DOC";
  constexpr size_t kBlocks = 8, kBlock = 4096;
  std::vector<std::string> states{Pattern(kBlocks * kBlock, 1)};
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << states[0];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  // Killed amid the edits, a few writes in (not by the clock: a loaded
  // machine may take long for the first ones).
  std::atomic<uint32_t> writes{0};
  std::thread killer([pid, &writes] {
    for (int i = 0; i < 10000 && writes.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(pid, SIGKILL);
  });
  for (uint32_t i = 0; i < 2000; ++i) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) break;
    std::string block = Pattern(kBlock, 100 + i);
    out.seekp(static_cast<std::streamoff>((i % kBlocks) * kBlock));
    out.write(block.data(), kBlock);
    out.close();
    // The state after this write, whether or not it reached the store.
    states.push_back(states.back());
    states.back().replace((i % kBlocks) * kBlock, kBlock, block);
    if (!out) break;
    ++writes;
  }
  killer.join();
  for (int i = 0; i < 200 && !ProcessGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunShell("fusermount3 -uz " + ShellQuote(mnt) + " 2>/dev/null");
  ASSERT_GT(states.size(), 3u) << "the daemon died before the edits";

  CommandRun again = RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_));
  ASSERT_EQ(again.exit, 0) << again.err;
  ASSERT_EQ(Cli("attach 'S:\\vault' --type dir").exit, 0);
  CommandRun history = Cli("--json history 'C:\\DOCS\\C.DOC'");
  ASSERT_EQ(history.exit, 0) << history.out << history.err;
  const Json edits = Json::parse(history.out)["live"][0]["edits"];
  // One at least. Often many, but a copy that falls behind during the
  // burst (a write-through that meets the worker's catch-up, on a loaded
  // machine) keeps every change up to the moment it is level again in one
  // version: its in-between states are no moments of the file.
  ASSERT_FALSE(edits.empty()) << history.out;
  CommandRun verify = Cli("--json verify");
  const Json v = Json::parse(verify.out, nullptr, false);
  size_t incompleteReported = 0;
  for (const Json& p : v.value("problems", Json::array())) incompleteReported += p["kind"] == "version-incomplete";
  // Oldest first: each one rebuilds to a state no earlier than the last.
  size_t at = 0, incomplete = 0;
  for (size_t k = edits.size(); k-- > 0;) {
    const Json& e = edits[k];
    SCOPED_TRACE("edit " + std::to_string(e["edit"].get<uint32_t>()));
    const std::string out = folder_ + "/out/crash" + std::to_string(k);
    CommandRun restored = Cli("restore 'C:\\DOCS\\C.DOC' --edit " + std::to_string(e["edit"].get<uint32_t>()) +
                              " --to " + ShellQuote(out));
    if (e["state"] == "incomplete") {
      ++incomplete;
      EXPECT_NE(restored.exit, 0) << "an incomplete version was rebuilt";
      continue;
    }
    ASSERT_EQ(restored.exit, 0) << restored.out << restored.err;
    const std::string bytes = ReadHostFile(out);
    if (bytes.size() < states[0].size()) {
      // While the file was first written, front to back.
      EXPECT_EQ(at, 0u) << "a shorter file after the edits began";
      EXPECT_TRUE(bytes == states[0].substr(0, bytes.size())) << "rebuilt to bytes the file never held";
      continue;
    }
    size_t found = at;
    while (found < states.size() && states[found] != bytes) ++found;
    EXPECT_LT(found, states.size()) << "rebuilt to bytes the file never held";
    if (found < states.size()) at = found;
  }
  EXPECT_EQ(incompleteReported, incomplete) << verify.out;
}

}  // namespace
}  // namespace vaultix::testing
