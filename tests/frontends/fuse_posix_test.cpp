// The mount as a Linux file system: what the drive has no requests for
// (links, special files, modes, owners, directory times, host names and
// long paths) works through the mount and shows the same on the host, and
// what protection must see still reaches the drive: a rename over an
// existing file is one replacing rename request, never a delete and a
// rename. Each test ends with the stores checked against the live files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/processor.h"
#include "tests/frontends/fuse_mount_fixture.h"
#include "tests/platform/win32/host_drive_fixture.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using testing::FirstDifference;
using testing::Pattern;
using testing::ReadHostFile;
using testing::WriteHostFile;
using win32::testing::RequestRecorder;

// Runs shell scripts and direct system calls inside the mounted drive, then inspects the result
// twice: through the mountpoint and in the host directory behind it. Two tests walk tables of
// cases against one shared mount; the others hold descriptors open, record the requests reaching
// the hook chain, or act as another user. Checks that go through the mount must come before
// Finish(), and the stores are read only after it. A test that records requests prepares its files
// first if their requests would disturb the count.
class FusePosixTest : public testing::FuseMountFixture {
 protected:
  // The host path of a path of the mount ("DOCS/a" is C:\DOCS\a).
  std::string H(const std::string& relative) const { return machine_.Host("C:\\") + "/" + relative; }

  // Uses lstat, so a symbolic link reports itself and not its target. A failure is recorded but
  // does not stop the test: the caller gets a zeroed structure, whose mode 0 matches no file type,
  // so later type checks fail as well.
  static struct stat LStat(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return st;
  }

  // Starts recording every request that enters the hook chain (above the
  // driver's hook, so it sees what the driver is given).
  static void RecordRequests() {
    platform::Ring0Scope ring0;
    RequestRecorder::Install();
  }
};

