// Requests under drive names: one host entry per drive name and back, for
// case twins, names ending in dots or spaces, characters DOS forbids,
// bytes that are not UTF-8 and private-use characters; creation under a
// drive name; renames that replace; entries changed behind the FSD's back;
// names and paths as long as Linux allows.
#include <sys/xattr.h>

#include <cstdio>

#include "platform/fsd/drive_names.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;
constexpr uint32_t kRead = ACCESS_READONLY | SHARE_DENYNONE;
constexpr uint32_t kAllEntries = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

class FsdDriveNames : public FsdTest {
 protected:
  // The path "\<drive name>" of a host name in the root, as D0 or as the
  // case-distinct form.
  static std::string D0Path(const std::string& host) { return U(u"\\" + DriveNameOf(host)); }
  static std::string DistinctPath(const std::string& host) { return U(u"\\" + DistinctFormOf(DriveNameOf(host))); }

  // Creates a new file (never opening an existing one) with `content`.
  uint32_t CreateNew(const std::string& path, const std::string& content) {
    uint32_t fh = 0;
    uint32_t r = Open(path, kRW, ACTION_CREATENEW, &fh);
    if (r != 0) return r;
    EXPECT_W32(Write(fh, 0, content), 0);
    EXPECT_W32(Close(fh), 0);
    return 0;
  }

  uint32_t RenameWith(const std::string& from, const std::string& to, uint32_t flags) {
    ioreq ir = Req();
    ir.ir_ppath = P(from);
    ir.ir_aux1 = P(to);
    ir.ir_flags = flags;
    return Call(IFSFN_RENAME, ir);
  }

  void Remount() {
    ASSERT_W32(DestroyHostVolume(vol_), 0);
    vol_ = nullptr;
    ASSERT_W32(CreateHostVolume(root_.c_str(), Options(), &vol_), 0);
  }

  // The short names a find of every entry reports, sorted.
  std::vector<std::string> Aliases() {
    uint32_t first = 0;
    std::vector<std::string> out;
    for (const FindData& d : FindAll("\\*", kAllEntries, &first)) out.push_back(d.cAlternateFileName);
    EXPECT_W32(first, 0);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FsdDriveNames, CaseTwinsAreSeparateFilesEachUnderItsOwnName) {
  HostWrite("a.txt", "lower");
  HostWrite("A.TXT", "upper");
  // A.TXT sorts first: it holds D0; a.txt has the distinct form.
  EXPECT_EQ(ReadVia(D0Path("A.TXT")), "upper");
  EXPECT_EQ(ReadVia(DistinctPath("a.txt")), "lower");
  EXPECT_EQ(ReadVia(D0Path("a.txt")), "upper") << "the plain name leads to the D0 holder only";
  EXPECT_EQ(ReadVia(DistinctPath("A.TXT")), "error 2") << "no entry has that distinct form";

  uint32_t fh = 0;
  ASSERT_W32(Open(DistinctPath("a.txt"), kRW, ACTION_OPENEXISTING, &fh), 0);
  ASSERT_W32(Write(fh, 0, "LOWER!"), 0);
  ASSERT_W32(Close(fh), 0);
  EXPECT_EQ(HostRead("a.txt"), "LOWER!");
  EXPECT_EQ(HostRead("A.TXT"), "upper") << "a write to one twin never touches the other";

  // Both are listed, the twin without its own 8.3 name with an alias.
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"", "A~1.TXT"}));
  EXPECT_EQ(ReadVia("\\A~1.TXT"), "LOWER!");

  EXPECT_W32(Delete(DistinctPath("a.txt")), 0);
  EXPECT_FALSE(HostExists("a.txt"));
  EXPECT_EQ(HostRead("A.TXT"), "upper") << "deleting one twin leaves the other";
  EXPECT_W32(Delete("\\a.txt"), 0) << "now the plain name's only entry";
  EXPECT_FALSE(HostExists("A.TXT"));
}

