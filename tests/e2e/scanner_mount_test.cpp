// The virus scanner in a machine that `vaultix mount` writes: a file that
// the shipped signature file flags (the standard anti-virus test file,
// written through the mount) gets no store copy and is named by status,
// verify, `vaultix scanner status` and the log, while a clean file beside
// it gets its copy; --no-scan copies everything and is kept by later mounts
// of the machine; `vaultix scanner update` refuses a signature file the
// scanner would not load (keeping the old one) and installs a good one for
// the next mount.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

// The 68 bytes of the standard anti-virus test file, put together here so
// that no file of the source tree is that file.
std::string TestVirus() {
  std::string bytes = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*";
  return bytes;
}

// A signature of this test's own, in signature files it installs.
constexpr const char* kOwnSignature = "VAULTIX-SCAN-TEST-MARK-7734";

// DOS paths compare without regard to ASCII case.
bool SameText(std::string a, std::string b) {
  for (std::string* s : {&a, &b}) {
    for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return a == b;
}

class ScannerMountTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the driver modules are not built";
    for (const char* f : {"ZPCORE.VXD", "ZPENG32.VXD", "SIGNS.DAT"}) {
      if (!fs::exists(testing::BuiltModuleDir() + "/" + f)) GTEST_SKIP() << f << " is not built";
    }
    ASSERT_TRUE(m_.Create());
    ASSERT_EQ(TestVirus().size(), 68u);
  }

  // Mounts with `more` options; false (the test skipped) without FUSE.
  bool Mount(const std::string& more = "") {
    MountResult r = m_.Mount(GetParam(), 0, more);
    if (r == MountResult::kNoFuse) return false;
    EXPECT_EQ(r, MountResult::kMounted) << m_.Why();
    return r == MountResult::kMounted;
  }

  // The files status lists as held back by the scanner.
  Json HeldBack() const {
    Json s = m_.Status();
    if (!s.is_object() || !s["heldBack"].is_object()) return Json();
    return s["heldBack"]["files"];
  }
  bool IsHeldBack(const std::string& relative) const {
    for (const Json& f : HeldBack()) {
      if (f.is_object() && SameText(f["path"], Dos(relative))) return true;
    }
    return false;
  }

  // Waits until `relative` is held back (or, with `held` false, until its
  // store copy equals the live file). Answers "" or why it gave up.
  std::string WaitFor(const std::string& relative, bool held) {
    std::string last;
    for (int i = 0; i < 200; ++i) {
      if (held ? IsHeldBack(relative) : (last = m_.RestoreAndCompare(relative, m_.Live(relative))).empty()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return relative + (held ? " is not held back: " + m_.Status().dump() : " has no equal copy: " + last);
  }

  // The bytes of every store copy of `relative` that `where` lists.
  std::string StoredBytes(const std::string& relative) const {
    Ran r = m_.Vaultix("--json where " + Quote(Dos(relative)));
    uint64_t bytes = 0;
    for (const Json& c : r.json().value("copies", Json::array())) bytes += c.value("size", 0u);
    return r.exit == 0 ? std::to_string(bytes) : "where failed: " + r.Text();
  }

  bool Scanning() const { return m_.Status()["heldBack"].value("scanning", false); }

  std::string SignatureFile() const { return m_.Machine() + "/scanner/SIGNS.DAT"; }

  MountedMachine m_;
};

TEST_P(ScannerMountTest, AFlaggedFileGetsNoCopyAndIsNamedACleanOneBesideItIsCopied) {
  if (!Mount()) GTEST_SKIP() << m_.Why();
  EXPECT_TRUE(Scanning()) << m_.Status().dump();
  WriteHostFile(m_.Mountpoint() + "/docs/infected.txt", "before " + TestVirus() + " after\n");
  WriteHostFile(m_.Mountpoint() + "/docs/clean.txt", Pattern(20000, 3));
  ASSERT_EQ(WaitFor("docs/infected.txt", true), "");
  ASSERT_EQ(WaitFor("docs/clean.txt", false), "");
  EXPECT_EQ(StoredBytes("docs/infected.txt"), "0") << "bytes of the flagged file reached a store";

  Json held = HeldBack();
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["signature"], "EICAR-Test-File");
  EXPECT_GT(held[0].value("flaggedUnix", 0ll), 0ll);

  Ran verify = m_.Verify();
  EXPECT_EQ(verify.exit, 4) << "a file without a copy must not pass verify: " << verify.Text();
  Json v = verify.json();
  EXPECT_FALSE(v.value("drift", true)) << "a held-back file is no drift: " << verify.out;
  EXPECT_EQ(v["problems"].size(), 0u) << verify.out;
  ASSERT_TRUE(v["heldBack"].is_object()) << verify.out;
  ASSERT_EQ(v["heldBack"]["files"].size(), 1u) << verify.out;
  EXPECT_TRUE(SameText(v["heldBack"]["files"][0]["path"], Dos("docs/infected.txt"))) << verify.out;
  Ran human = m_.Vaultix("verify");
  EXPECT_NE(human.out.find("held back by the scanner"), std::string::npos) << human.Text();
  // A resync cannot give it a copy either, and says why.
  Ran resync = m_.Vaultix("--json resync " + Quote(m_.Mountpoint() + "/docs/infected.txt"));
  EXPECT_EQ(resync.exit, 4) << resync.Text();
  Json results = resync.json().value("results", Json::array());
  ASSERT_EQ(results.size(), 1u) << resync.out;
  EXPECT_EQ(results[0].value("before", std::string()), "held-back") << resync.out;
  EXPECT_EQ(results[0].value("repaired", true), false) << resync.out;

  Ran scanner = m_.Vaultix("scanner status");
  EXPECT_EQ(scanner.exit, 0) << scanner.Text();
  EXPECT_NE(scanner.out.find("scanning        on"), std::string::npos) << scanner.out;
  EXPECT_NE(scanner.out.find("infected.txt"), std::string::npos) << scanner.out;

  // Told once in the log, however often the waiting work asks the scanner.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string log = ReadHostFile(m_.Machine() + "/vaultixd.log");
  size_t first = log.find("held back by the scanner: C:\\docs\\infected.txt");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("held back by the scanner:", first + 1), std::string::npos) << log;

  // Made clean, the file is copied and no longer held back.
  WriteHostFile(m_.Mountpoint() + "/docs/infected.txt", Pattern(5000, 4));
  EXPECT_EQ(WaitFor("docs/infected.txt", false), "");
  EXPECT_FALSE(IsHeldBack("docs/infected.txt")) << m_.Status().dump();
  ASSERT_EQ(m_.WaitIdle(), "");
  Ran clean = m_.Verify();
  EXPECT_EQ(clean.exit, 0) << clean.Text();
  EXPECT_EQ(m_.Unmount().exit, 0);
}

