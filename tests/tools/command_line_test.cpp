// The language of the `vaultix` command: its commands and options, good and
// bad, each checked for the exit code, the one error object of its JSON
// (wherever --json stands) and the text said to people. The store settings
// are checked as given; the commands that need a daemon run against a
// mounted machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr int kUsage = 1, kUnreachable = 2, kRefused = 3;

// How often `needle` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Checks that `r` (run with --json) is the one failure document: ok false
// and an error object whose fields are all there, whose kind flags agree
// with the exit code, and whose detail holds `says`.
void ExpectErrorDocument(const Ran& r, int exit, const std::string& says) {
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.exit, exit);
  Json doc = r.json();
  ASSERT_TRUE(doc.is_object()) << "the JSON output does not parse";
  EXPECT_EQ(doc.value("ok", true), false);
  ASSERT_TRUE(doc.contains("error") && doc["error"].is_object());
  const Json& e = doc["error"];
  ASSERT_TRUE(e["code"].is_number_unsigned());
  ASSERT_TRUE(e["name"].is_string());
  EXPECT_EQ(e["name"].get<std::string>().rfind("ERROR_", 0), 0u);
  EXPECT_EQ(e["name"].get<std::string>().find_first_of("0123456789"), std::string::npos)
      << "every code the command answers has a name";
  EXPECT_FALSE(e.value("message", std::string()).empty());
  EXPECT_NE(e.value("detail", std::string()).find(says), std::string::npos);
  EXPECT_EQ(e.value("usage", false), exit == kUsage);
  EXPECT_EQ(e.value("unreachable", false), exit == kUnreachable);
  // Nothing beside the one document.
  EXPECT_TRUE(doc.size() == 2 || doc.contains("results")) << doc.dump();
}

// The text of a failure: on stderr, with what went wrong, each part once.
void ExpectErrorText(const Ran& r, int exit, const std::string& says) {
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.exit, exit);
  EXPECT_NE(r.err.find("vaultix: "), std::string::npos);
  EXPECT_NE(r.err.find(says), std::string::npos);
  size_t name = r.err.find("ERROR_");
  if (name != std::string::npos) {
    std::string word = r.err.substr(name, r.err.find_first_of(" :()", name) - name);
    EXPECT_EQ(Occurrences(r.err, word), 1u) << word << " is said more than once";
  }
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix and vaultixd are not built";
    ASSERT_TRUE(m_.Create());
  }
  // The command with the machine folder, state and store under the test's
  // folder; STORE in `args` is replaced by a store path there.
  Ran Cli(std::string args) const {
    for (size_t at = args.find("STORE"); at != std::string::npos; at = args.find("STORE")) {
      args.replace(at, 5, Quote(m_.Folder() + "/s"));
    }
    return m_.Vaultix(args);
  }
  MountedMachine m_;
};

struct BadLine {
  std::string args;
  int exit;
  std::string says;
};

// Bad command lines and bad settings, with or without a daemon: each
// exits as documented, says why in text, and in one error object with
// --json put at the end of the line.
TEST_F(CommandLineTest, BadLinesAndSettingsAreRefusedWithTheirReason) {
  const std::vector<BadLine> cases = {
      {"frobnicate", kUsage, "unknown command 'frobnicate'; see vaultix --help"},
      {"store frobnicate", kUsage, "unknown command 'store frobnicate'"},
      {"store init", kUsage, "STORE is required"},
      {"status --no-such-option", kUsage, "--no-such-option"},
      {"status", kUnreachable, "no daemon answers for the machine"},
      {"store init STORE", kUsage, "no file type is given, so no file would be protected"},
      {"store init STORE --types '*'", kUsage, "contains a wildcard: the engine matches each extension exactly"},
      {"store init STORE --types 'txt ?oc'", kUsage, "contains a wildcard"},
      {"store init STORE --all-types", kUsage, "--all-types cannot be honoured"},
      {"store init STORE --types 'a\\b'", kUsage, "contains a backslash"},
      {"store init STORE --types txt --protect /home/me/docs", kUsage,
       "is a host path, and store init knows no protected directory"},
      {"store init STORE --types txt --protect 'D:\\DOCS'", kUsage,
       "is on drive D:, which the machine does not protect"},
      {"store init STORE --types txt --exclude 'Q:\\nowhere'", kUsage,
       "--exclude: the folder Q:\\nowhere is on drive Q:"},
      {"store init STORE --types txt --keep-seconds -1", kUsage,
       "--keep-seconds: Value -1 not in range 0 to 2147483647"},
      {"store init STORE --types txt --keep-seconds 2147483648", kUsage, "not in range 0 to 2147483647"},
      {"store init STORE --types txt --quota-percent 101", kUsage, "--quota-percent: Value 101 not in range 0 to 100"},
      {"store init STORE --types txt --delay-ms -5", kUsage, "--delay-ms: Value -5 not in range 0 to 86400000"},
      {"store show STORE", kRefused, "there is no store"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.args);
    ExpectErrorText(Cli(c.args), c.exit, c.says);
    ExpectErrorDocument(Cli(c.args + " --json"), c.exit, c.says);
  }
  // Nothing was made by a refused store init.
  EXPECT_FALSE(fs::exists(m_.Folder() + "/s"));
}

