// Requests that change names: DELETE, RENAME and the directory requests.
#include <cstdio>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Both tests that keep a handle open across a name change use this mode, so what they show about
// open files holds for deny-none sharing.
constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;

using FsdDelete = FsdTest;

// The first delete sets up the table: once gone.txt is removed, asking for it again must report a
// missing file. A missing last name gives ERROR_FILE_NOT_FOUND, while a parent that is absent, or
// is a file as in \ro.txt\x.txt, gives ERROR_PATH_NOT_FOUND.
TEST_F(FsdDelete, DeletesAFileAndRefusesWhatItMayNot) {
  CreateFile("\\gone.txt", "g");
  CreateFile("\\ro.txt", "r", FILE_ATTRIBUTE_READONLY);
  HostMkdir("dir");
  EXPECT_W32(Delete("\\GONE.TXT"), 0);
  EXPECT_FALSE(HostExists("gone.txt"));
  struct Case {
    const char* path;
    uint32_t result;
  } cases[] = {
      {"\\ro.txt", ERROR_ACCESS_DENIED},
      {"\\dir", ERROR_ACCESS_DENIED},
      {"\\", ERROR_ACCESS_DENIED},
      {"\\gone.txt", ERROR_FILE_NOT_FOUND},
      {"\\nodir\\x.txt", ERROR_PATH_NOT_FOUND},
      {"\\ro.txt\\x.txt", ERROR_PATH_NOT_FOUND},
      {"\\*.txt", ERROR_INVALID_NAME},  // wildcards without FILE_FLAG_WILDCARDS
  };
  for (const Case& c : cases) EXPECT_W32(Delete(c.path), c.result) << c.path;
  EXPECT_EQ(HostRead("ro.txt"), "r");
  EXPECT_TRUE(HostExists("dir"));
}

// The name disappears at once, but the open handle must keep the file's data reachable until it is
// closed.
TEST_F(FsdDelete, DeletingAnOpenFileLeavesTheHandleWorking) {
  CreateFile("\\open.txt", "still here");
  uint32_t fh = 0;
  ASSERT_W32(Open("\\open.txt", kRW, ACTION_OPENEXISTING, &fh), 0);
  EXPECT_W32(Delete("\\open.txt"), 0);
  EXPECT_FALSE(HostExists("open.txt"));
  std::string data;
  EXPECT_W32(Read(fh, 0, 64, &data), 0);
  EXPECT_EQ(data, "still here");
  EXPECT_W32(Close(fh), 0);
}