TEST_F(FsdDriveNames, TheFirstOfTwoTwinsKeepsItsPlainNameAcrossARemount) {
  CreateFile("\\a.txt", "first");
  // The second comes through the drive under its distinct form (as the
  // mount names it): a new file, and its name is recorded.
  ASSERT_W32(CreateNew(DistinctPath("A.TXT"), "second"), 0);
  EXPECT_EQ(HostRead("A.TXT"), "second");
  std::string distinctUtf8;
  ASSERT_TRUE(Utf16ToHostName(DistinctFormOf(u"A.TXT"), &distinctUtf8));
  EXPECT_EQ(HostXattr("A.TXT", "user.DOSNAME"), distinctUtf8 + "/A.TXT");
  EXPECT_EQ(HostXattr("a.txt", "user.DOSNAME"), "");
  Remount();
  // A.TXT sorts first, but the record keeps the names as they were.
  EXPECT_EQ(ReadVia("\\A.TXT"), "first");
  EXPECT_EQ(ReadVia(D0Path("a.txt")), "first");
  EXPECT_EQ(ReadVia(DistinctPath("A.TXT")), "second");
  // A stale record (made for another host name) is ignored.
  ASSERT_W32(Delete(DistinctPath("A.TXT")), 0);
  HostWrite("B.TXT", "b");
  const std::string stale = distinctUtf8 + "/A.TXT";
  ASSERT_EQ(lsetxattr(Host("B.TXT").c_str(), "user.DOSNAME", stale.data(), stale.size(), 0), 0);
  EXPECT_EQ(ReadVia("\\b.txt"), "b");
}

TEST_F(FsdDriveNames, ANewCaseOfAHeldNameIsANewFile) {
  HostWrite("CaseA", "original");
  ASSERT_W32(CreateNew(DistinctPath("casea"), "new"), 0);
  EXPECT_EQ(HostRead("CaseA"), "original");
  EXPECT_EQ(HostRead("casea"), "new");
  EXPECT_EQ(ReadVia(DistinctPath("casea")), "new");
  EXPECT_EQ(ReadVia("\\casea"), "original") << "a plain name is the D0 holder's, as Win32 callers expect";
  uint32_t fh = 0;
  EXPECT_W32(Open("\\casea", kRW, ACTION_CREATENEW, &fh), ERROR_FILE_EXISTS);
  // Directories too.
  HostMkdir("Folder");
  EXPECT_W32(Dir(DistinctPath("folder"), CREATE_DIR), 0);
  EXPECT_TRUE(S_ISDIR(HostStat("folder").st_mode));
  EXPECT_W32(Dir("\\FOLDER", CREATE_DIR), ERROR_ALREADY_EXISTS);
}

// A change of case of an entry's own name: the mount names the new spelling
// while the entry still holds the plain name, so it comes as the distinct
// form; either form renames the entry, which then holds the plain name.
TEST_F(FsdDriveNames, ARenameToAnotherCaseOfItsOwnNameTakesEitherForm) {
  HostWrite("case12", "a");
  ASSERT_W32(Rename("\\case12", DistinctPath("CASE12")), 0);
  EXPECT_FALSE(HostExists("case12"));
  EXPECT_EQ(HostRead("CASE12"), "a");
  EXPECT_EQ(ReadVia(D0Path("CASE12")), "a") << "the renamed entry holds the plain name";
  ASSERT_W32(Rename(D0Path("CASE12"), "\\Case12"), 0);
  EXPECT_EQ(HostRead("Case12"), "a");
  // A twin made beside it gets the distinct form; renamed to another case,
  // its plain name is its sibling's, which exists.
  HostWrite("CASE12", "twin");
  EXPECT_EQ(ReadVia(DistinctPath("CASE12")), "twin");
  EXPECT_W32(Rename(DistinctPath("CASE12"), "\\case12"), ERROR_ALREADY_EXISTS);
  ASSERT_W32(Rename(DistinctPath("CASE12"), DistinctPath("case12")), 0);
  EXPECT_EQ(HostRead("case12"), "twin");
  EXPECT_EQ(HostRead("Case12"), "a");
}

