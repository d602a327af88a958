// Name resolution on the host: case, 8.3 aliases and their stability, and
// the short and long forms of whole paths.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Checks how a path given to the FSD finds its host entry, by any case or by 8.3 alias, and how an
// alias is chosen and kept. Entries are made either through the FSD (CreateFile) or behind its
// back (HostWrite, HostMkdir, rename) and then looked at with ReadVia, AliasOf and Query. With
// extended attributes the alias is stored on the host file in user.DOSALIAS, and its number
// depends on the order in which entries are made and first looked at, so the steps of a test
// cannot be swapped freely. Without them it has to follow from the name.
constexpr uint32_t kRead = ACCESS_READONLY | SHARE_DENYNONE;

class FsdNames : public FsdTest {};

TEST_F(FsdNames, ComponentsResolveWithoutRegardToCase) {
  HostMkdir("Documents");
  HostMkdir("Documents/Reports");
  HostWrite("Documents/Reports/Q1 Summary.Txt", "q1");
  // Host names are UTF-8, where C3 A9 is e acute; drive paths use CP437, where the same letter is
  // 0x82. The lookup has to bridge both the encoding and the case.
  HostWrite("Caf\xC3\xA9.txt", "latin");
  for (const char* path : {"\\documents\\reports\\q1 summary.txt", "\\DOCUMENTS\\REPORTS\\Q1 SUMMARY.TXT",
                           "\\DoCuMeNtS\\rEpOrTs\\Q1 sUMMARY.tXT"}) {
    EXPECT_EQ(ReadVia(path), "q1") << path;
  }
  EXPECT_EQ(ReadVia("\\CAF\x90.TXT"), "latin") << "E acute (0x90 in CP437) folds onto e acute";
  EXPECT_EQ(ReadVia("\\caf\x82.txt"), "latin");
}

TEST_F(FsdNames, OfCaseTwinsTheSmallerHostNameHoldsThePlainName) {
  // Written first, so order of creation would favour readme.txt. Name order decides instead: R
  // (0x52) sorts before r (0x72).
  HostWrite("readme.txt", "lower");
  HostWrite("README.TXT", "upper");
  // README.TXT sorts first: it holds D0, and every plain case of the name
  // leads to it; readme.txt is reached by its case-distinct drive name.
  EXPECT_EQ(ReadVia("\\readme.txt"), "upper");
  EXPECT_EQ(ReadVia("\\README.TXT"), "upper");
  EXPECT_EQ(ReadVia("\\ReadMe.txt"), "upper");
  // Made of private use code points with a further extension, so it cannot equal any plain case of
  // readme.txt.
  EXPECT_EQ(ReadVia(U(u"\\\uF172\uF165\uF161\uF164\uF16D\uF165.\uF174\uF178\uF174.txt")), "lower");
}

TEST_F(FsdNames, ANameThatDiffersOnlyInCaseIsTheExistingFile) {
  HostWrite("Notes.txt", "n");
  uint32_t fh = 0, taken = 0;
  // Notes.txt already stands for every case of its name, so creating fails. No handle is opened,
  // and fh needs no Close here.
  EXPECT_W32(Open("\\NOTES.TXT", kRead, ACTION_CREATENEW, &fh), ERROR_FILE_EXISTS);
  ASSERT_W32(Open("\\NOTES.TXT", kRead, ACTION_OPENALWAYS, &fh, &taken), 0);
  EXPECT_EQ(taken, ACTION_OPENED);
  EXPECT_W32(Close(fh), 0);
  EXPECT_FALSE(HostExists("NOTES.TXT"));
}

TEST_F(FsdNames, TrailingDotsAndSpacesAreDropped) {
  CreateFile("\\README.", "r");
  EXPECT_TRUE(HostExists("README"));
  EXPECT_EQ(ReadVia("\\readme  "), "r");
  EXPECT_EQ(ReadVia("\\readme. . "), "r");
}

