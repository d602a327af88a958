// The mount's side of the drive's names: DriveNamesOfHostPath names host
// paths as the drive does, NoteHostEntryChanged keeps the name index
// current without a rescan, and the FSD's own changes keep it current too.
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <thread>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

constexpr uint32_t kDrive = 20;
constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;
constexpr uint32_t kRead = ACCESS_READONLY | SHARE_DENYNONE;

// The fixture's requests go to a volume mounted as drive T:.
class FsdMountNames : public FsdTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_W32(MountHostDrive(kDrive, root_.c_str()), 0);
    vol_ = ifs::MountedVolume(kDrive);
    ASSERT_NE(vol_, nullptr);
  }

  void TearDown() override {
    vol_ = nullptr;
    EXPECT_W32(UnmountHostDrive(kDrive), 0);
  }

  std::vector<std::u16string> Names(const std::string& hostPath, uint32_t expected = 0) {
    std::vector<std::u16string> names{u"stale"};
    EXPECT_W32(DriveNamesOfHostPath(kDrive, hostPath, &names), expected) << hostPath;
    if (expected != 0) {
      EXPECT_TRUE(names.empty()) << hostPath;
    }
    return names;
  }

  // The drive path made of drive names, for the fixture's requests.
  static std::string PathOf(const std::vector<std::u16string>& names) {
    std::u16string path;
    for (const auto& n : names) path += u"\\" + n;
    return U(path.empty() ? u"\\" : path);
  }

  uint64_t Builds() { return FindDriveVolume(kDrive)->names->builds(); }
};

TEST_F(FsdMountNames, EveryHostPathGetsTheNamesThatLeadBackToIt) {
  HostMkdir("Sub");
  const char* files[] = {"Sub/x:y", "Sub/a.txt", "Sub/A.TXT", "Sub/end.", "Sub/\xFF", "Sub/\xEF\x80\x80"};
  for (const char* f : files) HostWrite(f, f);
  for (const char* f : files) {
    std::vector<std::u16string> names = Names(f);
    ASSERT_EQ(names.size(), 2u) << f;
    EXPECT_EQ(names[0], u"Sub");
    EXPECT_EQ(ReadVia(PathOf(names)), f) << "the names lead to exactly that entry";
  }
  EXPECT_EQ(Names("Sub/x:y")[1], u"x\uF022y");
  EXPECT_EQ(Names("Sub/A.TXT")[1], u"A.TXT");
  EXPECT_EQ(Names("Sub/a.txt")[1], DistinctFormOf(u"a.txt"));
  EXPECT_EQ(Names("/Sub//a.txt/")[1], DistinctFormOf(u"a.txt")) << "empty components are dropped";
  EXPECT_TRUE(Names("").empty());
}

TEST_F(FsdMountNames, AMissingLastComponentGetsTheNameItsCreateTakes) {
  HostWrite("new.txt", "lower");
  HostWrite("file", "f");
  HostMkdir("dir");
  ASSERT_EQ(symlink("dir", Host("link").c_str()), 0);
  EXPECT_EQ(Names("fresh.txt"), std::vector<std::u16string>{u"fresh.txt"});
  std::vector<std::u16string> twin = Names("NEW.TXT");
  ASSERT_EQ(twin, std::vector<std::u16string>{DistinctFormOf(u"NEW.TXT")});
  uint32_t fh = 0;
  ASSERT_W32(Open(PathOf(twin), kRW, ACTION_CREATENEW, &fh), 0);
  ASSERT_W32(Write(fh, 0, "upper"), 0);
  ASSERT_W32(Close(fh), 0);
  EXPECT_EQ(HostRead("NEW.TXT"), "upper");
  EXPECT_EQ(HostRead("new.txt"), "lower");
  EXPECT_EQ(Names("NEW.TXT"), twin) << "the same name once it exists";
  EXPECT_EQ(Names("dir/missing/x", ERROR_PATH_NOT_FOUND), std::vector<std::u16string>{});
  Names("file/x", ERROR_PATH_NOT_FOUND);
  Names("link/x", ERROR_ACCESS_DENIED);
  Names("dir/../file", ERROR_INVALID_NAME);
  std::vector<std::u16string> none;
  EXPECT_W32(DriveNamesOfHostPath(kDrive + 1, "file", &none), ERROR_INVALID_DRIVE);
}

TEST_F(FsdMountNames, TheFsdsOwnChangesAndNotedHostChangesNeedNoRescan) {
  HostWrite("target.txt", "t");
  ASSERT_EQ(ReadVia("\\target.txt"), "t");
  const uint64_t built = Builds();
  CreateFile("\\one.txt", "1");
  ASSERT_W32(Dir("\\Sub Folder", CREATE_DIR), 0);
  ASSERT_W32(Rename("\\one.txt", "\\Two.txt"), 0);
  ASSERT_W32(Delete("\\two.txt"), 0);
  EXPECT_EQ(ReadVia("\\TARGET.TXT"), "t");
  EXPECT_EQ(Builds(), built) << "the root's index followed the FSD's own changes";

  // A hard link and a symbolic link made by the mount on the host.
  ASSERT_EQ(link(Host("target.txt").c_str(), Host("Hard Link.txt").c_str()), 0);
  NoteHostEntryChanged(kDrive, "", "Hard Link.txt");
  ASSERT_EQ(symlink("target.txt", Host("soft").c_str()), 0);
  NoteHostEntryChanged(kDrive, "", "soft");
  EXPECT_EQ(ReadVia("\\hard link.txt"), "t");
  EXPECT_EQ(AliasOf("\\hard link.txt"), "HARDLI~1.TXT");
  EXPECT_EQ(ReadVia("\\soft"), "error 5") << "a link is no part of the drive";
  EXPECT_EQ(ReadVia("\\SOFT"), "error 2") << "and holds no name";
  EXPECT_EQ(Builds(), built) << "noted changes need no rescan";

  ASSERT_EQ(unlink(Host("Hard Link.txt").c_str()), 0);
  NoteHostEntryChanged(kDrive, "", "Hard Link.txt");
  EXPECT_EQ(ReadVia("\\hard link.txt"), "error 2");
  EXPECT_EQ(Builds(), built);

  // An unnoted change is seen by its stamp and rebuilds.
  HostWrite("Unnoted.txt", "u");
  EXPECT_EQ(ReadVia("\\unnoted.txt"), "u");
  EXPECT_EQ(Builds(), built + 1);
}

