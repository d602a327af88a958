// A file's versions end to end: vaultixd runs a machine in a temporary
// folder, programs save files through the mount (or deleted copies are
// laid in a directory store's deleted area with the deletion times a test
// needs), and the vaultix binary lists, restores and removes versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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


// Sets a host file's modification time `secondsAgo` back: a directory
// store takes it as the stamp of the entry, the deletion time of a
// deleted copy.
void Age(const std::string& path, int64_t secondsAgo) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// `size` bytes of every value, the same for the same seed.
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


class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramsBuilt()) {
      GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    }
    ASSERT_FALSE(folder_.empty());
    for (const char* d : {"c/DOCS", "s", "staging", "out", "mnt"}) fs::create_directories(folder_ + "/" + d);
    std::ofstream ini(folder_ + "/machine.ini");
    ini << "[drives]\nC = c\nS = s\nR = staging\nV = " << BuiltModuleDir()
        << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\nStaticVxD = V:\\VAULTIX.VXD\n";
  }
  void TearDown() override { StopDaemon(); }

  CommandRun Cli(const std::string& args) { return VaultixOn(folder_, args); }
  CommandRun StartDaemon(const std::string& extra = "") {
    return RunShell(ShellQuote(BinDir() + "/vaultixd") + " --machine " + ShellQuote(folder_) + " " + extra);
  }
  pid_t Pid() const { return DaemonPid(folder_); }
  void StopDaemon() { StopDaemonOf(folder_); }
  // The store of `kind` ("dir" or "vol") initialised with `options`.
  std::string InitStore(const std::string& kind, const std::string& options = "") {
    std::string store = folder_ + (kind == "dir" ? "/s/vault" : "/s/vault.vol");
    CommandRun init = Cli("store init " + ShellQuote(store) + " --type " + kind +
                          " --types DOC,TXT --protect 'C:\\DOCS\\' --delay-ms 0 --keep-seconds 3600 " + options);
    EXPECT_EQ(init.exit, 0) << init.out << init.err;
    return store;
  }
  bool Attach(const std::string& kind) {
    CommandRun attach =
        Cli(std::string("attach ") + (kind == "dir" ? "'S:\\vault'" : "'S:\\vault.vol'") + " --type " + kind);
    EXPECT_EQ(attach.exit, 0) << attach.out << attach.err;
    return attach.exit == 0;
  }
  // The deleted copies `vaultix deleted` lists, by entry name.
  std::vector<std::string> DeletedNames() {
    CommandRun listed = Cli("--json deleted");
    EXPECT_EQ(listed.exit, 0) << listed.err;
    std::vector<std::string> names;
    Json j = Json::parse(listed.out, nullptr, false);
    if (!j.is_object()) return names;
    for (const Json& s : j["stores"]) {
      for (const Json& e : s["entries"]) names.push_back(e["name"]);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Live(const std::string& rel) const { return folder_ + "/c/" + rel; }
  std::string Deleted(const std::string& rel) const { return folder_ + "/s/vault/DELETED/C/DOCS/" + rel; }

  TempDir tempDir_{"vxhist-"};
  std::string folder_ = tempDir_.Path();
};

// Three saves that delete the file and write it anew (as editors save)
// leave three deleted versions; history lists them newest first, and
// --version and --at bring back the bytes each stood for, in both kinds
// of store.
TEST_F(HistoryTest, VersionsOfThreeSaveByDeleteCyclesAreListedNewestFirstAndRestoreTheirBytes) {
  for (const std::string kind : {"dir", "vol"}) {
    SCOPED_TRACE(kind);
    StopDaemon();
    std::error_code ignored;
    fs::remove_all(folder_ + "/s", ignored);
    fs::remove_all(folder_ + "/c/DOCS", ignored);
    fs::remove_all(folder_ + "/out", ignored);
    for (const char* d : {"s", "c/DOCS", "out"}) fs::create_directories(folder_ + "/" + d);
    InitStore(kind);
    const std::string mnt = folder_ + "/mnt";
    CommandRun daemon = StartDaemon("--mount " + ShellQuote(mnt) + " --drive C");
    if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
    ASSERT_TRUE(Attach(kind));

    const std::vector<std::string> saves = {"first", "second!", "third!!!", "now live"};
    std::vector<int64_t> written;
    for (size_t i = 0; i < saves.size(); ++i) {
      WriteHostFile(mnt + "/DOCS/A.DOC", saves[i]);
      written.push_back(time(nullptr));
      // A second apart, so each deletion has a time of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      if (i + 1 < saves.size()) fs::remove(mnt + "/DOCS/A.DOC");
    }
    CommandRun history = Cli("--json history 'C:\\DOCS\\A.DOC'");
    ASSERT_EQ(history.exit, 0) << history.out << history.err;
    Json h = Json::parse(history.out);
    ASSERT_EQ(h["live"].size(), 1u) << history.out;
    EXPECT_EQ(h["live"][0]["size"], saves[3].size());
    ASSERT_EQ(h["versions"].size(), 3u) << history.out;
    for (size_t v = 0; v < 3; ++v) {
      EXPECT_EQ(h["versions"][v]["version"], v + 1);
      EXPECT_EQ(h["versions"][v]["size"], saves[2 - v].size()) << "version " << v + 1 << " is the save " << 3 - v;
    }
    EXPECT_GT(h["versions"][0]["deletedUnix"].get<int64_t>(), h["versions"][2]["deletedUnix"].get<int64_t>());
    // The human listing names them in the same order.
    CommandRun text = Cli("history " + ShellQuote(mnt + "/DOCS/A.DOC"));
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_LT(text.out.find("live"), text.out.find("version 1"));
    EXPECT_LT(text.out.find("version 1"), text.out.find("version 3"));

    CommandRun two = Cli("restore 'C:\\DOCS\\A.DOC' --version 2 --to " + ShellQuote(folder_ + "/out/two.doc"));
    ASSERT_EQ(two.exit, 0) << two.out << two.err;
    EXPECT_EQ(ReadHostFile(folder_ + "/out/two.doc"), "second!");
    // Right after the first save was written, the first save was current;
    // after the last one, the live copy.
    struct Case {
      int64_t at;
      std::string bytes;
    };
    const Case cases[] = {{written[0], "first"}, {written[2], "third!!!"}, {written[3] + 1, "now live"}};
    int n = 0;
    for (const Case& c : cases) {
      const std::string out = folder_ + "/out/at" + std::to_string(n++) + ".doc";
      CommandRun at = Cli("restore 'C:\\DOCS\\A.DOC' --at @" + std::to_string(c.at) + " --to " + ShellQuote(out));
      ASSERT_EQ(at.exit, 0) << at.out << at.err;
      EXPECT_EQ(ReadHostFile(out), c.bytes) << "at " << c.at;
    }
    CommandRun missing = Cli("restore 'C:\\DOCS\\A.DOC' --version 4 --to " + ShellQuote(folder_ + "/out/four.doc"));
    EXPECT_EQ(missing.exit, 3) << missing.out;
    EXPECT_FALSE(fs::exists(folder_ + "/out/four.doc"));
    // One version of one file: not with a tree restore or "the latest deleted".
    for (const char* other : {"--recursive", "--deleted"}) {
      EXPECT_EQ(Cli(std::string("restore 'C:\\DOCS\\A.DOC' --version 1 ") + other).exit, 1) << other;
    }
    // The file itself is not replaced unless asked.
    EXPECT_EQ(Cli("restore 'C:\\DOCS\\A.DOC' --version 3").exit, 3);
    EXPECT_EQ(ReadHostFile(mnt + "/DOCS/A.DOC"), "now live");
    ASSERT_EQ(Cli("restore 'C:\\DOCS\\A.DOC' --version 3 --overwrite").exit, 0);
    EXPECT_EQ(ReadHostFile(mnt + "/DOCS/A.DOC"), "first");
  }
}

// With the daemon stopped and the protected folder gone (a disk that
// died), the store alone lists the versions and gives them back: to the
// file's own place (its folders made again) or elsewhere; the store is
// only read.
TEST_F(HistoryTest, OfflineHistoryAndRestoreWorkFromTheStoreAloneInBothKinds) {
  for (const std::string kind : {"dir", "vol"}) {
    SCOPED_TRACE(kind);
    StopDaemon();
    std::error_code ignored;
    for (const char* d : {"s", "c/DOCS", "out"}) {
      fs::remove_all(folder_ + "/" + d, ignored);
      fs::create_directories(folder_ + "/" + d);
    }
    const std::string store = InitStore(kind);
    const std::string mnt = folder_ + "/mnt";
    CommandRun daemon = StartDaemon("--mount " + ShellQuote(mnt) + " --drive C");
    if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
    ASSERT_TRUE(Attach(kind));
    for (const char* save : {"old one", "middle"}) {
      WriteHostFile(mnt + "/DOCS/SUB/B.DOC", save);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      fs::remove(mnt + "/DOCS/SUB/B.DOC");
    }
    WriteHostFile(mnt + "/DOCS/SUB/B.DOC", "latest");
    StopDaemon();
    // The drive's folder is back (a new disk), empty.
    fs::remove_all(folder_ + "/c/DOCS", ignored);
    ASSERT_EQ(Cli("list").exit, 2) << "a daemon still answers";
    const std::string before = kind == "vol" ? ReadHostFile(store) : "";

    CommandRun history = Cli("--json history --store " + ShellQuote(store) + " 'C:\\DOCS\\SUB\\B.DOC'");
    ASSERT_EQ(history.exit, 0) << history.out << history.err;
    Json h = Json::parse(history.out);
    ASSERT_EQ(h["live"].size(), 1u) << history.out;
    ASSERT_EQ(h["versions"].size(), 2u) << history.out;
    EXPECT_EQ(h["versions"][0]["size"], 6);
    EXPECT_EQ(h["versions"][1]["size"], 7);

    CommandRun live = Cli("restore --store " + ShellQuote(store) + " 'C:\\DOCS\\SUB\\B.DOC'");
    ASSERT_EQ(live.exit, 0) << live.out << live.err;
    EXPECT_EQ(ReadHostFile(Live("DOCS/SUB/B.DOC")), "latest");
    CommandRun two = Cli("restore --store " + ShellQuote(store) + " " + ShellQuote(Live("DOCS/SUB/B.DOC")) +
                         " --version 2 --to " + ShellQuote(folder_ + "/out/"));
    ASSERT_EQ(two.exit, 0) << two.out << two.err;
    EXPECT_EQ(ReadHostFile(folder_ + "/out/B.DOC"), "old one");
    CommandRun at = Cli("restore --store " + ShellQuote(store) + " 'C:\\DOCS\\SUB\\B.DOC' --at @" +
                        std::to_string(h["versions"][0]["deletedUnix"].get<int64_t>() - 1) + " --overwrite");
    ASSERT_EQ(at.exit, 0) << at.out << at.err;
    EXPECT_EQ(ReadHostFile(Live("DOCS/SUB/B.DOC")), "middle");
    EXPECT_EQ(Cli("restore --store " + ShellQuote(store) + " 'C:\\DOCS\\SUB\\B.DOC' --version 1").exit, 3)
        << "an existing file was replaced without --overwrite";
    if (kind == "vol") {
      EXPECT_EQ(ReadHostFile(store), before) << "reading the store changed it";
    }
  }
}

// How the regular files below `root` differ from `expected` (paths
// relative to it, with their bytes): a line per file missing, extra or
// with other bytes; empty when they are the same.
std::string TreeDifference(const std::string& root, const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadHostFile(e.path().string());
  }
  std::string difference;
  for (const auto& [name, bytes] : expected) {
    auto found = files.find(name);
    if (found == files.end()) {
      difference += "missing: " + name + "\n";
    } else if (found->second != bytes) {
      difference += "other bytes: " + name + " (" + std::to_string(found->second.size()) + " bytes, not " +
                    std::to_string(bytes.size()) + ")\n";
    }
  }
  for (const auto& [name, bytes] : files) {
    if (expected.count(name) == 0) difference += "extra: " + name + "\n";
  }
  return difference;
}

