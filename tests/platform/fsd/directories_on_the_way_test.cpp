// The directories on the way of a path, which the FSD opens from their
// parents' name indexes (keeping the descriptors of the ones it passed
// through): after a first request went through \D, whatever then happens
// to D, through the FSD or behind its back on the host, the next request
// naming \D\F reaches what stands at D now, or is refused as for any
// directory that is missing, a file or a link.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/fsd/host_calls.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

class DirectoriesOnTheWayTest : public FsdTest {
 public:
  using FsdTest::CreateFile;
  using FsdTest::Delete;
  using FsdTest::Dir;
  using FsdTest::HostWrite;
  using FsdTest::Query;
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
      {"replaced on the host by a file",
       [](DirectoriesOnTheWayTest& t) {
         ASSERT_EQ(rename(t.H("Docs").c_str(), t.H("Old").c_str()), 0);
         t.HostWrite(t.folder_ + "/Docs", "a file");
       },
       "error 3", "error 3"},
      {"replaced on the host by a link to a directory",
       [](DirectoriesOnTheWayTest& t) {
         ASSERT_EQ(rename(t.H("Docs").c_str(), t.H("Old").c_str()), 0);
         ASSERT_EQ(symlink("Old", t.H("Docs").c_str()), 0);
       },
       "error 5", "error 3"},
      {"renamed through the FSD",
       [](DirectoriesOnTheWayTest& t) {
         ASSERT_W32(t.Rename(t.D("\\Docs"), t.D("\\Moved")), 0);
         EXPECT_EQ(t.ReadVia(t.D("\\Moved\\F.TXT")), "old");
       },
       "error 3", "error 3"},
      {"renamed through the FSD and another made in its place",
       [](DirectoriesOnTheWayTest& t) {
         ASSERT_W32(t.Rename(t.D("\\Docs"), t.D("\\Moved")), 0);
         ASSERT_W32(t.Dir(t.D("\\Docs"), CREATE_DIR), 0);
         t.CreateFile(t.D("\\Docs\\F.TXT"), "another");
       },
       "another", "another"},
      {"emptied and removed through the FSD",
       [](DirectoriesOnTheWayTest& t) {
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

// The host's directory opens while a scope lives.
std::atomic<int> directoryOpens{0};

HostCalls CountingDirectoryOpens() {
  HostCalls calls = RealHostCalls();
  calls.openat = [](int dirFd, const char* name, int flags, mode_t mode) {
    if (flags & O_DIRECTORY) directoryOpens.fetch_add(1);
    return RealHostCalls().openat(dirFd, name, flags, mode);
  };
  return calls;
}

// The long and short name queries walk the whole path: like any other
// request they go through the descriptors kept for the directories on the
// way, and like any other they reach what stands at a directory now.
TEST_F(DirectoriesOnTheWayTest, NameQueriesGoThroughTheKeptDirectoriesAndSeeTheirChanges) {
  folder_ = "QUERY";
  HostMkdir(folder_);
  HostMkdir(folder_ + "/Long Folder Name");
  HostMkdir(folder_ + "/Long Folder Name/Inner Folder");
  HostWrite(folder_ + "/Long Folder Name/Inner Folder/Notes File.txt", "x");
  const std::string deep = D("\\LONGFO~1\\INNERF~1\\NOTESF~1.TXT");
  std::string out;
  ASSERT_W32(Query(deep, QUERYLONG_DIR, &out), 0);
  EXPECT_EQ(out, "\\QUERY\\Long Folder Name\\Inner Folder\\Notes File.txt");
  {
    HostCalls counting = CountingDirectoryOpens();
    ScopedHostCalls scope(counting);
    directoryOpens = 0;
    for (uint32_t flags : {QUERYLONG_DIR, QUERY83_DIR}) {
      ASSERT_W32(Query(deep, flags, &out), 0);
    }
    EXPECT_EQ(out, "\\QUERY\\LONGFO~1\\INNERF~1\\NOTESF~1.TXT");
    EXPECT_EQ(directoryOpens.load(), 0) << "directories on the way opened again";
  }
  // Replaced on the host by another folder of another spelling holding
  // another file: the old descriptor must not answer for it.
  ASSERT_EQ(rename(H("Long Folder Name").c_str(), H("Old").c_str()), 0);
  HostMkdir(folder_ + "/long folder name");
  HostMkdir(folder_ + "/long folder name/Inner Folder");
  HostWrite(folder_ + "/long folder name/Inner Folder/Other File.txt", "y");
  EXPECT_W32(Query(D("\\Long Folder Name\\Inner Folder\\Notes File.txt"), QUERYLONG_DIR, &out), ERROR_FILE_NOT_FOUND);
  ASSERT_W32(Query(D("\\Long Folder Name\\Inner Folder\\Other File.txt"), QUERYLONG_DIR, &out), 0);
  EXPECT_EQ(out, "\\QUERY\\long folder name\\Inner Folder\\Other File.txt");
  // Replaced by a file, then by a link.
  ASSERT_EQ(rename(H("long folder name").c_str(), H("Older").c_str()), 0);
  HostWrite(folder_ + "/long folder name", "a file");
  EXPECT_W32(Query(D("\\Long Folder Name\\Inner Folder"), QUERYLONG_DIR, &out), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(unlink(H("long folder name").c_str()), 0);
  ASSERT_EQ(symlink("Older", H("long folder name").c_str()), 0);
  // (a link holds no name but its own)
  EXPECT_W32(Query(D("\\long folder name\\Inner Folder"), QUERYLONG_DIR, &out), ERROR_ACCESS_DENIED);
  EXPECT_W32(Query(D("\\Long Folder Name\\Inner Folder"), QUERYLONG_DIR, &out), ERROR_PATH_NOT_FOUND);
}
}  // namespace
}  // namespace vaultix::fsd::testing
