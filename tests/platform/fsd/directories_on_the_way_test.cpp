// The directories on the way of a path, which the FSD opens from their
// parents' name indexes (keeping the descriptors of the ones it passed
// through): after a first request went through \D, whatever then happens
// to D, through the FSD or behind its back on the host, the next request
// naming \D\F reaches what stands at D now, or is refused as for any
// directory that is missing, a file or a link.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

class DirectoriesOnTheWayTest : public FsdTest {
 public:
  using FsdTest::CreateFile;
  using FsdTest::Delete;
  using FsdTest::Dir;
  using FsdTest::HostWrite;
  using FsdTest::ReadVia;
  using FsdTest::Rename;
  // Each case works in a folder of its own: its host path and its DOS path.
  std::string H(const std::string& rel) const { return Host(folder_ + "/" + rel); }
  std::string D(const std::string& path) const { return "\\" + folder_ + path; }
  std::string folder_;
};

TEST_F(DirectoriesOnTheWayTest, APathReachesWhatStandsAtItsDirectoryNow) {
  struct Case {
    const char* what;
    std::function<void(DirectoriesOnTheWayTest&)> change;
    std::string expected;   // ReadVia("\\Docs\\F.TXT") afterwards
    std::string otherCase;  // ReadVia("\\docs\\f.txt"): a link holds no name but its own
  };
  const Case cases[] = {
      {"renamed away on the host and made again",
       [](DirectoriesOnTheWayTest& t) {
         ASSERT_EQ(rename(t.H("Docs").c_str(), t.H("Old").c_str()), 0);
         ASSERT_EQ(mkdir(t.H("Docs").c_str(), 0755), 0);
         t.HostWrite(t.folder_ + "/Docs/F.TXT", "new");
       },
       "new", "new"},
      {"replaced on the host by a file", [](DirectoriesOnTheWayTest& t) {
         ASSERT_EQ(rename(t.H("Docs").c_str(), t.H("Old").c_str()), 0);
         t.HostWrite(t.folder_ + "/Docs", "a file");
       },
       "error 3", "error 3"},
      {"replaced on the host by a link to a directory", [](DirectoriesOnTheWayTest& t) {
         ASSERT_EQ(rename(t.H("Docs").c_str(), t.H("Old").c_str()), 0);
         ASSERT_EQ(symlink("Old", t.H("Docs").c_str()), 0);
       },
       "error 5", "error 3"},
      {"renamed through the FSD", [](DirectoriesOnTheWayTest& t) {
         ASSERT_W32(t.Rename(t.D("\\Docs"), t.D("\\Moved")), 0);
         EXPECT_EQ(t.ReadVia(t.D("\\Moved\\F.TXT")), "old");
       },
       "error 3", "error 3"},
      {"renamed through the FSD and another made in its place", [](DirectoriesOnTheWayTest& t) {
         ASSERT_W32(t.Rename(t.D("\\Docs"), t.D("\\Moved")), 0);
         ASSERT_W32(t.Dir(t.D("\\Docs"), CREATE_DIR), 0);
         t.CreateFile(t.D("\\Docs\\F.TXT"), "another");
       },
       "another", "another"},
      {"emptied and removed through the FSD", [](DirectoriesOnTheWayTest& t) {
         ASSERT_W32(t.Delete(t.D("\\Docs\\F.TXT")), 0);
         ASSERT_W32(t.Dir(t.D("\\Docs"), DELETE_DIR), 0);
       },
       "error 3", "error 3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder_ = "CASE" + std::to_string(++n);
    HostMkdir(folder_);
    HostMkdir(folder_ + "/Docs");
    HostWrite(folder_ + "/Docs/F.TXT", "old");
    ASSERT_EQ(ReadVia(D("\\Docs\\F.TXT")), "old");  // through Docs once
    ASSERT_NO_FATAL_FAILURE(c.change(*this));
    EXPECT_EQ(ReadVia(D("\\Docs\\F.TXT")), c.expected);
    EXPECT_EQ(ReadVia(D("\\docs\\f.txt")), c.otherCase);
  }
}

}  // namespace
}  // namespace vaultix::fsd::testing
