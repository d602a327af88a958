// FINDOPEN / FINDNEXT / FINDCLOSE: patterns, attribute masks, the record
// filled, and agreement with the disk at the moment of each answer.
#include <cstdio>

#include "platform/clock.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Exercises directory searches against a volume filled with files and directories of differing
// attributes. SetUp creates the entries through the FSD, after which the tests search with a
// pattern and a mask built from these attribute bits. Most searches go through the fixture's
// FindAll, which opens, steps and closes a find; the tests about timing and a missing record issue
// the calls themselves. Records are compared with the host's own stat data, converted by FileTime
// and Join into the same 64-bit form.
constexpr uint32_t H = FILE_ATTRIBUTE_HIDDEN, S = FILE_ATTRIBUTE_SYSTEM, D = FILE_ATTRIBUTE_DIRECTORY;

// The low half comes first in the record. Widening t[1] before the shift is required, as shifting
// a 32-bit value by 32 is undefined; {5, 1} gives 0x100000005.
uint64_t Join(const uint32_t* t) { return (uint64_t{t[1]} << 32) | t[0]; }

// Nanoseconds are cut down to 100 ns units, not rounded: 250 ns adds 2. The record test compares
// for equality, so the FSD must truncate in the same way.
uint64_t FileTime(const struct timespec& ts) {
  return platform::kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * platform::kFileTimeSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

class FsdFind : public FsdTest {
 protected:
  // The base SetUp must come first because it creates the volume the helpers call. \hdir gets its
  // hidden bit in a second step, since the Dir helper passes no attributes.
  void SetUp() override {
    FsdTest::SetUp();
    CreateFile("\\a.txt", "aaaa");
    CreateFile("\\hidden.txt", "", H);
    CreateFile("\\system.txt", "", S);
    CreateFile("\\hs.txt", "", H | S);
    CreateFile("\\ro.txt", "", FILE_ATTRIBUTE_READONLY);
    CreateFile("\\nodot");
    CreateFile("\\Long File Name.text", "long");
    ASSERT_W32(Dir("\\sub", CREATE_DIR), 0);
    ASSERT_W32(Dir("\\hdir", CREATE_DIR), 0);
    ASSERT_W32(SetAttr("\\hdir", H), 0);
  }
};

TEST_F(FsdFind, PatternAndMaskTable) {
  using Names = std::vector<std::string>;
  // The comparison covers order as well as content. Names come sorted without regard to case,
  // which puts "Long File Name.text" between a.txt and nodot, whatever order SetUp created them
  // in.
  const Names normal = {"a.txt", "Long File Name.text", "nodot", "ro.txt"};
  struct Case {
    const char* pattern;
    uint32_t mask;
    // A mask adds entries to the normal ones and does not filter those out: H still lists a.txt.
    // An entry needs all its special bits in the mask, so hs.txt appears for H | S but not for H
    // alone, and hdir needs D | H. Read-only needs no bit.
    Names expected;
  } cases[] = {
      {"\\*", 0, normal},
      {"\\*.*", 0, normal},
      {"\\*", FILE_ATTRIBUTE_VOLUME, normal},  // no volume label, files as usual
      {"\\*", H, {"a.txt", "hidden.txt", "Long File Name.text", "nodot", "ro.txt"}},
      {"\\*", S, {"a.txt", "Long File Name.text", "nodot", "ro.txt", "system.txt"}},
      {"\\*", H | S, {"a.txt", "hidden.txt", "hs.txt", "Long File Name.text", "nodot", "ro.txt", "system.txt"}},
      {"\\*", D, {"a.txt", "Long File Name.text", "nodot", "ro.txt", "sub"}},
      {"\\*", D | H, {"a.txt", "hdir", "hidden.txt", "Long File Name.text", "nodot", "ro.txt", "sub"}},
      {"\\*.txt", 0, {"a.txt", "ro.txt"}},
      {"\\*.TXT", H, {"a.txt", "hidden.txt", "ro.txt"}},
      {"\\*.", D, {"nodot", "sub"}},
      {"\\?.txt", 0, {"a.txt"}},
      {"\\A.TXT", 0, {"a.txt"}},
      {"\\LONGFI~1.TEX", 0, {"Long File Name.text"}},  // the alias matches
      {"\\*~1*", 0, {"Long File Name.text"}},
      {"\\long*", 0, {"Long File Name.text"}},
      {"\\sub", D, {"sub"}},
  };
  for (const Case& c : cases) {
    uint32_t first = 0;
    EXPECT_EQ(FoundNames(c.pattern, c.mask, &first), c.expected) << c.pattern << " mask " << c.mask;
    EXPECT_W32(first, 0) << c.pattern;
  }
}

TEST_F(FsdFind, NoMatchIsFileNotFoundAndAMissingDirectoryIsPathNotFound) {
  struct Case {
    const char* pattern;
    uint32_t mask;
    // The split lies in the directory part: if it exists, an empty result is ERROR_FILE_NOT_FOUND;
    // if it is missing or is a file, as in \a.txt\*, the answer is ERROR_PATH_NOT_FOUND.
    uint32_t result;
  } cases[] = {
      {"\\*.xyz", 0, ERROR_FILE_NOT_FOUND},
      {"\\hidden.txt", 0, ERROR_FILE_NOT_FOUND},  // there, but not admitted by the mask
      {"\\sub", FILE_ATTRIBUTE_READONLY | H | S, ERROR_FILE_NOT_FOUND},
      {"\\sub\\*", D, ERROR_FILE_NOT_FOUND},  // an empty directory: no "." or ".."
      {"\\", D, ERROR_FILE_NOT_FOUND},
      {"\\missing\\*", 0, ERROR_PATH_NOT_FOUND},
      {"\\a.txt\\*", 0, ERROR_PATH_NOT_FOUND},
      {"\\sub\\deeper\\*", 0, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    uint32_t first = 0;
    EXPECT_TRUE(FindAll(c.pattern, c.mask, &first).empty()) << c.pattern;
    EXPECT_W32(first, c.result) << c.pattern;
  }
}

TEST_F(FsdFind, RecordAgreesWithTheHost) {
  uint32_t first = 0;
  // This mask admits every entry SetUp made, so directories and hidden files are checked too.
  std::vector<FindData> found = FindAll("\\*", D | H | S, &first);
  ASSERT_W32(first, 0);
  bool sawLong = false, sawDir = false;
  for (const FindData& d : found) {
    const std::string name = d.cFileName;
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    struct stat st = HostStat(name);
    EXPECT_EQ(Join(d.ftLastWriteTime), FileTime(st.st_mtim)) << name;
    EXPECT_EQ(Join(d.ftLastAccessTime), FileTime(st.st_atim)) << name;
    EXPECT_LE(Join(d.ftCreationTime), Join(d.ftLastWriteTime)) << name;
    EXPECT_EQ(d.nFileSizeHigh, 0u);
    uint32_t attr = 0;
    // The attributes are fetched by a second request, so the find record and FILEATTRIB must agree
    // on them.
    ASSERT_W32(GetAttr("\\" + name, &attr), 0);
    EXPECT_EQ(d.dwFileAttributes, attr) << name;
    if (S_ISDIR(st.st_mode)) {
      sawDir = true;
      EXPECT_NE(attr & D, 0u);
      EXPECT_EQ(d.nFileSizeLow, 0u);
    } else {
      EXPECT_EQ(d.nFileSizeLow, static_cast<uint32_t>(st.st_size)) << name;
    }
    if (name == "Long File Name.text") {
      sawLong = true;
      // The alias takes six characters of the name with its spaces dropped, then ~1, then three
      // characters of the extension.
      EXPECT_STREQ(d.cAlternateFileName, "LONGFI~1.TEX");
    } else {
      EXPECT_STREQ(d.cAlternateFileName, "") << name << " is 8.3 already";
    }
  }
  // Without these two flags the loop would also pass if the find had left out the long name or the
  // directories.
  EXPECT_TRUE(sawLong);
  EXPECT_TRUE(sawDir);
}

TEST_F(FsdFind, LongNamesAreReportedInTheOemCodePage) {
  HostWrite("R\xC3\xA9sum\xC3\xA9 Final.doc", "cv");  // é in UTF-8
  HostWrite("\xE6\x97\xA5\xE6\x9C\xAC.txt", "jp");    // characters CP437 lacks
  uint32_t first = 0;
  std::vector<FindData> found = FindAll("\\*.doc", 0, &first);
  ASSERT_EQ(found.size(), 1u);
  // In code page 437, 0x82 is the small e acute and 0x90 the capital one, so the alias is
  // upper-cased by that code page and not only for ASCII.
  EXPECT_STREQ(found[0].cFileName, "R\x82sum\x82 Final.doc");
  EXPECT_STREQ(found[0].cAlternateFileName, "R\x90SUM\x90~1.DOC");
  found = FindAll("\\*.txt", H | S, &first);
  bool sawJapanese = false;
  for (const FindData& d : found) {
    // Two characters without an OEM equivalent become two underscores. The name then fits 8.3 in
    // form, yet it still gets an alias, because the reported name is not the real one.
    if (std::string(d.cFileName) == "__.txt") {
      sawJapanese = true;
      EXPECT_STREQ(d.cAlternateFileName, "__~1.TXT");
    }
  }
  EXPECT_TRUE(sawJapanese);
}

TEST_F(FsdFind, EachAnswerReflectsTheDiskWhenItIsGiven) {
  FindData data;
  ioreq ir = Req();
  ir.ir_ppath = P("\\*.txt");
  // With no attribute bits beside the flag, only a.txt and ro.txt match, so removing ro.txt leaves
  // nothing for the next call.
  ir.ir_attr = FILE_FLAG_WILDCARDS;
  ir.ir_data = &data;
  ASSERT_W32(Call(IFSFN_FINDOPEN, ir), 0);
  EXPECT_STREQ(data.cFileName, "a.txt");
  ASSERT_EQ(remove(Host("ro.txt").c_str()), 0);  // matched, not reported yet
  ioreq next = Req();
  next.ir_fh = ir.ir_fh;
  next.ir_data = &data;
  EXPECT_W32(Call(IFSFN_FINDNEXT, next), ERROR_NO_MORE_FILES) << "a deleted entry is not reported";
  EXPECT_W32(Call(IFSFN_FINDNEXT, next), ERROR_NO_MORE_FILES) << "and the end stays the end";
  ioreq close = Req();
  close.ir_fh = ir.ir_fh;
  EXPECT_W32(Call(IFSFN_FINDCLOSE, close), 0);
  // The first close ended the handle, so using it again must be refused.
  EXPECT_W32(Call(IFSFN_FINDCLOSE, close), ERROR_INVALID_HANDLE);

  ir = Req();
  ir.ir_ppath = P("\\*");
  ir.ir_attr = FILE_FLAG_WILDCARDS;
  ir.ir_data = &data;
  ASSERT_W32(Call(IFSFN_FINDOPEN, ir), 0);
  HostWrite("nodot", "grown by a host program");
  // The second find has its own handle; next still points at the same record.
  next.ir_fh = ir.ir_fh;
  ASSERT_W32(Call(IFSFN_FINDNEXT, next), 0);
  ASSERT_STREQ(data.cFileName, "Long File Name.text");
  ASSERT_W32(Call(IFSFN_FINDNEXT, next), 0);
  ASSERT_STREQ(data.cFileName, "nodot");
  // The new content is 23 bytes long, while nodot was empty when the find was opened. The size
  // must therefore be read when the entry is reported.
  EXPECT_EQ(data.nFileSizeLow, 23u);
  close.ir_fh = ir.ir_fh;
  EXPECT_W32(Call(IFSFN_FINDCLOSE, close), 0);
}

TEST_F(FsdFind, FindOpenNeedsARecord) {
  ioreq ir = Req();
  // Req() zeroes the request, so ir_data is null here.
  ir.ir_ppath = P("\\*");
  EXPECT_W32(Call(IFSFN_FINDOPEN, ir), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ir.ir_fh, 0u);
}

}  // namespace
}  // namespace vaultix::fsd::testing