TEST_F(FsdMountNames, SettingADirectorysAttributesKeepsItsIndex) {
  HostMkdir("Folder");
  HostWrite("Folder/inside.txt", "i");
  ASSERT_EQ(ReadVia("\\folder\\INSIDE.TXT"), "i");
  const uint64_t built = Builds();
  ASSERT_W32(SetAttr("\\folder", FILE_ATTRIBUTE_HIDDEN), 0);
  ASSERT_W32(SetAttr("\\folder", FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(ReadVia("\\folder\\inside.txt"), "i");
  EXPECT_EQ(Builds(), built) << "the FSD's own change of the directory's status";
}

// The walk that named a path serves the request that follows it on the same
// thread, and nothing that comes after a change it cannot see: a directory
// on the way renamed by the FSD for another thread in between, or a change
// behind the FSD's back once the thread's next request is over.
TEST_F(FsdMountNames, ANamedPathsWalkServesOnlyTheRequestThatFollowsIt) {
  auto oldDocsWithF = [&] {
    HostMkdir("Docs");
    HostWrite("Docs/f.txt", "old");
  };
  {
    SCOPED_TRACE("the FSD renames the directory for another thread in between");
    oldDocsWithF();
    const std::vector<std::u16string> names = Names("Docs/f.txt");
    std::thread other([&] {
      EXPECT_W32(Rename("\\Docs", "\\Before"), 0);
      EXPECT_W32(Dir("\\Docs", CREATE_DIR), 0);
      CreateFile("\\Docs\\f.txt", "new");
    });
    other.join();
    EXPECT_EQ(ReadVia(PathOf(names)), "new");
  }
  {
    SCOPED_TRACE("a change behind the FSD's back after the thread's next request");
    ASSERT_W32(Delete("\\Docs\\f.txt"), 0);
    ASSERT_W32(Dir("\\Docs", DELETE_DIR), 0);
    oldDocsWithF();
    CreateFile("\\other.txt", "o");
    const std::vector<std::u16string> names = Names("Docs/f.txt");
    EXPECT_EQ(ReadVia("\\other.txt"), "o");  // another request, which ends
    ASSERT_EQ(rename(Host("Docs").c_str(), Host("Gone").c_str()), 0);
    HostMkdir("Docs");
    HostWrite("Docs/f.txt", "newer");
    EXPECT_EQ(ReadVia(PathOf(names)), "newer");
  }
  {
    SCOPED_TRACE("the request that follows is served, and a missing name created behind its back is found");
    const std::vector<std::u16string> names = Names("Docs/g.txt");
    HostWrite("Docs/g.txt", "host");
    EXPECT_EQ(ReadVia(PathOf(names)), "host");
    const std::vector<std::u16string> from = Names("Docs/f.txt"), to = Names("Docs/h.txt");
    HostWrite("Docs/h.txt", "there");
    EXPECT_W32(Rename(PathOf(from), PathOf(to)), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadVia("\\Docs\\f.txt"), "newer");
    EXPECT_EQ(ReadVia("\\Docs\\h.txt"), "there");
  }
}

// A rename gives the entry the alias its new name calls for, recorded for
// that name, and a new name that is 8.3 itself keeps no alias record.
TEST_F(FsdMountNames, ARenamedEntryGetsTheAliasOfItsNewName) {
  CreateFile("\\Long File Name.txt", "x");
  ASSERT_EQ(AliasOf("\\Long File Name.txt"), "LONGFI~1.TXT");
  auto record = [&](const std::string& host) {
    char value[256] = {};
    const ssize_t n = lgetxattr(Host(host).c_str(), "user.DOSALIAS", value, sizeof value - 1);
    return n < 0 ? std::string("none") : std::string(value, static_cast<size_t>(n));
  };
  ASSERT_EQ(record("Long File Name.txt"), "LONGFI~1.TXT/Long File Name.txt");
  ASSERT_W32(Rename("\\Long File Name.txt", "\\Another Long Name.txt"), 0);
  EXPECT_EQ(AliasOf("\\Another Long Name.txt"), "ANOTHE~1.TXT");
  EXPECT_EQ(record("Another Long Name.txt").substr(0, 13), "ANOTHE~1.TXT/");
  EXPECT_EQ(ReadVia("\\ANOTHE~1.TXT"), "x");
  EXPECT_EQ(ReadVia("\\LONGFI~1.TXT"), "error 2");
  ASSERT_W32(Rename("\\Another Long Name.txt", "\\SHORT.TXT"), 0);
  EXPECT_EQ(record("SHORT.TXT"), "none");
  ASSERT_W32(Rename("\\SHORT.TXT", "\\Long File Name.txt"), 0);
  EXPECT_EQ(AliasOf("\\Long File Name.txt"), "LONGFI~1.TXT");
  EXPECT_EQ(record("Long File Name.txt"), "LONGFI~1.TXT/Long File Name.txt");
}

}  // namespace
}  // namespace vaultix::fsd::testing