TEST_F(FsdDelete, WildcardDeleteRemovesMatchesThatTheMaskAdmits) {
  CreateFile("\\a.txt");
  CreateFile("\\b.TXT");
  CreateFile("\\c.doc");
  CreateFile("\\hidden.txt", "", FILE_ATTRIBUTE_HIDDEN);
  CreateFile("\\ro.txt", "", FILE_ATTRIBUTE_READONLY);
  CreateFile("\\Long Document Name.txt");
  HostMkdir("dir.txt");
  const uint32_t W = FILE_FLAG_WILDCARDS;
  // Six names match here: a.txt, b.TXT and the long name are deleted, the hidden file and the
  // directory are passed over, and ro.txt causes the error. The error must not stop the sweep,
  // whichever order the matches come in.
  EXPECT_W32(Delete("\\*.txt", W), ERROR_ACCESS_DENIED) << "the read-only match is left";
  EXPECT_FALSE(HostExists("a.txt"));
  EXPECT_FALSE(HostExists("b.TXT"));
  EXPECT_FALSE(HostExists("Long Document Name.txt"));
  EXPECT_TRUE(HostExists("hidden.txt")) << "hidden files only with the hidden bit in the mask";
  EXPECT_TRUE(HostExists("ro.txt"));
  EXPECT_TRUE(HostExists("dir.txt")) << "directories are never deleted";
  EXPECT_TRUE(HostExists("c.doc"));
  // The attribute bits share one word with the wildcard flag. The narrower pattern h*.txt keeps
  // ro.txt out of the match, so this call can return 0.
  EXPECT_W32(Delete("\\h*.txt", W | FILE_ATTRIBUTE_HIDDEN), 0);
  EXPECT_FALSE(HostExists("hidden.txt"));
  EXPECT_W32(Delete("\\*.xyz", W), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(Delete("\\nodir\\*.txt", W), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Delete("\\c.doc", W), 0) << "a plain name under the flag";
  EXPECT_FALSE(HostExists("c.doc"));
}

TEST_F(FsdDelete, WildcardsMatchAliasesToo) {
  CreateFile("\\Quarterly Figures.xls");
  // Only the alias fits this pattern, since the long name has no tilde, so a match on long names
  // alone would find nothing.
  EXPECT_W32(Delete("\\QUARTE~1.*", FILE_FLAG_WILDCARDS), 0);
  EXPECT_FALSE(HostExists("Quarterly Figures.xls"));
}

using FsdRename = FsdTest;

TEST_F(FsdRename, RenamesAndMovesFilesAndDirectories) {
  CreateFile("\\a.txt", "A");
  HostMkdir("sub");
  EXPECT_W32(Rename("\\a.txt", "\\b.txt"), 0);
  EXPECT_FALSE(HostExists("a.txt"));
  EXPECT_EQ(HostRead("b.txt"), "A");
  EXPECT_W32(Rename("\\B.TXT", "\\SUB\\moved.txt"), 0);
  EXPECT_EQ(HostRead("sub/moved.txt"), "A");
  EXPECT_W32(Rename("\\sub", "\\Renamed Directory"), 0);
  EXPECT_EQ(HostRead("Renamed Directory/moved.txt"), "A");
  // RENAME~1 is the alias of the directory being moved, so comparing the two path strings would
  // not reveal that the target lies inside the source.
  EXPECT_W32(Rename("\\renamed directory", "\\RENAME~1\\inside"), ERROR_ACCESS_DENIED) << "not into itself";
}

TEST_F(FsdRename, FailsWhenTheDestinationExistsAndLeavesBothFiles) {
  CreateFile("\\src.txt", "source");
  CreateFile("\\dst.txt", "destination");
  CreateFile("\\Other.txt", "other");
  // Two of the three targets differ from the existing names in case alone; without a case-blind
  // check the host could end up with two files that a client cannot tell apart.
  struct Case {
    const char* to;
  } cases[] = {{"\\dst.txt"}, {"\\DST.TXT"}, {"\\other.TXT"}};
  for (const Case& c : cases) EXPECT_W32(Rename("\\src.txt", c.to), ERROR_ALREADY_EXISTS) << c.to;
  EXPECT_EQ(HostRead("src.txt"), "source");
  EXPECT_EQ(HostRead("dst.txt"), "destination");
  EXPECT_EQ(HostRead("Other.txt"), "other");
}

TEST_F(FsdRename, ErrorsNameTheMissingPart) {
  CreateFile("\\src.txt", "s");
  EXPECT_W32(Rename("\\missing.txt", "\\x.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(Rename("\\nodir\\missing.txt", "\\x.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Rename("\\src.txt", "\\nodir\\x.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Rename("\\src.txt", "\\src.txt\\x.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Rename("\\src.txt", "\\"), ERROR_ACCESS_DENIED);
  // The request is filled in by hand to set ir_attr. Source and target are otherwise acceptable
  // and hold no wildcards, so the flag alone brings the refusal.
  ioreq ir = Req();
  ir.ir_ppath = P("\\src.txt");
  ir.ir_aux1 = P("\\x.txt");
  ir.ir_attr = FILE_FLAG_WILDCARDS;
  EXPECT_W32(Call(IFSFN_RENAME, ir), ERROR_INVALID_NAME);
  EXPECT_EQ(HostRead("src.txt"), "s");
}

// A case-blind look for the target finds the source itself, which must not count as
// ERROR_ALREADY_EXISTS.
TEST_F(FsdRename, ChangingTheCaseOfItsOwnNameWorksAndKeepsTheAlias) {
  CreateFile("\\MixedCase.txt", "m");
  EXPECT_W32(Rename("\\mixedcase.txt", "\\MIXEDCASE.TXT"), 0);
  EXPECT_TRUE(HostExists("MIXEDCASE.TXT"));
  EXPECT_FALSE(HostExists("MixedCase.txt"));
  CreateFile("\\Long File Name.txt", "l");
  CreateFile("\\Long File Name 2.txt", "2");
  // With the first long name ahead of it this file gets ~2, and the rename must not hand out
  // another number.
  ASSERT_EQ(AliasOf("\\Long File Name 2.txt"), "LONGFI~2.TXT");
  EXPECT_W32(Rename("\\Long File Name 2.txt", "\\LONG FILE NAME 2.TXT"), 0);
  EXPECT_EQ(HostRead("LONG FILE NAME 2.TXT"), "2");
  EXPECT_EQ(AliasOf("\\LONG FILE NAME 2.TXT"), "LONGFI~2.TXT");
  // Both paths give the alias; the read at the end proves that the long name survives and is not
  // replaced by LONGFI~2.TXT.
  EXPECT_W32(Rename("\\LONGFI~2.TXT", "\\LONGFI~2.TXT"), 0) << "a rename onto itself";
  EXPECT_W32(Rename("\\long file name 2.txt", "\\LONG FILE NAME 2.TXT"), 0) << "the same exact name again";
  EXPECT_EQ(HostRead("LONG FILE NAME 2.TXT"), "2");
}

// Aliases are unique within a directory only, so both files start with LONGFI~1.TXT. On the move
// the resident file keeps it and the newcomer takes LONGFI~2.TXT.
TEST_F(FsdRename, AMovedLongNameGetsAnAliasFreeInItsNewDirectory) {
  HostMkdir("d1");
  HostMkdir("d2");
  CreateFile("\\d1\\LongFileName1.txt", "1");
  CreateFile("\\d2\\LongFileName2.txt", "2");
  ASSERT_EQ(AliasOf("\\d1\\LongFileName1.txt"), "LONGFI~1.TXT");
  ASSERT_EQ(AliasOf("\\d2\\LongFileName2.txt"), "LONGFI~1.TXT");
  EXPECT_W32(Rename("\\d1\\LongFileName1.txt", "\\d2\\LongFileName1.txt"), 0);
  EXPECT_EQ(AliasOf("\\d2\\LongFileName2.txt"), "LONGFI~1.TXT");
  EXPECT_EQ(AliasOf("\\d2\\LongFileName1.txt"), "LONGFI~2.TXT");
  EXPECT_EQ(HostXattr("d2/LongFileName1.txt", "user.DOSALIAS"), "LONGFI~2.TXT/LongFileName1.txt");
  EXPECT_W32(Rename("\\d2\\LongFileName1.txt", "\\d2\\short.txt"), 0);
  EXPECT_EQ(HostXattr("d2/short.txt", "user.DOSALIAS"), "") << "an 8.3 name keeps no alias";
}

TEST_F(FsdRename, RenamingAnOpenFileLeavesTheHandleWorking) {
  CreateFile("\\open.txt", "o");
  uint32_t fh = 0;
  ASSERT_W32(Open("\\open.txt", kRW, ACTION_OPENEXISTING, &fh), 0);
  EXPECT_W32(Rename("\\open.txt", "\\moved.txt"), 0);
  // Writing one byte at offset 1 turns o into ok, and the result is read under the new name, so
  // the handle follows the file and not its old path.
  EXPECT_W32(Write(fh, 1, "k"), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(HostRead("moved.txt"), "ok");
}

using FsdDirectories = FsdTest;

// An existing name of either kind, file or directory, blocks creation, and so does an alias. The
// last table entry reaches the parent through its alias and ends in a backslash, which must still
// create Nested.
TEST_F(FsdDirectories, CreateDirectory) {
  EXPECT_W32(Dir("\\New Folder", CREATE_DIR), 0);
  EXPECT_TRUE(S_ISDIR(HostStat("New Folder").st_mode));
  EXPECT_EQ(AliasOf("\\New Folder"), "NEWFOL~1");
  CreateFile("\\file.txt");
  struct Case {
    const char* path;
    uint32_t result;
  } cases[] = {
      {"\\New Folder", ERROR_ALREADY_EXISTS},
      {"\\NEW FOLDER", ERROR_ALREADY_EXISTS},
      {"\\NEWFOL~1", ERROR_ALREADY_EXISTS},
      {"\\file.txt", ERROR_ALREADY_EXISTS},
      {"\\", ERROR_ALREADY_EXISTS},
      {"\\missing\\sub", ERROR_PATH_NOT_FOUND},
      {"\\file.txt\\sub", ERROR_PATH_NOT_FOUND},
      {"\\NEWFOL~1\\Nested\\", 0},
  };
  for (const Case& c : cases) EXPECT_W32(Dir(c.path, CREATE_DIR), c.result) << c.path;
  EXPECT_TRUE(S_ISDIR(HostStat("New Folder/Nested").st_mode));
}

// A missing last name gives ERROR_PATH_NOT_FOUND here, unlike Delete on files, and so does a file
// in place of a directory. The directory ro is empty, so its attribute alone causes the refusal.
TEST_F(FsdDirectories, DeleteDirectory) {
  HostMkdir("empty");
  HostMkdir("full");
  HostWrite("full/f.txt", "f");
  HostMkdir("ro");
  ASSERT_W32(SetAttr("\\ro", FILE_ATTRIBUTE_READONLY), 0);
  CreateFile("\\file.txt");
  struct Case {
    const char* path;
    uint32_t result;
  } cases[] = {
      {"\\full", ERROR_DIR_NOT_EMPTY},
      {"\\ro", ERROR_ACCESS_DENIED},
      {"\\", ERROR_ACCESS_DENIED},
      {"\\missing", ERROR_PATH_NOT_FOUND},
      {"\\file.txt", ERROR_PATH_NOT_FOUND},
      {"\\missing\\sub", ERROR_PATH_NOT_FOUND},
      {"\\EMPTY", 0},
  };
  for (const Case& c : cases) EXPECT_W32(Dir(c.path, DELETE_DIR), c.result) << c.path;
  EXPECT_FALSE(HostExists("empty"));
  EXPECT_EQ(HostRead("full/f.txt"), "f");
  EXPECT_TRUE(HostExists("ro"));
}

TEST_F(FsdDirectories, CheckDirectory) {
  HostMkdir("Some Dir");
  CreateFile("\\file.txt");
  struct Case {
    const char* path;
    uint32_t result;
  } cases[] = {
      {"\\", 0},
      {"\\some dir", 0},
      {"\\SOMEDI~1", 0},
      {"\\file.txt", ERROR_PATH_NOT_FOUND},
      {"\\missing", ERROR_PATH_NOT_FOUND},
      {"\\missing\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_W32(Dir(c.path, CHECK_DIR), c.result) << c.path;
  // The root passed the check above, so this error comes from the function number.
  EXPECT_W32(Dir("\\", 9), ERROR_INVALID_FUNCTION);
}

}  // namespace
}  // namespace vaultix::fsd::testing