// With the daemon stopped, a folder's whole tree comes back from the store
// alone, byte for byte and under the very names Linux had (spaces, a
// newline, a control character, bytes that are no UTF-8, a name of 255
// bytes, a subfolder), in both kinds of store: the live copies, or with --deleted the deleted
// ones; below --to or in place; named by a DOS or a host folder. Files
// that stand at a destination are left alone unless --overwrite.
TEST_F(HistoryTest, AnOfflineTreeRestoreBringsBackEveryFileByteForByteUnderItsOwnName) {
  {
    // Names in UTF-8, so that every name Linux allows has its copy.
    std::ofstream ini(folder_ + "/machine.ini", std::ios::app);
    ini << "[machine]\ncode_page = UTF-8\n";
  }
  for (const std::string kind : {"vol", "dir"}) {
    SCOPED_TRACE(kind);
    StopDaemon();
    std::error_code ignored;
    for (const char* d : {"s", "c", "out"}) {
      fs::remove_all(folder_ + "/" + d, ignored);
      fs::create_directories(folder_ + "/" + d);
    }
    const std::string store = folder_ + (kind == "dir" ? "/s/vault" : "/s/vault.vol");
    CommandRun init = Cli("store init " + ShellQuote(store) + " --type " + kind +
                          " --types TXT --protect 'C:\\' --delay-ms 0 --keep-seconds 3600");
    ASSERT_EQ(init.exit, 0) << init.out << init.err;
    const std::string mnt = folder_ + "/mnt";
    CommandRun daemon = StartDaemon("--mount " + ShellQuote(mnt) + " --drive C");
    if (daemon.exit != 0) GTEST_SKIP() << "no FUSE mount here: " << daemon.err;
    ASSERT_TRUE(Attach(kind));

    // A volume store holds a name of 255 bytes, the most Linux allows; a
    // directory store reaches its files through the machine's paths of at
    // most 259 bytes, so below S:\VAULT\C\ it holds 248.
    const std::string longName = std::string(kind == "vol" ? 251 : 244, 'n') + ".txt";
    const std::map<std::string, std::string> live = {
        {"plain.txt", "plain bytes"},
        {"two  spaces and a trailing one .txt", Pattern(3000, 1)},
        {"new\nline.txt", "a newline in the name"},
        {"bytes \xff\xfe\x80 no utf-8.txt", Pattern(70000, 2)},
        {longName, "the longest name"},
        {"empty.txt", ""},
        {"sub/inner.txt", Pattern(300000, 3)},
        {"sub/deeper/ctl\x01 colon: star*.txt", "deeper"},
    };
    const std::map<std::string, std::string> gone = {{"gone.txt", "deleted bytes"},
                                                     {"sub/gone too.txt", Pattern(5000, 4)}};
    for (const auto& [name, bytes] : gone) {
      WriteHostFile(mnt + "/" + name, bytes);
      ASSERT_TRUE(fs::remove(mnt + "/" + name)) << name;
    }
    for (const auto& [name, bytes] : live) WriteHostFile(mnt + "/" + name, bytes);
    StopDaemon();
    ASSERT_EQ(Cli("list").exit, 2) << "a daemon still answers";
    for (const auto& [name, bytes] : live) ASSERT_EQ(ReadHostFile(Live(name)), bytes) << name;
    const std::string storeBefore = kind == "vol" ? ReadHostFile(store) : "";

    const std::string out = folder_ + "/out/live", deleted = folder_ + "/out/deleted", part = folder_ + "/out/part";
    for (const std::string& d : {out, deleted, part}) fs::create_directories(d);
    const std::string restore = "restore --recursive --store " + ShellQuote(store) + " ";

    CommandRun all = Cli(restore + "'C:\\' --to " + ShellQuote(out));
    ASSERT_EQ(all.exit, 0) << all.out << all.err;
    EXPECT_EQ(TreeDifference(out, live), "") << all.out << all.err;
    EXPECT_NE(all.out.find("restored " + std::to_string(live.size()) + " of " + std::to_string(live.size()) + " files"),
              std::string::npos)
        << all.out;
    EXPECT_NE(all.err.find("restoring: " + std::to_string(live.size()) + "/" + std::to_string(live.size()) + " files"),
              std::string::npos)
        << "the last state of the progress: " << all.err;

    CommandRun del = Cli("--json " + restore + "--deleted 'C:\\' --to " + ShellQuote(deleted));
    ASSERT_EQ(del.exit, 0) << del.out << del.err;
    EXPECT_EQ(del.err, "");
    Json answer = Json::parse(del.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << del.out;
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["results"].size(), gone.size()) << del.out;
    EXPECT_EQ(TreeDifference(deleted, gone), "");

    // A host folder on the drive picks the files below it.
    CommandRun sub = Cli(restore + ShellQuote(Live("sub")) + " --to " + ShellQuote(part));
    ASSERT_EQ(sub.exit, 0) << sub.out << sub.err;
    EXPECT_EQ(
        TreeDifference(part, {{"inner.txt", live.at("sub/inner.txt")}, {"deeper/ctl\x01 colon: star*.txt", "deeper"}}),
        "");

    // What stands at a destination stays, the others still come back.
    WriteHostFile(out + "/plain.txt", "changed since");
    fs::remove(out + "/sub/inner.txt");
    CommandRun again = Cli(restore + "'C:\\' --to " + ShellQuote(out));
    EXPECT_EQ(again.exit, 3) << again.out << again.err;
    EXPECT_EQ(ReadHostFile(out + "/plain.txt"), "changed since");
    EXPECT_EQ(ReadHostFile(out + "/sub/inner.txt"), live.at("sub/inner.txt"));
    EXPECT_NE(again.err.find("not restored: " + out + "/plain.txt exists"), std::string::npos) << again.err;
    CommandRun forced = Cli(restore + "'C:\\' --to " + ShellQuote(out) + " --overwrite");
    ASSERT_EQ(forced.exit, 0) << forced.out << forced.err;
    EXPECT_EQ(TreeDifference(out, live), "");

    // --to names an existing folder; "the latest deleted" of one file is
    // --version 1, not --deleted.
    CommandRun nowhere = Cli(restore + "'C:\\' --to " + ShellQuote(folder_ + "/out/none/below"));
    EXPECT_EQ(nowhere.exit, 3) << nowhere.out << nowhere.err;
    EXPECT_FALSE(fs::exists(folder_ + "/out/none"));
    EXPECT_EQ(Cli("restore --store " + ShellQuote(store) + " --deleted 'C:\\gone.txt' --to " + ShellQuote(part)).exit,
              1);

    // The disk died: its folder is back, empty; the tree returns in place.
    fs::remove_all(folder_ + "/c", ignored);
    fs::create_directories(folder_ + "/c");
    CommandRun inPlace = Cli(restore + "'C:\\'");
    ASSERT_EQ(inPlace.exit, 0) << inPlace.out << inPlace.err;
    EXPECT_EQ(TreeDifference(folder_ + "/c", live), "");
    if (kind == "vol") {
      EXPECT_EQ(ReadHostFile(store), storeBefore) << "restoring from the store changed it";
    }
  }
}