TEST_F(FsdNames, AliasesAreStoredAndStayWhenOtherFilesArrive) {
  CreateFile("\\LONGFILENAME1.TXT", "one");
  EXPECT_EQ(AliasOf("\\LONGFILENAME1.TXT"), "LONGFI~1.TXT");
  // The record is the alias, a slash and the host name. A slash cannot occur in a host file name,
  // so the halves split cleanly, and the name half lets a later rename be noticed.
  EXPECT_EQ(HostXattr("LONGFILENAME1.TXT", "user.DOSALIAS"), "LONGFI~1.TXT/LONGFILENAME1.TXT");
  CreateFile("\\LONGFILENAME0.TXT", "zero");
  EXPECT_EQ(AliasOf("\\LONGFILENAME1.TXT"), "LONGFI~1.TXT");
  // LONGFILENAME0 sorts before LONGFILENAME1 but arrives later, so it gets number 2; numbers
  // already given out are not dealt again by name.
  EXPECT_EQ(AliasOf("\\LONGFILENAME0.TXT"), "LONGFI~2.TXT");
  EXPECT_EQ(ReadVia("\\LONGFI~1.TXT"), "one");
  EXPECT_EQ(ReadVia("\\longfi~2.txt"), "zero");
  // A freed alias is handed out again; the others stay.
  ASSERT_EQ(remove(Host("LONGFILENAME1.TXT").c_str()), 0);
  // The record went with the removed file, which leaves 1 as the lowest free number.
  CreateFile("\\LONGFILENAME9.TXT", "nine");
  EXPECT_EQ(AliasOf("\\LONGFILENAME9.TXT"), "LONGFI~1.TXT");
  EXPECT_EQ(AliasOf("\\LONGFILENAME0.TXT"), "LONGFI~2.TXT");
}

TEST_F(FsdNames, HostCreatedEntriesGetTheirAliasOnFirstSightAndKeepIt) {
  HostWrite("Annual Report 2024.doc", "24");
  // This first look gives the entry its alias, so it must come before the 2023 file is written.
  // That file sorts first and could otherwise take number 1.
  EXPECT_EQ(AliasOf("\\Annual Report 2024.doc"), "ANNUAL~1.DOC");
  HostWrite("Annual Report 2023.doc", "23");
  EXPECT_EQ(AliasOf("\\Annual Report 2024.doc"), "ANNUAL~1.DOC");
  EXPECT_EQ(AliasOf("\\Annual Report 2023.doc"), "ANNUAL~2.DOC");
  EXPECT_EQ(ReadVia("\\ANNUAL~2.DOC"), "23");
}

TEST_F(FsdNames, ShortNamesHaveNoAliasAndAliasesAvoidThem) {
  // This host name has the shape of an alias but is a valid 8.3 name in its own right. It gets no
  // alias, and LongFileName.txt has to pass over number 1.
  HostWrite("LONGFI~1.TXT", "literal");
  HostWrite("readme.txt", "r");
  CreateFile("\\LongFileName.txt", "long");
  EXPECT_EQ(AliasOf("\\LONGFI~1.TXT"), "");
  EXPECT_EQ(AliasOf("\\readme.txt"), "");
  EXPECT_EQ(AliasOf("\\LongFileName.txt"), "LONGFI~2.TXT");
  EXPECT_EQ(ReadVia("\\LONGFI~1.TXT"), "literal");
  EXPECT_EQ(ReadVia("\\LONGFI~2.TXT"), "long");
}