TEST_P(ScannerMountTest, NoScanCopiesEverythingAndLaterMountsKeepTheChoiceUntilScan) {
  if (!Mount("--no-scan")) GTEST_SKIP() << m_.Why();
  EXPECT_FALSE(Scanning()) << m_.Status().dump();
  WriteHostFile(m_.Mountpoint() + "/virus.txt", TestVirus());
  ASSERT_EQ(WaitFor("virus.txt", false), "");
  EXPECT_FALSE(IsHeldBack("virus.txt"));
  ASSERT_EQ(m_.Unmount().exit, 0);

  // The same machine mounted again without either flag keeps --no-scan.
  ASSERT_TRUE(Mount());
  EXPECT_FALSE(Scanning()) << "a later mount forgot --no-scan";
  ASSERT_EQ(m_.Unmount().exit, 0);
  ASSERT_TRUE(Mount("--scan"));
  EXPECT_TRUE(Scanning());
  WriteHostFile(m_.Mountpoint() + "/virus2.txt", TestVirus());
  EXPECT_EQ(WaitFor("virus2.txt", true), "");
  EXPECT_EQ(m_.Unmount().exit, 0);
}

TEST_P(ScannerMountTest, UpdateRefusesABadSignatureFileAndInstallsAGoodOneForTheNextMount) {
  if (!Mount()) GTEST_SKIP() << m_.Why();
  const std::string shipped = ReadHostFile(SignatureFile());
  ASSERT_FALSE(shipped.empty());
  struct Bad {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"only comments", "; nothing\n# at all\n"},
      {"a bad line", std::string("Own-Sig TEXT ") + kOwnSignature + "\nBROKEN LINE WITHOUT KIND\n"},
      {"odd hex", "Hex-Sig HEX 4F 5\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    WriteHostFile(m_.Src("bad.dat"), b.bytes);
    Ran r = m_.Vaultix("scanner update " + Quote(m_.Src("bad.dat")));
    EXPECT_EQ(r.exit, 3) << r.Text();
    EXPECT_NE(r.err.find("signature files in use stay"), std::string::npos) << r.Text();
    EXPECT_EQ(ReadHostFile(SignatureFile()), shipped);
  }
  // The old signatures still work.
  WriteHostFile(m_.Mountpoint() + "/one.txt", TestVirus());
  ASSERT_EQ(WaitFor("one.txt", true), "");

  // A good file: installed now, in effect from the next mount on.
  const std::string mine = std::string("; this test's own\nOwn-Sig TEXT ") + kOwnSignature + "\n";
  WriteHostFile(m_.Src("good.dat"), mine);
  Ran r = m_.Vaultix("scanner update " + Quote(m_.Src("good.dat")));
  ASSERT_EQ(r.exit, 0) << r.Text();
  EXPECT_NE(r.out.find("next mount"), std::string::npos) << r.out;
  EXPECT_EQ(ReadHostFile(SignatureFile()), mine);
  WriteHostFile(m_.Mountpoint() + "/early.txt", std::string("text ") + kOwnSignature + " text");
  ASSERT_EQ(WaitFor("early.txt", false), "") << "the running scanner changed its signatures";
  ASSERT_EQ(m_.Unmount().exit, 0);

  ASSERT_TRUE(Mount());
  WriteHostFile(m_.Mountpoint() + "/later.txt", std::string("text ") + kOwnSignature + " text");
  WriteHostFile(m_.Mountpoint() + "/two.txt", TestVirus());
  EXPECT_EQ(WaitFor("later.txt", true), "");
  EXPECT_EQ(WaitFor("two.txt", false), "") << "the old signatures still apply after the update";
  for (const Json& f : HeldBack()) {
    if (SameText(f["path"], Dos("later.txt"))) {
      EXPECT_EQ(f["signature"], "Own-Sig");
    }
  }
  EXPECT_EQ(m_.Unmount().exit, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScannerMountTest, ::testing::Values("dir", "vol"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace vaultix::e2e