// deleted purge: refused without --older-than or --all; --older-than takes
// only the copies deleted longer ago, of the file named or of all; --all
// takes the rest. Counts and bytes are what went.
TEST_F(HistoryTest, DeletedPurgeRemovesByAgeOrAllAndSaysWhatItFreed) {
  InitStore("dir");
  WriteHostFile(Deleted("OLD.DOC"), "old bytes");    // 9
  WriteHostFile(Deleted("OLD.DOC;1"), "older");      // 5
  WriteHostFile(Deleted("OTHER.DOC"), "other old");  // 9
  WriteHostFile(Deleted("YOUNG.DOC"), "young");      // 5
  Age(Deleted("OLD.DOC"), 2 * 3600);
  Age(Deleted("OLD.DOC;1"), 3 * 3600);
  Age(Deleted("OTHER.DOC"), 2 * 3600);
  Age(Deleted("YOUNG.DOC"), 60);
  ASSERT_EQ(StartDaemon().exit, 0);
  ASSERT_TRUE(Attach("dir"));

  CommandRun bare = Cli("deleted purge");
  EXPECT_EQ(bare.exit, 1) << bare.out;
  EXPECT_EQ(Cli("deleted purge --older-than soon").exit, 1);
  EXPECT_EQ(DeletedNames().size(), 4u) << "a refused purge removed something";

  CommandRun one = Cli("--json deleted purge 'C:\\DOCS\\OLD.DOC' --older-than 1h");
  ASSERT_EQ(one.exit, 0) << one.out << one.err;
  EXPECT_EQ(Json::parse(one.out)["removed"], 2);
  EXPECT_EQ(Json::parse(one.out)["bytes"], 14);
  EXPECT_EQ(DeletedNames(), (std::vector<std::string>{"DELETED\\C\\DOCS\\OTHER.DOC", "DELETED\\C\\DOCS\\YOUNG.DOC"}));

  CommandRun aged = Cli("--json deleted purge --older-than 90m");
  ASSERT_EQ(aged.exit, 0) << aged.err;
  EXPECT_EQ(Json::parse(aged.out)["removed"], 1);
  EXPECT_EQ(DeletedNames(), (std::vector<std::string>{"DELETED\\C\\DOCS\\YOUNG.DOC"}));

  CommandRun all = Cli("deleted purge --all");
  ASSERT_EQ(all.exit, 0) << all.err;
  EXPECT_NE(all.out.find("removed 1 deleted copy, 5 bytes freed"), std::string::npos) << all.out;
  EXPECT_TRUE(DeletedNames().empty());
  EXPECT_FALSE(fs::exists(Deleted("YOUNG.DOC")));
}