TEST_F(FsdNames, AStoredAliasThatNoLongerFitsIsMadeAnew) {
  CreateFile("\\Long Name One.txt", "1");
  ASSERT_EQ(AliasOf("\\Long Name One.txt"), "LONGNA~1.TXT");
  // Renamed by a host program: the stored alias was made for the old name.
  ASSERT_EQ(rename(Host("Long Name One.txt").c_str(), Host("Other Long Name.txt").c_str()), 0);
  // The record moved along with the file, but its name half still says Long Name One.txt, so it no
  // longer counts and an alias is made from the new name.
  EXPECT_EQ(AliasOf("\\Other Long Name.txt"), "OTHERL~1.TXT");
  // 12 + 1 + 19 characters make 32, a length still stored in full.
  EXPECT_EQ(HostXattr("Other Long Name.txt", "user.DOSALIAS"), "OTHERL~1.TXT/Other Long Name.txt");
  // Two entries claiming one alias (a host copy that kept its attributes):
  // the first in name order keeps it, the other gets another.
  CreateFile("\\Long Name Alpha.txt", "a");
  ASSERT_EQ(AliasOf("\\Long Name Alpha.txt"), "LONGNA~1.TXT");
  HostWrite("Long Name Beta.txt", "b");
  // The name half is right for this file, so the record is valid by itself. Only the clash with
  // Long Name Alpha.txt, earlier in name order, makes Beta give way.
  const std::string claim = "LONGNA~1.TXT/Long Name Beta.txt";
  ASSERT_EQ(lsetxattr(Host("Long Name Beta.txt").c_str(), "user.DOSALIAS", claim.data(), claim.size(), 0), 0);
  EXPECT_EQ(AliasOf("\\Long Name Alpha.txt"), "LONGNA~1.TXT");
  EXPECT_EQ(AliasOf("\\Long Name Beta.txt"), "LONGNA~2.TXT");
  EXPECT_EQ(ReadVia("\\LONGNA~2.TXT"), "b");
}

// A record that would not fit in the inode beside user.DOSATTRIB names its
// host name by a hash: such records count as the full ones do, and full
// records of long names (as written before) still count.
TEST_F(FsdNames, LongNamesKeepCompactAliasRecordsAndOlderFullRecordsStillCount) {
  CreateFile("\\Long Name Number One.txt", "1");
  CreateFile("\\Long Name Number Two.txt", "2");
  ASSERT_EQ(AliasOf("\\Long Name Number Two.txt"), "LONGNA~2.TXT");
  const std::string record = HostXattr("Long Name Number Two.txt", "user.DOSALIAS");
  // In full the record would take 12 + 1 + 24 = 37 characters, over the limit of 32, so a hash
  // stands after the slash in place of the name.
  EXPECT_LE(record.size(), 32u) << record;
  EXPECT_EQ(record.rfind("LONGNA~2.TXT/", 0), 0u) << record;
  // Behind the FSD's back: the first goes, an older full record arrives.
  ASSERT_EQ(unlink(Host("Long Name Number One.txt").c_str()), 0);
  HostWrite("Long Name Number Three.txt", "3");
  const std::string full = "LONGNA~3.TXT/Long Name Number Three.txt";
  ASSERT_EQ(lsetxattr(Host("Long Name Number Three.txt").c_str(), "user.DOSALIAS", full.data(), full.size(), 0), 0);
  // Number 1 is free by now, so if the compact record did not count, the answer could fall back to
  // LONGNA~1.TXT.
  EXPECT_EQ(AliasOf("\\Long Name Number Two.txt"), "LONGNA~2.TXT") << "its compact record kept it";
  EXPECT_EQ(AliasOf("\\Long Name Number Three.txt"), "LONGNA~3.TXT") << "the full record counts";
  EXPECT_EQ(ReadVia("\\LONGNA~3.TXT"), "3");
  // A compact record made for another name does not count.
  ASSERT_EQ(rename(Host("Long Name Number Two.txt").c_str(), Host("Long Name Number Four.txt").c_str()), 0);
  // The hash belongs to the name with Two, so the renamed file is treated as new and takes the
  // lowest free number.
  EXPECT_EQ(AliasOf("\\Long Name Number Four.txt"), "LONGNA~1.TXT");
}

TEST_F(FsdNames, AliasesWorkAsDirectoryComponents) {
  HostMkdir("Program Files");
  HostMkdir("Program Files/Vaultix Engine");
  HostWrite("Program Files/Vaultix Engine/config.ini", "cfg");
  // No earlier call asked for these aliases, so resolving the path has to make them for each
  // directory on the way.
  EXPECT_EQ(ReadVia("\\PROGRA~1\\VAULTI~1\\CONFIG.INI"), "cfg");
  CreateFile("\\progra~1\\new.txt", "n");
  EXPECT_EQ(HostRead("Program Files/new.txt"), "n");
}