TEST_F(CommandLineTest, JsonAndTheMainOptionsAreTakenAnywhereOnTheLine) {
  const std::string machine = m_.Folder() + "/nowhere";
  for (const std::string& line :
       {"--json --machine " + machine + " status", "status --json --machine " + machine,
        "--machine " + machine + " status --json", "status --machine " + machine + " --json"}) {
    SCOPED_TRACE(line);
    Ran r = Shell("XDG_STATE_HOME=" + Quote(m_.Folder() + "/state") + " " + Quote(BinDir() + "/vaultix") + " " + line);
    ExpectErrorDocument(r, kUnreachable, "no daemon answers for the machine " + machine);
    EXPECT_EQ(r.json()["error"].value("machine", std::string()), machine);
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST_F(CommandLineTest, VersionAndHelpAnswerWithoutACommand) {
  Ran version = Cli("--version");
  EXPECT_EQ(version.exit, 0) << version.Text();
  EXPECT_EQ(version.out.rfind("vaultix ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;
  EXPECT_EQ(version.err.find("subcommand"), std::string::npos) << version.err;
  Ran help = Cli("exclude --help");
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("list"), std::string::npos) << help.out;
}

struct TypesCase {
  std::string given;
  std::vector<std::string> stored;
};

// Extensions as people write them become the engine's: split on commas
// and spaces, a leading dot dropped, one case; '' given on purpose stands
// for files without an extension.
TEST_F(CommandLineTest, TypesAreSplitFoldedAndStoredAsTheEngineMatchesThem) {
  const std::vector<TypesCase> cases = {
      {"--types 'txt md'", {"MD", "TXT"}},      {"--types '.Doc, pdf'", {"DOC", "PDF"}},
      {"--types txt,TXT --types Txt", {"TXT"}}, {"--types ''", {""}},
      {"--types 'c,,h '", {"C", "H"}},
  };
  int n = 0;
  for (const TypesCase& c : cases) {
    SCOPED_TRACE(c.given);
    std::string store = Quote(m_.Folder() + "/t" + std::to_string(++n));
    Ran init = m_.Vaultix("store init " + store + " " + c.given);
    ASSERT_EQ(init.exit, 0) << init.Text();
    if (c.stored == std::vector<std::string>{""}) {
      EXPECT_NE(init.out.find("(no extension)"), std::string::npos) << init.out;
    }
    Ran show = m_.Vaultix("store show " + store + " --json");
    ASSERT_EQ(show.exit, 0) << show.Text();
    EXPECT_EQ(show.json()["types"].get<std::vector<std::string>>(), c.stored);
  }
}

// Two mounts started at once for one machine folder, onto two mountpoints:
// one protects, the other is told a daemon runs for the machine (a usage
// error, exit 1), whichever wins.
TEST_F(CommandLineTest, OfTwoMountsRacingForOneMachineTheLoserIsAUsageError) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  const std::string f = m_.Folder();
  fs::create_directories(f + "/mnt2");
  auto mount = [&](const std::string& n, const std::string& mountpoint) {
    return "XDG_STATE_HOME=" + Quote(f + "/state") + " " + Quote(BinDir() + "/vaultix") + " --machine " +
           Quote(m_.Machine()) + " mount " + Quote(m_.Dir()) + " " + Quote(mountpoint) + " --store " +
           Quote(f + "/store" + n) + " --types txt --no-scan --json > " + Quote(f + "/out" + n) + " 2>&1; echo $? > " +
           Quote(f + "/exit" + n);
  };
  Ran both = Shell("(" + mount("1", m_.Mountpoint()) + ") & (" + mount("2", f + "/mnt2") + ") & wait");
  ASSERT_EQ(both.exit, 0) << both.Text();
  std::vector<int> exits;
  std::string outputs;
  for (const char* n : {"1", "2"}) {
    exits.push_back(std::stoi(ReadHostFile(f + "/exit" + n)));
    outputs += ReadHostFile(f + "/out" + n);
  }
  if (outputs.find("mounting is not permitted") != std::string::npos) GTEST_SKIP() << outputs;
  std::sort(exits.begin(), exits.end());
  EXPECT_EQ(exits, (std::vector<int>{0, kUsage})) << outputs;
  EXPECT_NE(outputs.find("a daemon already runs for the machine"), std::string::npos) << outputs;
  m_.Unmount();
  Shell("fusermount3 -u -q " + Quote(f + "/mnt2"));
}

// With a daemon: the commands that name drives and stores, exclusions,
// and settings given at mount for a store that has its own.
class MountedCommandLineTest : public CommandLineTest {
 protected:
  void SetUp() override {
    CommandLineTest::SetUp();
    if (IsSkipped()) return;
    MountResult r = m_.Mount("dir", 0);
    if (r == MountResult::kNoFuse) GTEST_SKIP() << m_.Why();
    ASSERT_EQ(r, MountResult::kMounted) << m_.Why();
  }
};

TEST_F(MountedCommandLineTest, DrivesAndStoresTheMachineLacksOrHoldsAreNamed) {
  const std::vector<BadLine> cases = {
      {"where 'Q:\\NOFILE.TXT'", kUsage, "the machine has no drive Q:"},
      {"exclude add 'Q:\\nowhere'", kUsage, "the machine has no drive Q:"},
      {"attach 'Q:\\VAULT'", kUsage, "the machine has no drive Q:"},
      {"attach 'S:\\vault' --type dir", kRefused, "is attached already, as volume"},
      {"exclude add /elsewhere/x", kUsage, "neither a DOS path nor on a drive or mount of the machine"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.args);
    ExpectErrorText(Cli(c.args), c.exit, c.says);
    ExpectErrorDocument(Cli(c.args + " --json"), c.exit, c.says);
  }
  Ran refused = Cli("attach 'S:\\vault' --type dir");
  EXPECT_EQ(refused.err.find("Access is denied"), std::string::npos) << refused.err;
  // A file on a drive that exists and has no copy is no failure.
  Ran where = Cli("where 'C:\\NOFILE.TXT'");
  EXPECT_EQ(where.exit, 0) << where.Text();
  EXPECT_NE(where.out.find("no stored copy"), std::string::npos);
}

TEST_F(MountedCommandLineTest, ExclusionsAreListedAsAddedAndRemoved) {
  Ran empty = Cli("--json exclude list");
  ASSERT_EQ(empty.exit, 0) << empty.Text();
  EXPECT_TRUE(empty.json()["paths"].empty());
  ASSERT_EQ(Cli("exclude add 'C:\\TMP'").exit, 0);
  ASSERT_EQ(Cli("exclude add " + Quote(m_.Mountpoint() + "/cache")).exit, 0);
  Ran listed = Cli("exclude list --json");
  ASSERT_EQ(listed.exit, 0) << listed.Text();
  EXPECT_EQ(listed.json()["paths"].size(), 2u) << listed.out;
  EXPECT_EQ(listed.json()["paths"][0], "C:\\TMP");
  ASSERT_EQ(Cli("exclude remove 'c:\\tmp'").exit, 0);
  Ran after = Cli("exclude list");
  EXPECT_EQ(after.out.find("C:\\TMP"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("C:\\cache"), std::string::npos) << after.out;
}

// `deleted STORE` and `detach STORE` take a store by its handle, its DOS
// path or its host path, and each names the same attached store.
TEST_F(MountedCommandLineTest, AStoreIsNamedByItsHandleItsDosPathOrItsHostPath) {
  Ran listed = Cli("--json list");
  ASSERT_EQ(listed.exit, 0) << listed.Text();
  ASSERT_EQ(listed.json()["volumes"].size(), 1u) << listed.out;
  const Json volume = listed.json()["volumes"][0];
  const std::string handle = volume["handle"].dump();
  for (const std::string& store : {handle, Quote(volume["path"].get<std::string>()), Quote(m_.Store())}) {
    SCOPED_TRACE(store);
    Ran deleted = Cli("--json deleted " + store);
    ASSERT_EQ(deleted.exit, 0) << deleted.Text();
    ASSERT_EQ(deleted.json()["stores"].size(), 1u) << deleted.out;
    EXPECT_EQ(deleted.json()["stores"][0]["handle"], volume["handle"]) << deleted.out;
  }
  ExpectErrorDocument(Cli("--json deleted 99"), kRefused, "no attached store is 99");
  ExpectErrorDocument(Cli("--json detach 'S:\\NOSTORE'"), kRefused, "no attached store is");
  Ran detached = Cli("--json detach " + Quote(m_.Store()));
  ASSERT_EQ(detached.exit, 0) << detached.Text();
  EXPECT_EQ(detached.json()["handle"], volume["handle"]) << detached.out;
  EXPECT_TRUE(Cli("--json list").json()["volumes"].empty());
}

TEST_F(MountedCommandLineTest, MountSettingsForAnInitialisedStoreReplaceItsOwn) {
  ASSERT_EQ(m_.Unmount().exit, 0);
  Ran mount =
      m_.Vaultix("--json mount " + Quote(m_.Dir()) + " " + Quote(m_.Mountpoint()) + " --store " + Quote(m_.Store()) +
                 " --types 'pdf odt' --protect " + Quote(m_.Dir() + "/sub") + " --keep-seconds 60");
  ASSERT_EQ(mount.exit, 0) << mount.Text();
  EXPECT_EQ(mount.json().value("settingsRewritten", false), true) << mount.out;
  ASSERT_EQ(m_.Unmount().exit, 0);
  Ran show = m_.Vaultix("--json store show " + Quote(m_.Store()));
  ASSERT_EQ(show.exit, 0) << show.Text();
  EXPECT_EQ(show.json()["types"], Json::array({"ODT", "PDF"}));
  EXPECT_EQ(show.json()["protect"], Json::array({"C:\\SUB\\"}));
  EXPECT_EQ(show.json()["keepSeconds"], 60);
  EXPECT_EQ(show.json()["delayMs"], 0) << "a setting not given stays the store's";
}

}  // namespace
}  // namespace vaultix::e2e
