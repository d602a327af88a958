// Every request stays inside its drive's host directory: no "..", no
// separators smuggled into an element, no symbolic link followed out.
#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Checks that requests cannot leave a drive's host directory, using a second temporary directory
// that holds a file to protect and two symbolic links in the drive that lead to it. Tests of links
// send ordinary path strings through the fixture's request helpers, then look at the host on both
// sides, since an error code alone would not show that nothing was changed. Tests of bad names and
// bad lengths build the parsed path by hand and pass it straight to the FSD's entry points. The
// links and files must be in place before the first request, so setup makes them after the
// fixture's own.
constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;

class FsdConfinement : public FsdTest {
 protected:
  void SetUp() override {
    FsdTest::SetUp();
    // With an empty path the helper below would write to "/secret.txt" in the host's root.
    ASSERT_FALSE(outside_.empty());
    Outside("secret.txt", "secret");
    ASSERT_EQ(symlink(outside_.c_str(), Host("escape").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), Host("secret-link.txt").c_str()), 0);
    HostWrite("inside.txt", "inside");
  }
  void TearDown() override { FsdTest::TearDown(); }

  void Outside(const std::string& name, const std::string& content) {
    FILE* f = fopen((outside_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(content.c_str(), f);
    fclose(f);
  }

  // Names come in the order readdir gives them, unsorted, which is enough while the expected list
  // has a single entry.
  std::vector<std::string> OutsideNames() const {
    std::vector<std::string> names;
    DIR* d = opendir(outside_.c_str());
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  // A parsed path built element by element, bypassing BuildParsedPath's
  // checks, as a faulty caller could hand one down.
  ParsedPath* Raw(const std::vector<std::u16string>& elements) {
    // The buffer is kept in paths_, so the returned pointer stays usable after this call. It
    // starts zero-filled.
    auto& buf = paths_.emplace_back(kMaxParsedPathBytes + 8, 0);
    // Elements start at byte 4, after the two 16-bit lengths of the header.
    uint32_t at = 4, lastOffset = 4;
    for (const auto& e : elements) {
      lastOffset = at;
      // An element's length counts its own two bytes: "inside.txt" gives 2 + 10 * 2 = 22, and as
      // the sole element a total of 26.
      uint16_t length = static_cast<uint16_t>(2 + e.size() * 2);
      std::memcpy(buf.data() + at, &length, 2);
      std::memcpy(buf.data() + at + 2, e.data(), e.size() * 2);
      at += length;
    }
    auto* pp = reinterpret_cast<ParsedPath*>(buf.data());
    pp->pp_totalLength = static_cast<uint16_t>(at);
    // The prefix ends where the last element starts: for sub, .., inside.txt the elements lie at
    // 4, 12 and 18, so it is 18 of a total of 40.
    pp->pp_prefixLength = static_cast<uint16_t>(lastOffset);
    return pp;
  }

  vaultix::testing::TempDir outsideDir_{"vaultix_fsd_"};
  std::string outside_ = outsideDir_.Path();
};

TEST_F(FsdConfinement, NoRequestGoesThroughALinkToADirectoryOutside) {
  uint32_t fh = 0;
  EXPECT_W32(Open("\\escape\\secret.txt", kRW, ACTION_OPENEXISTING, &fh), ERROR_ACCESS_DENIED);
  EXPECT_W32(Open("\\escape\\planted.txt", kRW, ACTION_CREATEALWAYS, &fh), ERROR_ACCESS_DENIED);
  // A link holds no drive name: another case of its name names nothing.
  EXPECT_W32(Open("\\ESCAPE\\planted.txt", kRW, ACTION_CREATEALWAYS, &fh), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Dir("\\escape\\newdir", CREATE_DIR), ERROR_ACCESS_DENIED);
  EXPECT_W32(Delete("\\escape\\secret.txt"), ERROR_ACCESS_DENIED);
  EXPECT_W32(Rename("\\inside.txt", "\\escape\\inside.txt"), ERROR_ACCESS_DENIED);
  EXPECT_W32(SetAttr("\\escape\\secret.txt", FILE_ATTRIBUTE_HIDDEN), ERROR_ACCESS_DENIED);
  uint32_t first = 0;
  FindAll("\\escape\\*", 0, &first);
  EXPECT_W32(first, ERROR_ACCESS_DENIED);
  std::string out;
  EXPECT_W32(Query("\\escape\\secret.txt", QUERYLONG_DIR, &out), ERROR_ACCESS_DENIED);
  // One listing covers the create, mkdir, delete and rename attempts above: a success in any of
  // them would add or remove a name here.
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(HostRead("inside.txt"), "inside");
}

TEST_F(FsdConfinement, ALinkToAFileOutsideIsNeitherReadNorChanged) {
  uint32_t fh = 0;
  // The list includes actions that truncate or replace, which the size check below would reveal.
  for (uint32_t action : {ACTION_OPENEXISTING, ACTION_OPENALWAYS, ACTION_CREATEALWAYS, ACTION_REPLACEEXISTING}) {
    EXPECT_W32(Open("\\secret-link.txt", kRW, action, &fh), ERROR_ACCESS_DENIED) << action;
  }
  uint32_t attr = 0;
  EXPECT_W32(GetAttr("\\secret-link.txt", &attr), ERROR_ACCESS_DENIED);
  EXPECT_W32(SetAttr("\\secret-link.txt", FILE_ATTRIBUTE_READONLY), ERROR_ACCESS_DENIED);
  EXPECT_W32(Delete("\\secret-link.txt"), ERROR_ACCESS_DENIED);
  EXPECT_W32(Rename("\\secret-link.txt", "\\renamed.txt"), ERROR_ACCESS_DENIED);
  EXPECT_W32(Dir("\\secret-link.txt", DELETE_DIR), ERROR_ACCESS_DENIED);
  struct stat st;
  // Looks at the target by its own path, not through the link.
  ASSERT_EQ(stat((outside_ + "/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6) << "not truncated";
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "not made read-only";
  char buf[8];
  EXPECT_LT(getxattr((outside_ + "/secret.txt").c_str(), "user.DOSATTRIB", buf, sizeof buf), 0);
  EXPECT_TRUE(HostExists("secret-link.txt"));
  EXPECT_FALSE(HostExists("renamed.txt"));
}

TEST_F(FsdConfinement, LinksAreNotListed) {
  uint32_t first = 0;
  // The mask admits directories, hidden and system entries, so the filter cannot be what leaves
  // the links out.
  EXPECT_EQ(FoundNames("\\*", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &first),
            std::vector<std::string>{"inside.txt"});
}

TEST_F(FsdConfinement, DotDotIsRefusedBeforeAndInsideTheFsd) {
  std::vector<uint8_t> buf(kMaxParsedPathBytes + 8);
  EXPECT_W32(
      BuildParsedPath("\\..\\secret.txt", reinterpret_cast<ParsedPath*>(buf.data()), static_cast<uint32_t>(buf.size())),
      ERROR_INVALID_PARAMETER);
  // With "sub" present, sub/../inside.txt would resolve on the host to a file within the drive; it
  // is refused for its form, not for where it leads.
  HostMkdir("sub");
  const std::vector<std::vector<std::u16string>> attempts = {
      {u"..", u"secret.txt"},   {u"sub", u"..", u"inside.txt"},        {u"..."}, {u". ."}, {u"a/../../etc"},
      {u"sub\\..\\inside.txt"}, {std::u16string(u"in\0side.txt", 11)},
  };
  for (const auto& elements : attempts) {
    ioreq ir = Req();
    ir.ir_ppath = Raw(elements);
    ir.ir_flags = kRW;
    // This action would create a missing file, so a refusal cannot come from the file's absence.
    ir.ir_options = ACTION_OPENALWAYS;
    EXPECT_W32(Call(IFSFN_OPEN, ir), ERROR_INVALID_NAME) << std::string(elements[0].begin(), elements[0].end());
    ioreq find = Req();
    FindData data;
    find.ir_ppath = Raw(elements);
    find.ir_data = &data;
    EXPECT_NE(Call(IFSFN_FINDOPEN, find), 0u);
  }
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret.txt"});
}

TEST_F(FsdConfinement, MalformedParsedPathsAreRefused) {
  ioreq ir = Req();
  ir.ir_flags = kRW;
  ir.ir_options = ACTION_OPENEXISTING;
  EXPECT_W32(Call(IFSFN_OPEN, ir), ERROR_INVALID_PARAMETER) << "no path";
  ParsedPath* pp = Raw({u"inside.txt"});
  pp->pp_totalLength = static_cast<uint16_t>(pp->pp_totalLength + 40);  // runs past its elements
  ir.ir_ppath = pp;
  EXPECT_W32(Call(IFSFN_OPEN, ir), ERROR_INVALID_PARAMETER);
  pp = Raw({u"inside.txt"});
  // Index 2 is byte 4, the first element's length: 3 leaves one byte of name, half a UTF-16 unit.
  reinterpret_cast<uint16_t*>(pp)[2] = 3;  // an odd element length
  ir.ir_ppath = pp;
  EXPECT_W32(Call(IFSFN_OPEN, ir), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vaultix::fsd::testing