TEST_F(FsdNames, QueryGivesTheShortAndLongFormsOfAWholePath) {
  HostMkdir("Program Files");
  HostMkdir("Program Files/Vaultix Engine");
  HostWrite("Program Files/Vaultix Engine/config.ini", "cfg");
  // The short form comes back in upper case, the long form in the host's case, and a trailing
  // backslash is kept. A missing last component gives ERROR_FILE_NOT_FOUND; a component before it
  // that is missing or is a file gives ERROR_PATH_NOT_FOUND. The answer stays empty on failure.
  struct Case {
    const char* path;
    uint32_t flags;
    uint32_t result;
    const char* answer;
  } cases[] = {
      {"\\Program Files\\Vaultix Engine\\config.ini", QUERY83_DIR, 0, "\\PROGRA~1\\VAULTI~1\\CONFIG.INI"},
      {"\\progra~1\\vaulti~1\\CONFIG.INI", QUERYLONG_DIR, 0, "\\Program Files\\Vaultix Engine\\config.ini"},
      {"\\PROGRAM FILES", QUERYLONG_DIR, 0, "\\Program Files"},
      {"\\progra~1\\", QUERYLONG_DIR, 0, "\\Program Files\\"},
      {"\\", QUERYLONG_DIR, 0, "\\"},
      {"\\", QUERY83_DIR, 0, "\\"},
      {"\\Program Files\\missing.txt", QUERY83_DIR, ERROR_FILE_NOT_FOUND, ""},
      {"\\Program Files\\missing.txt", QUERYLONG_DIR, ERROR_FILE_NOT_FOUND, ""},
      {"\\Program Files\\missing\\config.ini", QUERYLONG_DIR, ERROR_PATH_NOT_FOUND, ""},
      {"\\nowhere\\x", QUERY83_DIR, ERROR_PATH_NOT_FOUND, ""},
      {"\\progra~1\\vaulti~1\\config.ini\\x", QUERYLONG_DIR, ERROR_PATH_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_W32(Query(c.path, c.flags, &out), c.result) << c.path;
    EXPECT_EQ(out, c.answer) << c.path;
  }
  // Built by hand because the Query helper takes an output string; here only the path and the
  // flags are filled in.
  ioreq ir = Req();
  ir.ir_ppath = P("\\");
  ir.ir_flags = QUERYLONG_DIR;
  EXPECT_W32(Call(IFSFN_DIR, ir), ERROR_INVALID_PARAMETER) << "no buffer";
}

using FsdNamesNoXattr = FsdNoXattrTest;

// There is nowhere to store a number, so the alias must come out the same each time it is asked
// for: LO, four characters, then ~1.TXT. Neither a file made through the FSD nor one made on the
// host may change it.
TEST_F(FsdNamesNoXattr, HashedAliasesStayWhenOtherFilesArrive) {
  CreateFile("\\LONGFILENAME1.TXT", "one");
  const std::string first = AliasOf("\\LONGFILENAME1.TXT");
  EXPECT_EQ(first.substr(0, 2), "LO");
  EXPECT_EQ(first.substr(6), "~1.TXT");
  CreateFile("\\LONGFILENAME0.TXT", "zero");
  HostWrite("LONGFILENAME2.TXT", "two");
  EXPECT_EQ(AliasOf("\\LONGFILENAME1.TXT"), first);
  const std::string second = AliasOf("\\LONGFILENAME0.TXT");
  EXPECT_NE(second, first);
  uint32_t fh = 0;
  // The alias must also lead back to its file when used as a path, with no record to look it up
  // in.
  ASSERT_W32(Open("\\" + first, kRead, ACTION_OPENEXISTING, &fh), 0);
  std::string data;
  // Asks for 16 bytes of a 3-byte file; a read that meets the end is short, not an error.
  EXPECT_W32(Read(fh, 0, 16, &data), 0);
  EXPECT_EQ(data, "one");
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(HostXattr("LONGFILENAME1.TXT", "user.DOSALIAS"), "");
}

}  // namespace
}  // namespace vaultix::fsd::testing