// The "purge: N/M deleted copies" lines of `err`: each N and M.
std::vector<std::pair<uint64_t, uint64_t>> PurgeCounts(const std::string& err) {
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long done = 0, total = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "purge: %llu/%llu deleted copies,%n", &done, &total, &used) == 2 && used > 0) {
      counts.emplace_back(done, total);
    }
  }
  return counts;
}

// A purge of many deleted copies reports its counts while its one request
// runs, off a terminal as plain lines (the first before every copy is
// gone); with --json only the answer.
TEST_F(HistoryTest, ALongPurgeShowsItsCountsWhileItRunsAndNothingButTheAnswerWithJson) {
  InitStore("dir");
  constexpr int kCopies = 12000;
  auto lay = [&] {
    for (int i = 0; i < kCopies; ++i)
      WriteHostFile(Deleted("D" + std::to_string(i % 50) + "/F" + std::to_string(i) + ".DOC"), "deleted");
  };
  lay();
  ASSERT_EQ(StartDaemon().exit, 0);
  ASSERT_TRUE(Attach("dir"));
  CommandRun plain = Cli("deleted purge --all");
  ASSERT_EQ(plain.exit, 0) << plain.out << plain.err.substr(0, 2000);
  EXPECT_NE(plain.out.find("removed " + std::to_string(kCopies) + " deleted copies"), std::string::npos) << plain.out;
  // Plain lines come at most every 3 s: one while the purge runs, the last
  // state at the end.
  const auto counts = PurgeCounts(plain.err);
  ASSERT_FALSE(counts.empty()) << "no progress line: " << plain.err;
  EXPECT_EQ(counts.back().first, static_cast<uint64_t>(kCopies)) << plain.err;
  for (const auto& [done, total] : counts) {
    EXPECT_EQ(total, static_cast<uint64_t>(kCopies)) << plain.err;
    EXPECT_LE(done, total);
  }
  EXPECT_FALSE(fs::exists(Deleted("D0/F0.DOC")));

  // The daemon's own answer while the command's purge runs: counts that
  // advance, out of the total of the copies chosen.
  lay();
  std::atomic<bool> running{true};
  std::thread command([&] {
    Cli("deleted purge --all");
    running = false;
  });
  bool between = false;
  size_t answers = 0;
  while (running) {
    Json progress;
    std::string error;
    if (control::CallDaemon(folder_, {{"op", "progress"}}, &progress, &error) && progress["work"].is_object() &&
        progress["work"]["op"] == "deleted-purge" && progress["work"]["totalComplete"] == true) {
      ++answers;
      const Json& work = progress["work"];
      EXPECT_EQ(work["filesTotal"], kCopies) << work;
      EXPECT_EQ(work["bytesTotal"], kCopies * 7) << work;
      between |= work["files"] > 0 && work["files"] < kCopies;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  command.join();
  EXPECT_TRUE(between) << "no count between none and all in " << answers << " answers";

  lay();
  CommandRun json = Cli("--json deleted purge --all");
  ASSERT_EQ(json.exit, 0) << json.out << json.err;
  EXPECT_EQ(json.err, "");
  Json answer = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << json.out;
  EXPECT_EQ(answer, (Json{{"ok", true}, {"removed", kCopies}, {"bytes", kCopies * 7}}));
}

// A store's longest age of deleted copies: at attach the older copies go
// and the younger stay; one that passes the age later goes at a later
// check; "off" lifts the bound.
TEST_F(HistoryTest, RetentionRemovesDeletedCopiesOlderThanTheStoreSettingAndKeepsYoungerOnes) {
  const std::string store = InitStore("dir", "--max-deleted-age 1h");
  EXPECT_EQ(Cli("store init " + ShellQuote(store) + " --max-deleted-age soon").exit, 1);
  WriteHostFile(Deleted("OLD.DOC"), "old");
  WriteHostFile(Deleted("YOUNG.DOC"), "young");
  Age(Deleted("OLD.DOC"), 2 * 3600);
  Age(Deleted("YOUNG.DOC"), 10 * 60);
  ASSERT_EQ(StartDaemon("--retention-check-seconds 1").exit, 0);
  ASSERT_TRUE(Attach("dir"));
  EXPECT_EQ(DeletedNames(), std::vector<std::string>{"DELETED\\C\\DOCS\\YOUNG.DOC"});

  // Laid there while attached with an old time: a later check takes it.
  WriteHostFile(Deleted("LATER.DOC"), "later");
  Age(Deleted("LATER.DOC"), 3 * 3600);
  for (int i = 0; i < 100 && fs::exists(Deleted("LATER.DOC")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(Deleted("LATER.DOC"))) << "no check removed it";
  EXPECT_TRUE(fs::exists(Deleted("YOUNG.DOC")));

  // Changed while attached: the daemon writes the setting through its
  // engine's hold and applies it at once.
  WriteHostFile(Deleted("MID.DOC"), "mid");
  Age(Deleted("MID.DOC"), 20 * 60);
  CommandRun tighter = Cli("store retention " + ShellQuote(store) + " 15m");
  ASSERT_EQ(tighter.exit, 0) << tighter.out << tighter.err;
  EXPECT_FALSE(fs::exists(Deleted("MID.DOC")));
  EXPECT_TRUE(fs::exists(Deleted("YOUNG.DOC")));
  EXPECT_EQ(ReadHostFile(store + "/$RETAIN"), "max-deleted-age-seconds 900\n");

  // Off: nothing is taken any more for its age.
  StopDaemon();
  ASSERT_EQ(Cli("store retention " + ShellQuote(store) + " off").exit, 0);
  WriteHostFile(Deleted("KEPT.DOC"), "kept");
  Age(Deleted("KEPT.DOC"), 5 * 3600);
  ASSERT_EQ(StartDaemon("--retention-check-seconds 1").exit, 0);
  ASSERT_TRUE(Attach("dir"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // checks ran
  EXPECT_TRUE(fs::exists(Deleted("KEPT.DOC")));
  // And a bound set again holds from the next attach.
  StopDaemon();
  ASSERT_EQ(Cli("store retention " + ShellQuote(store) + " 4h").exit, 0);
  ASSERT_EQ(StartDaemon().exit, 0);
  ASSERT_TRUE(Attach("dir"));
  EXPECT_FALSE(fs::exists(Deleted("KEPT.DOC")));
  EXPECT_TRUE(fs::exists(Deleted("YOUNG.DOC")));
}

}  // namespace
}  // namespace vaultix::testing