TEST_F(FsdDriveNames, CreatesUnderNamesThatNoNewEntryWouldGetAnswer123) {
  HostWrite("Held:x", "held");
  HostWrite("plain", "p");
  const std::u16string cases[] = {
      u"\\HELD\uF022X",                               // D0 of a new name whose fold is held
      u"\\" + DistinctFormOf(DriveNameOf("Held:x")),  // the distinct form of the D0 holder itself
      u"\\" + DistinctFormOf(u"plain"),
      u"\\bad\uF000",     // no escape makes U+F000
      u"\\x\uF8FF",       // a literal escape with nothing after it
      u"\\\uF7C3\uF7A9",  // raw bytes that are valid UTF-8
      u"\\a\uF029b",      // an escaped dot that does not end the name
      u"\\\uF029",        // "."
      u"\\\uF029\uF029",  // ".."
  };
  HostWrite("src.txt", "s");
  for (const std::u16string& name : cases) {
    uint32_t fh = 0;
    EXPECT_W32(Open(U(name), kRW, ACTION_CREATEALWAYS, &fh), ERROR_INVALID_NAME);
    EXPECT_W32(Dir(U(name), CREATE_DIR), ERROR_INVALID_NAME);
    EXPECT_W32(Rename("\\src.txt", U(name)), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(HostRead("Held:x"), "held");
  EXPECT_EQ(HostRead("src.txt"), "s");
  uint32_t first = 0;
  EXPECT_EQ(FoundNames("\\*", kAllEntries, &first).size(), 3u) << "nothing was made";
}

// A store names the copy of a twin before the copy of the D0 holder may
// exist: a distinct form is taken for a free fold too, and kept.
TEST_F(FsdDriveNames, ADistinctFormForAFreeFoldIsKeptAndRecorded) {
  const std::string distinct = DistinctPath("A.TXT");
  ASSERT_W32(CreateNew(distinct, "upper"), 0);
  EXPECT_EQ(HostRead("A.TXT"), "upper");
  EXPECT_EQ(ReadVia("\\A.TXT"), "error 2") << "the plain name is nobody's";
  ASSERT_W32(CreateNew("\\a.txt", "lower"), 0) << "the plain name is free for the twin";
  Remount();
  EXPECT_EQ(ReadVia(distinct), "upper");
  EXPECT_EQ(ReadVia("\\A.TXT"), "lower");
  uint32_t fh = 0;
  EXPECT_W32(Open("\\b.txt", kRW, ACTION_CREATENEW, &fh), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_W32(Open(DistinctPath("B.TXT"), kRW, ACTION_CREATENEW, &fh), 0) << "a held fold takes it as before";
  EXPECT_W32(Close(fh), 0);
}

TEST_F(FsdDriveNames, TrailingDotsAndSpacesAreKeptAsTheirEscapes) {
  HostWrite("trail.txt", "plain");
  HostWrite("trail.txt.", "dot");
  EXPECT_EQ(ReadVia("\\trail.txt"), "plain");
  EXPECT_EQ(ReadVia(U(u"\\trail.txt\uF029")), "dot");
  EXPECT_EQ(ReadVia("\\trail.txt."), "plain") << "a plain name keeps Win32's rule";
  EXPECT_W32(Delete(U(u"\\trail.txt\uF029")), 0);
  EXPECT_FALSE(HostExists("trail.txt."));
  EXPECT_EQ(HostRead("trail.txt"), "plain");
  ASSERT_W32(CreateNew(U(u"\\two\uF028\uF028"), "spaces"), 0);
  EXPECT_EQ(HostRead("two  "), "spaces");
  ASSERT_W32(CreateNew(U(u"\\mixed\uF028\uF029"), "both"), 0);
  EXPECT_EQ(HostRead("mixed ."), "both");
  EXPECT_FALSE(HostExists("two")) << "the escapes are not dropped";
  EXPECT_EQ(ReadVia("\\two"), "error 2");
}

TEST_F(FsdDriveNames, EveryCharacterDosForbidsHasItsOwnEscape) {
  const struct {
    char host;
    char16_t drive;
  } cases[] = {{'"', 0xF020}, {'*', 0xF021},  {':', 0xF022}, {'<', 0xF023},    {'>', 0xF024},
               {'?', 0xF025}, {'\\', 0xF026}, {'|', 0xF027}, {'\x01', 0xF001}, {'\x1F', 0xF01F}};
  for (const auto& c : cases) {
    const std::string existing = std::string("old") + c.host + "x";
    HostWrite(existing, existing);
    EXPECT_EQ(ReadVia(U(u"\\old" + std::u16string(1, c.drive) + u"x")), existing) << int(c.host);
    ASSERT_W32(CreateNew(U(u"\\new" + std::u16string(1, c.drive)), "n"), 0) << int(c.host);
    EXPECT_EQ(HostRead(std::string("new") + c.host), "n") << int(c.host);
  }
  EXPECT_W32(Open(U(u"\\old:x"), kRead, ACTION_OPENEXISTING, nullptr), ERROR_INVALID_NAME)
      << "the plain characters stay refused";
}

TEST_F(FsdDriveNames, BytesThatAreNotUtf8AndLiteralPrivateUseCharacters) {
  HostWrite("bad\xFF\xFE.txt", "latin1");
  EXPECT_EQ(ReadVia(U(u"\\bad\uF7FF\uF7FE.txt")), "latin1");
  ASSERT_W32(CreateNew(U(u"\\new\uF780\uF7C3"), "raw"), 0);
  EXPECT_EQ(HostRead("new\x80\xC3"), "raw");
  // A host name holding U+F022 itself, beside one holding ':'.
  HostWrite("\xEF\x80\xA2", "literal");
  HostWrite(":", "colon");
  EXPECT_EQ(ReadVia(U(u"\\\uF8FF\uF022")), "literal");
  EXPECT_EQ(ReadVia(U(u"\\\uF022")), "colon");
  EXPECT_W32(Delete(U(u"\\\uF8FF\uF022")), 0);
  EXPECT_EQ(HostRead(":"), "colon");
  EXPECT_FALSE(HostExists("\xEF\x80\xA2"));
}

TEST_F(FsdDriveNames, RenameReplacingAnExistingEntry) {
  CreateFile("\\src.txt", "source");
  CreateFile("\\dst.txt", "destination");
  uint32_t held = 0;
  ASSERT_W32(Open("\\dst.txt", kRW, ACTION_OPENEXISTING, &held), 0);
  EXPECT_W32(RenameWith("\\src.txt", "\\dst.txt", 0), ERROR_ALREADY_EXISTS) << "without the flag";
  EXPECT_W32(RenameWith("\\src.txt", "\\DST.TXT", RENAME_REPLACE_EXISTING), 0);
  EXPECT_FALSE(HostExists("src.txt"));
  EXPECT_EQ(HostRead("dst.txt"), "source") << "the destination has the source's bytes, under its own name";
  std::string old;
  EXPECT_W32(Read(held, 0, 64, &old), 0);
  EXPECT_EQ(old, "destination") << "an open handle of the replaced file keeps working";
  EXPECT_W32(Close(held), 0);
  EXPECT_EQ(ReadVia("\\dst.txt"), "source");

  HostMkdir("empty");
  HostMkdir("full");
  HostWrite("full/f", "f");
  HostMkdir("moving");
  HostWrite("moving/m", "m");
  CreateFile("\\file.txt", "file");
  struct Case {
    const char* from;
    const char* to;
    uint32_t result;
  } cases[] = {
      {"\\moving", "\\full", ERROR_DIR_NOT_EMPTY},
      {"\\file.txt", "\\empty", ERROR_ACCESS_DENIED},
      {"\\moving", "\\file.txt", ERROR_ACCESS_DENIED},
      {"\\moving", "\\empty", 0},
  };
  for (const Case& c : cases)
    EXPECT_W32(RenameWith(c.from, c.to, RENAME_REPLACE_EXISTING), c.result) << c.from << " -> " << c.to;
  EXPECT_EQ(HostRead("empty/m"), "m");
  EXPECT_FALSE(HostExists("moving"));
  EXPECT_EQ(HostRead("full/f"), "f");
  EXPECT_EQ(HostRead("file.txt"), "file");
  EXPECT_W32(Dir("\\moving", CHECK_DIR), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Dir("\\EMPTY", CHECK_DIR), 0);
}

TEST_F(FsdDriveNames, ReplacingOneLinkOfAFileByAnotherLeavesBoth) {
  HostWrite("first", "shared");
  ASSERT_EQ(link(Host("first").c_str(), Host("second").c_str()), 0);
  EXPECT_W32(RenameWith("\\first", "\\second", RENAME_REPLACE_EXISTING), 0);
  EXPECT_TRUE(HostExists("first")) << "the host renames nothing between links of one file";
  uint32_t found = 0;
  EXPECT_EQ(FoundNames("\\*", 0, &found), (std::vector<std::string>{"first", "second"}));
}

TEST_F(FsdDriveNames, EntriesChangedBehindTheFsdsBackAreFound) {
  CreateFile("\\before.txt", "b");
  ASSERT_EQ(ReadVia("\\before.txt"), "b");
  ASSERT_EQ(rename(Host("before.txt").c_str(), Host("After.txt").c_str()), 0);
  EXPECT_EQ(ReadVia("\\after.txt"), "b");
  EXPECT_EQ(ReadVia("\\before.txt"), "error 2");
  HostWrite("Host Made.txt", "h");
  EXPECT_EQ(ReadVia("\\HOST MADE.TXT"), "h");
  EXPECT_EQ(AliasOf("\\host made.txt"), "HOSTMA~1.TXT");
  ASSERT_EQ(remove(Host("Host Made.txt").c_str()), 0);
  EXPECT_EQ(ReadVia("\\host made.txt"), "error 2");
  // A host twin made after the FSD named the first: the first keeps D0,
  // though the newcomer sorts first, and the newcomer's name is recorded.
  CreateFile("\\twin.txt", "fsd");
  HostWrite("TWIN.TXT", "host");
  EXPECT_EQ(ReadVia("\\TWIN.TXT"), "fsd");
  EXPECT_EQ(ReadVia(DistinctPath("TWIN.TXT")), "host");
  EXPECT_EQ(ReadVia(DistinctPath("twin.txt")), "error 2");
  Remount();
  EXPECT_EQ(ReadVia("\\Twin.Txt"), "fsd");
  EXPECT_EQ(ReadVia(DistinctPath("TWIN.TXT")), "host");
}

TEST_F(FsdDriveNames, NamesOf255BytesAndPathsOfAbout4000Bytes) {
  const std::string longName = std::string(251, 'n') + ".txt";
  ASSERT_EQ(longName.size(), 255u);
  ASSERT_W32(CreateNew("\\" + longName, "long"), 0);
  EXPECT_EQ(HostRead(longName), "long");
  EXPECT_EQ(ReadVia("\\" + std::string(251, 'N') + ".TXT"), "long");
  uint32_t fh = 0;
  EXPECT_W32(Open("\\" + longName + "x", kRW, ACTION_CREATENEW, &fh), ERROR_FILENAME_EXCED_RANGE);
  std::string hostPath, drivePath;
  for (int level = 0; level < 19; ++level) {
    const std::string component = "level" + std::to_string(level) + "_" + std::string(200, 'd');
    hostPath += (hostPath.empty() ? "" : "/") + component;
    drivePath += "\\" + component;
    ASSERT_W32(Dir(U(std::u16string(drivePath.begin(), drivePath.end())), CREATE_DIR), 0) << level;
  }
  ASSERT_GT(drivePath.size(), 3900u);
  const std::string filePath = drivePath + "\\deep.txt";
  ASSERT_W32(CreateNew(U(std::u16string(filePath.begin(), filePath.end())), "deep"), 0);
  EXPECT_EQ(HostRead(hostPath + "/deep.txt"), "deep");
  EXPECT_EQ(ReadVia(U(std::u16string(filePath.begin(), filePath.end()))), "deep");
  EXPECT_W32(Delete(U(std::u16string(filePath.begin(), filePath.end()))), 0);
  EXPECT_FALSE(HostExists(hostPath + "/deep.txt"));
}

TEST_F(FsdDriveNames, NewAliasesTakeFourShortTailsThenTheHashedForm) {
  for (int i = 1; i <= 5; ++i) CreateFile("\\Long File Name " + std::to_string(i) + ".txt");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(AliasOf("\\Long File Name " + std::to_string(i) + ".txt"), "LONGFI~" + std::to_string(i) + ".TXT");
  }
  EXPECT_EQ(AliasOf("\\Long File Name 5.txt"),
            HashedAlias(MakeAliasBasis(u"Long File Name 5.txt"), u"Long File Name 5.txt", 1));
  const std::string fifth = AliasOf("\\Long File Name 5.txt");
  EXPECT_EQ(ReadVia("\\" + fifth), "");
  Remount();
  EXPECT_EQ(AliasOf("\\Long File Name 5.txt"), fifth) << "stored, it stays";
}

using FsdDriveNamesNoXattr = FsdNoXattrTest;

TEST_F(FsdDriveNamesNoXattr, TwinsWithoutRecordsLeaveD0ToTheSmallestHostName) {
  CreateFile("\\b.txt", "first");
  uint32_t fh = 0;
  ASSERT_W32(Open(U(u"\\" + DistinctFormOf(u"B.TXT")), kRW, ACTION_CREATENEW, &fh), 0);
  ASSERT_W32(Write(fh, 0, "second"), 0);
  ASSERT_W32(Close(fh), 0);
  EXPECT_EQ(HostRead("B.TXT"), "second");
  EXPECT_EQ(HostRead("b.txt"), "first");
  // Nothing could be recorded: a new volume names them by byte order.
  ASSERT_W32(DestroyHostVolume(vol_), 0);
  vol_ = nullptr;
  ASSERT_W32(CreateHostVolume(root_.c_str(), Options(), &vol_), 0);
  ASSERT_W32(Open("\\b.txt", kRead, ACTION_OPENEXISTING, &fh), 0);
  std::string data;
  EXPECT_W32(Read(fh, 0, 64, &data), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(data, "second");
}

}  // namespace
}  // namespace vaultix::fsd::testing