// Goes through syscall() because plain rename() has no place for flags. The wrapper turns a kernel
// error into -1 with errno set, which is the form the rename table compares. Absolute paths make
// both AT_FDCWD arguments irrelevant.
int Rename2(const std::string& from, const std::string& to, unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// What one operation does through the mount, and what the host and the
// mount must show afterwards.
struct HostDirectCase {
  const char* label;
  const char* script;                                                            // run in the mountpoint
  // The lambdas stored here capture the test body's locals by reference, so they may only be
  // called while that body is running.
  std::function<void(const std::string& host, const std::string& mount)> check;  // the two roots
};

// All cases run on one mount without cleaning up between them, so each script picks names the
// others leave alone. DOCS/SUB is the exception: one case sets its mode and a later one its times,
// and neither looks at what the other changed.
TEST_F(FusePosixTest, LinksSpecialFilesModesAndTimesShowAlikeOnTheHostAndThroughTheMount) {
  // Keeps the permission, set-id and sticky bits and drops the file type, so that a mode compares
  // directly with an octal constant.
  auto mode = [](const std::string& path) { return LStat(path).st_mode & 07777; };
  const HostDirectCase cases[] = {
      {"a symbolic link is kept as it is, never followed", "printf abc > DOCS/target.txt && ln -s target.txt DOCS/link",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           EXPECT_TRUE(S_ISLNK(LStat(root + "/DOCS/link").st_mode)) << root;
           // readlink writes no terminating zero. The zeroed buffer and the size reduced by one
           // keep the text terminated for the string comparison; the returned 10 is the length of
           // "target.txt".
           char text[64] = {};
           EXPECT_EQ(readlink((root + "/DOCS/link").c_str(), text, sizeof text - 1), 10) << root;
           EXPECT_STREQ(text, "target.txt") << root;
         }
         EXPECT_EQ(ReadHostFile(mount + "/DOCS/link"), "abc");  // the kernel follows it for the reader
       }},
      {"a dangling link pointing out of the drive", "ln -s ../../../../etc/passwd OTHER/out",
       [&](const std::string& host, const std::string& mount) {
         char text[64] = {};
         // Reading a link does not resolve it, so the target need not exist. The 22 bytes are four
         // times "../" (12) plus "etc/passwd" (10); a target rewritten to stay inside the drive
         // would change them.
         EXPECT_EQ(readlink((mount + "/OTHER/out").c_str(), text, sizeof text - 1), 22);
         EXPECT_STREQ(text, "../../../../etc/passwd");
         EXPECT_TRUE(S_ISLNK(LStat(host + "/OTHER/out").st_mode));
       }},
      {"a hard link counts two names", "printf 12345 > OTHER/one && ln OTHER/one OTHER/two",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           struct stat one = LStat(root + "/OTHER/one"), two = LStat(root + "/OTHER/two");
           EXPECT_EQ(one.st_nlink, 2u) << root;
           // Compares the two names within one root. The inode numbers of the host and of the
           // mount are not compared with each other.
           EXPECT_EQ(one.st_ino, two.st_ino) << root;
         }
         EXPECT_EQ(ReadHostFile(mount + "/OTHER/two"), "12345");
       }},
      {"a FIFO", "mkfifo -m 0640 OTHER/pipe",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           EXPECT_TRUE(S_ISFIFO(LStat(root + "/OTHER/pipe").st_mode)) << root;
           EXPECT_EQ(mode(root + "/OTHER/pipe"), 0640u) << root;
         }
       }},
      {"chmod 750 of a file and of a directory", "printf x > DOCS/run.txt && chmod 750 DOCS/run.txt DOCS/SUB",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           EXPECT_EQ(mode(root + "/DOCS/run.txt"), 0750u) << root;
           EXPECT_EQ(mode(root + "/DOCS/SUB"), 0750u) << root;
         }
       }},
      {"set-id and sticky bits",
       "mkdir OTHER/shared && chmod 3775 OTHER/shared && printf x > OTHER/s && chmod 4711 OTHER/s",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           EXPECT_EQ(mode(root + "/OTHER/shared"), 03775u) << root;
           // The script writes the file before setting 4711, because Linux can clear set-id bits
           // when a file is written.
           EXPECT_EQ(mode(root + "/OTHER/s"), 04711u) << root;
         }
       }},
      {"a file and a directory made under umask 077", "umask 077 && printf x > DOCS/private.txt && mkdir DOCS/privdir",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           // The umask must be applied exactly once: 0666 without 077 gives 0600 for the file, and
           // 0777 without 077 gives 0700 for the directory.
           EXPECT_EQ(mode(root + "/DOCS/private.txt"), 0600u) << root;
           EXPECT_EQ(mode(root + "/DOCS/privdir"), 0700u) << root;
         }
       }},
      {"a directory made under umask 0 keeps every bit asked for", "umask 0 && mkdir -m 0777 OTHER/open",
       [&](const std::string& host, const std::string&) { EXPECT_EQ(mode(host + "/OTHER/open"), 0777u); }},
      {"making a read-only file writable again",
       "printf x > DOCS/ro.txt && chmod 444 DOCS/ro.txt && chmod 644 DOCS/ro.txt && printf y >> DOCS/ro.txt",
       [&](const std::string& host, const std::string&) {
         EXPECT_EQ(mode(host + "/DOCS/ro.txt"), 0644u);
         EXPECT_EQ(ReadHostFile(host + "/DOCS/ro.txt"), "xy");
       }},
      {"the times of a directory", "touch -m -d @1000000000 DOCS/SUB && touch -a -d @1100000000 DOCS/SUB",
       [&](const std::string& host, const std::string& mount) {
         // The script sets the two times in separate calls, so each call must leave the other time
         // alone: setting the access time may not reset the modification time to now. Only lstat
         // looks at the directory here, as listing it could move its access time.
         for (const std::string& root : {host, mount}) {
           struct stat st = LStat(root + "/DOCS/SUB");
           EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << root;
           EXPECT_EQ(st.st_atim.tv_sec, 1100000000) << root;
         }
       }},
      {"the times of a file, to the nanosecond",
       "printf x > DOCS/dated.txt && touch -d '2001-09-09 01:46:40.123456789Z' DOCS/dated.txt",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           struct stat st = LStat(root + "/DOCS/dated.txt");
           // 01:46:40 UTC on 2001-09-09 is second 1000000000. The fraction is checked separately,
           // since a time passed on in whole seconds would satisfy this line and fail the next.
           EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << root;
           EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << root;
         }
       }},
      {"directory link counts", "mkdir -p DOCS/parent/a DOCS/parent/b DOCS/parent/c",
       [&](const std::string& host, const std::string& mount) {
         EXPECT_EQ(LStat(mount + "/DOCS/parent").st_nlink, LStat(host + "/DOCS/parent").st_nlink);
         // The directory's own name and its "." count 2, and the ".." of a, b and c adds 3. This
         // relies on a host file system that counts subdirectories as links.
         EXPECT_EQ(LStat(mount + "/DOCS/parent").st_nlink, 5u);
       }},
      {"removing a link leaves its target; removing a FIFO",
       "printf keep > DOCS/kept.txt && ln -s kept.txt DOCS/gone && mkfifo OTHER/gone && rm DOCS/gone OTHER/gone",
       [&](const std::string& host, const std::string& mount) {
         for (const std::string& root : {host, mount}) {
           // Calls lstat directly because the LStat helper would record a failure for a missing
           // entry, and missing is the wanted outcome here.
           struct stat st;
           EXPECT_NE(lstat((root + "/DOCS/gone").c_str(), &st), 0) << root;
           EXPECT_NE(lstat((root + "/OTHER/gone").c_str(), &st), 0) << root;
         }
         EXPECT_EQ(ReadHostFile(host + "/DOCS/kept.txt"), "keep");
       }},
      {"a listing names every kind of entry with its type",
       "mkdir OTHER/kinds && printf x > OTHER/kinds/f && ln -s f OTHER/kinds/l && mkfifo OTHER/kinds/p && mkdir "
       "OTHER/kinds/d && "
       "test \"$(find OTHER/kinds -mindepth 1 -printf '%y %f\\n' | sort | tr '\\n' ' ')\" = 'd d f f l l p p '",
       [&](const std::string&, const std::string&) {}},
  };
  const std::string host = machine_.Host("C:\\");
  for (const HostDirectCase& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectRuns(c.script);
    // The listing case has an empty check because its script does the comparing: find prints type
    // letter and name, sort fixes the order, and the joined lines must read "d d f f l l p p ".
    c.check(host, mountpoint_);
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, AProgramBindsAUnixSocketInTheMount) {
  const std::string path = M("OTHER/sock");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, so the copy of size() + 1 bytes
  // below stays inside sun_path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(listener, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // Closing the socket does not remove its name, so the entry is still there for the type checks
  // and has to be unlinked explicitly.
  close(listener);
  EXPECT_TRUE(S_ISSOCK(LStat(H("OTHER/sock")).st_mode));
  EXPECT_TRUE(S_ISSOCK(LStat(path).st_mode));
  EXPECT_EQ(unlink(path.c_str()), 0) << std::strerror(errno);
  // symlink_status looks at the entry itself without following it, so a leftover of whatever type
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(H("OTHER/sock"))));
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, MknodOfARegularFileIsACreatingOpenOfTheDrive) {
  RecordRequests();
  ASSERT_EQ(mknod(M("DOCS/made.txt").c_str(), S_IFREG | 0640, 0), 0) << std::strerror(errno);
  EXPECT_EQ(LStat(H("DOCS/made.txt")).st_mode & 07777, 0640u);
  bool created = false;
  // Path, action and result must all match in one and the same request; other opens in the record
  // are passed over. Recorded paths carry no drive letter.
  for (const auto& r : RequestRecorder::Of(ifs::IFSFN_OPEN)) {
    created = created || (r.path == "\\DOCS\\made.txt" && r.options == ifs::ACTION_CREATENEW && r.result == 0);
  }
  EXPECT_TRUE(created) << "no creating open of the file reached the hook chain";
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, OwnersPassThroughToTheHost) {
  ExpectRuns(
      "printf x > OTHER/owned && ln -s owned OTHER/owned-link && chown 1234:2345 OTHER/owned && "
      "chown -h 3456:4567 OTHER/owned-link");
  for (const std::string& root : {H(""), M("")}) {
    // The script's chown -h acts on the link itself. Had the link been followed, the file would
    // show 3456:4567 in place of 1234:2345, so both entries are checked.
    struct stat file = LStat(root + "/OTHER/owned"), link = LStat(root + "/OTHER/owned-link");
    EXPECT_EQ(file.st_uid, 1234u) << root;
    EXPECT_EQ(file.st_gid, 2345u) << root;
    EXPECT_EQ(link.st_uid, 3456u) << root;
    EXPECT_EQ(link.st_gid, 4567u) << root;
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, AFileCreatedWithModeZeroStaysWritableThroughItsOpen) {
  // The mode given to a creating open governs later opens, not the descriptor it returns. O_EXCL
  // makes sure that this call is the one that creates the file.
  int fd = open(M("DOCS/zero.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(write(fd, "written", 7), 7);
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(LStat(H("DOCS/zero.txt")).st_mode & 07777, 0u);
  EXPECT_EQ(ReadHostFile(H("DOCS/zero.txt")), "written");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, AnUnlinkedOpenFileAnswersItsOwnStatusAndIsDeletedAtOnce) {
  const std::string bytes = Pattern(1234, 7);
  ASSERT_TRUE(fs::create_directory(M("DOCS/held")));
  int fd = open(M("DOCS/held/file.doc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(unlink(M("DOCS/held/file.doc").c_str()), 0) << std::strerror(errno);
  // Gone from the host and from the listing at the unlink, and the
  // directory can go on being renamed and emptied.
  EXPECT_FALSE(fs::exists(H("DOCS/held/file.doc")));
  // An emptied listing rules out a placeholder name kept for the open file, which is how libfuse's
  // high-level interface hides such files by default.
  EXPECT_TRUE(fs::is_empty(M("DOCS/held")));
  // After this rename not even the parent directory has its old name, so the status calls below
  // can only be answered from the open file and not by looking up its former path.
  ASSERT_EQ(rename(M("DOCS/held").c_str(), M("DOCS/moved").c_str()), 0) << std::strerror(errno);

  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 1234);
  // No name is left, so the link count is 0 while the descriptor still works.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(fchmod(fd, 0600), 0) << std::strerror(errno);
  ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first entry is the access time and the second the modification time, hence 1200000000 is
  // expected below.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
  EXPECT_EQ(futimens(fd, times), 0) << std::strerror(errno);
  ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(write(fd, "more", 4), 4);
  ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
  // The descriptor's position stood at 1234 after the first write, so four more bytes make 1238.
  // The 2000-byte buffer below is larger than that, so pread must stop at the end of the file.
  EXPECT_EQ(st.st_size, 1238);
  char back[2000];
  EXPECT_EQ(pread(fd, back, sizeof back, 0), 1238);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(rmdir(M("DOCS/moved").c_str()), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(Finish());

  testing::StoreContents store = testing::ReadStore(testing::DirectoryStore());
  // The deleted copy lies under the name the file had at the unlink, not under DOCS\moved, and
  // holds the 1234 bytes of that moment without the later "more".
  EXPECT_EQ(FirstDifference(LatestDeleted(store, "C:\\DOCS\\held\\file.doc", "directory store"), bytes), "");
}

TEST_F(FusePosixTest, RenameOverAnExistingFileIsOneReplacingRenameRequest) {
  const std::string incoming = Pattern(9000, 1), old = Pattern(5000, 2);
  WriteHostFile(S("incoming"), incoming);
  WriteHostFile(S("old"), old);
  ExpectRuns("cp '" + S("incoming") + "' DOCS/incoming.doc && cp '" + S("old") + "' DOCS/target.doc");
  // Recording starts after both cp commands, so the record holds the move and not the preparation.
  RecordRequests();
  ExpectRuns("mv DOCS/incoming.doc DOCS/target.doc");
  // The mount's requests (the engine's own, on its store under C:\VAULT,
  // pass the hook chain too).
  auto mounts = [](uint32_t function) {
    std::vector<win32::testing::SeenRequest> out;
    for (const auto& r : RequestRecorder::Of(function)) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (r.path.rfind("\\DOCS\\", 0) == 0) out.push_back(r);
    }
    return out;
  };
  std::vector<win32::testing::SeenRequest> renames = mounts(ifs::IFSFN_RENAME);
  // Must be an ASSERT, because the lines below index renames[0].
  ASSERT_EQ(renames.size(), 1u) << "one rename request";
  EXPECT_EQ(renames[0].path, "\\DOCS\\incoming.doc");
  EXPECT_EQ(renames[0].aux, "\\DOCS\\target.doc");
  EXPECT_NE(renames[0].flags & ifs::RENAME_REPLACE_EXISTING, 0u) << "the request replaces the destination";
  EXPECT_EQ(mounts(ifs::IFSFN_DELETE).size(), 0u) << "no delete of the destination first";
  EXPECT_EQ(FirstDifference(ReadHostFile(H("DOCS/target.doc")), incoming), "");
  EXPECT_FALSE(fs::exists(H("DOCS/incoming.doc")));
  ASSERT_NO_FATAL_FAILURE(Finish());

  for (const testing::StoreKind* kind : testing::BothStores()) {
    testing::StoreContents store = testing::ReadStore(*kind);
    EXPECT_EQ(FirstDifference(LatestDeleted(store, "C:\\DOCS\\target.doc", kind->label), old), "") << kind->label;
  }
}

// One rename through the mount and what it must answer.
struct RenameCase {
  const char* label;
  const char* setup;  // run in the mountpoint first
  const char* from;
  const char* to;
  unsigned flags;
  int error;               // 0: succeeds
  const char* afterwards;  // a shell test that must hold afterwards
};

// The digits in the file names keep the cases apart, since all of them share one mount.
TEST_F(FusePosixTest, RenamesAnswerAsLinuxRenames) {
  const RenameCase cases[] = {
      {"no replacing when asked not to", "printf a > OTHER/a1 && printf b > OTHER/b1", "OTHER/a1", "OTHER/b1",
       RENAME_NOREPLACE, EEXIST, "test \"$(cat OTHER/b1)\" = b && test -f OTHER/a1"},
      {"no exchange", "printf a > OTHER/a2 && printf b > OTHER/b2", "OTHER/a2", "OTHER/b2", RENAME_EXCHANGE, EINVAL,
       "test \"$(cat OTHER/b2)\" = b && test \"$(cat OTHER/a2)\" = a"},
      {"a file over a directory", "printf a > OTHER/a3 && mkdir OTHER/d3", "OTHER/a3", "OTHER/d3", 0, EISDIR,
       "test -d OTHER/d3 && test -f OTHER/a3"},
      {"a directory over a file", "mkdir OTHER/d4 && printf b > OTHER/b4", "OTHER/d4", "OTHER/b4", 0, ENOTDIR,
       "test -d OTHER/d4 && test -f OTHER/b4"},
      {"a directory over an empty one", "mkdir -p OTHER/d5/in OTHER/e5", "OTHER/d5", "OTHER/e5", 0, 0,
       "test -d OTHER/e5/in && ! test -e OTHER/d5"},
      {"a directory over a full one", "mkdir -p OTHER/d6 OTHER/f6/in", "OTHER/d6", "OTHER/f6", 0, ENOTEMPTY,
       "test -d OTHER/d6 && test -d OTHER/f6/in"},
      {"a symbolic link, to a new name", "ln -s nowhere OTHER/l7", "OTHER/l7", "DOCS/l7", 0, 0,
       "test \"$(readlink DOCS/l7)\" = nowhere && ! test -L OTHER/l7"},
      {"a symbolic link over a link", "ln -s one OTHER/l8 && ln -s two OTHER/m8", "OTHER/l8", "OTHER/m8", 0, 0,
       "test \"$(readlink OTHER/m8)\" = one && ! test -L OTHER/l8"},
      {"a FIFO over a file", "mkfifo OTHER/p9 && printf b > OTHER/b9", "OTHER/p9", "OTHER/b9", 0, 0,
       "test -p OTHER/b9 && ! test -e OTHER/p9"},
      {"a file over a symbolic link", "printf a > OTHER/a10 && ln -s a10 OTHER/l10", "OTHER/a10", "OTHER/l10", 0, 0,
       "test -f OTHER/l10 && ! test -L OTHER/l10 && test \"$(cat OTHER/l10)\" = a && ! test -e OTHER/a10"},
      {"one of two hard links over the other", "printf a > OTHER/h11 && ln OTHER/h11 OTHER/k11", "OTHER/h11",
       "OTHER/k11", 0, 0, "test \"$(cat OTHER/h11)\" = a && test \"$(cat OTHER/k11)\" = a"},
      {"a file to another case of its own name", "printf a > OTHER/case12", "OTHER/case12", "OTHER/CASE12", 0, 0,
       "test \"$(cat OTHER/CASE12)\" = a && ! test -e OTHER/case12"},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectRuns(c.setup);
    errno = 0;
    int r = Rename2(M(c.from), M(c.to), c.flags);
    if (c.error == 0) {
      // Success need not remove the old name: with two hard links to one file, rename returns 0
      // and leaves both, which that case's shell test demands.
      EXPECT_EQ(r, 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    // Runs after refused renames too, where it shows that source and destination were left as they
    // were.
    ExpectRuns(c.afterwards);
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, LongNamesAndLongPathsAreUsable) {
  const std::string longest(255, 'n');
  // The listing must equal this one name, so the step needs OTHER to be empty and has to come
  // first.
  ExpectRuns("printf 255 > OTHER/" + longest + " && test \"$(ls OTHER)\" = " + longest);
  EXPECT_EQ(ReadHostFile(H("OTHER/" + longest)), "255");
  errno = 0;
  EXPECT_EQ(open(M("OTHER/" + longest + "x").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // A path of about 4000 bytes below the mountpoint, in directories of 200
  // characters each, outside the protected tree and inside it (where the
  // engine's rules are asked about it).
  for (const std::string top : {"OTHER", "DOCS"}) {
    SCOPED_TRACE(top);
    // Each round adds 201 bytes, a slash and a 200-character name. From "OTHER" (5), 19 rounds
    // reach 3824 and end the loop; "/deep.bin" makes it 3833. The fill letter depends on the
    // length so far, so neighbouring levels differ.
    std::string path = top;
    while (path.size() < 3800) path += "/" + std::string(199, static_cast<char>('a' + path.size() % 26)) + "d";
    path += "/deep.bin";
    // PATH_MAX counts the terminating zero, hence the strict comparison.
    ASSERT_LT((mountpoint_ + "/" + path).size(), static_cast<size_t>(PATH_MAX));
    ASSERT_TRUE(fs::create_directories(fs::path(M(path)).parent_path())) << "mkdir through the mount";
    const std::string bytes = Pattern(70000, 3);
    WriteHostFile(M(path), bytes);
    EXPECT_EQ(FirstDifference(ReadHostFile(H(path)), bytes), "");
    EXPECT_EQ(FirstDifference(ReadHostFile(M(path)), bytes), "");
    ExpectRuns("mv '" + path + "' '" + path + ".moved' && rm '" + path + ".moved'");
    EXPECT_FALSE(fs::exists(H(path)));
    // The search starts behind the slash that follows the top directory, so it finds the second
    // slash. What is removed is the first long directory with everything below it; the top
    // directory stays.
    ExpectRuns("rm -r '" + path.substr(0, path.find('/', top.size() + 1)) + "'");
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FusePosixTest, StatusIsTheHostsIncludingSizesBeyondFourGiBAndTheNameLimit) {
  {
    int host = open(H("OTHER/five.bin").c_str(), O_WRONLY | O_CREAT, 0604);
    ASSERT_GE(host, 0);
    // Made on the host because the mount refuses to grow a file this far. The size is 5368709120;
    // cut to 32 bits it would show as 1073741824. The ll suffix keeps the shift from overflowing
    // an int.
    ASSERT_EQ(ftruncate(host, 5ll << 30), 0);
    close(host);
  }
  struct stat hostStatus = LStat(H("OTHER/five.bin")), mountStatus = LStat(M("OTHER/five.bin"));
  EXPECT_EQ(mountStatus.st_size, 5ll << 30);
  EXPECT_EQ(mountStatus.st_mode, hostStatus.st_mode);
  EXPECT_EQ(mountStatus.st_blocks, hostStatus.st_blocks);
  EXPECT_EQ(mountStatus.st_mtim.tv_sec, hostStatus.st_mtim.tv_sec);
  EXPECT_EQ(mountStatus.st_mtim.tv_nsec, hostStatus.st_mtim.tv_nsec);
  EXPECT_EQ(mountStatus.st_uid, hostStatus.st_uid);
  ExpectRuns("rm OTHER/five.bin");
  struct statvfs sv {};
  ASSERT_EQ(statvfs(mountpoint_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_GT(sv.f_blocks, 0u);
  ASSERT_NO_FATAL_FAILURE(Finish());
}

// The mount for every user, served by a daemon running as root.
class FuseAllowOtherTest : public FusePosixTest {
 protected:
  bool AllowOther() const override { return true; }
  // Both skips return before the base SetUp, so nothing has been mounted then. GoogleTest still
  // calls TearDown after a skipped SetUp, so the inherited one has to cope with that.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not root: entries are not given to their callers";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv to act as another user";
    FusePosixTest::SetUp();
  }
  // Runs `script` in the mountpoint as user and group 1234.
  int RunAsOther(const std::string& script) {
    // The script is wrapped in single quotes and so must not contain any itself. Clearing the
    // supplementary groups keeps the caller's group rights from leaking into the check.
    return Run("setpriv --reuid=1234 --regid=1234 --clear-groups sh -c '" + script + "'");
  }
};

TEST_F(FuseAllowOtherTest, OtherUsersGetTheirOwnNewEntriesAndTheKernelChecksModes) {
  std::string options;
  {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      // The spaces on both sides match the mountpoint as a whole field, so a longer path that
      // starts with it is not taken. The whole line is kept, and the last match wins.
      if (line.find(" " + mountpoint_ + " ") != std::string::npos) options = line;
    }
  }
  EXPECT_NE(options.find("allow_other"), std::string::npos) << options;
  EXPECT_NE(options.find("default_permissions"), std::string::npos) << options;

  ExpectRuns(
      "mkdir OTHER/open && chmod 1777 OTHER/open && printf root > OTHER/open/rootfile && chmod 644 "
      "OTHER/open/rootfile");
  EXPECT_EQ(RunAsOther("umask 027 && cd OTHER/open && printf x > f && mkdir d && ln -s f l && mkfifo p"), 0);
  for (const char* name : {"f", "d", "l", "p"}) {
    struct stat st = LStat(H(std::string("OTHER/open/") + name));
    // The daemon runs as root, so an entry it did not hand over to the caller would show owner 0
    // here.
    EXPECT_EQ(st.st_uid, 1234u) << name;
    EXPECT_EQ(st.st_gid, 1234u) << name;
  }
  // Umask 027 turns 0666 into 0640 for the file and 0777 into 0750 for the directory.
  EXPECT_EQ(LStat(H("OTHER/open/f")).st_mode & 07777, 0640u);
  EXPECT_EQ(LStat(H("OTHER/open/d")).st_mode & 07777, 0750u);
  // The kernel refuses what the modes shown refuse.
  EXPECT_NE(RunAsOther("printf more >> OTHER/open/rootfile"), 0);
  EXPECT_EQ(ReadHostFile(H("OTHER/open/rootfile")), "root");
  ExpectRuns("rm -r OTHER/open");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

}  // namespace
}  // namespace vaultix
