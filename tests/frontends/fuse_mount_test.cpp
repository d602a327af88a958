// The FUSE mount end to end: drive C: of a machine running the driver with
// a directory store and a volume store attached (C:\DOCS\ protected) is
// mounted at a temporary Linux directory, and real programs work in it:
// cp, mv, rm, shell redirections, truncate, dd, an editor's save through a
// temporary file, sqlite3, tar. After the mount is stopped and the stores
// detached (which flushes all work), every store copy equals its live host
// file byte for byte, deleted and overwritten files are in the deleted
// areas, no engine record is left (every open got its final close), and no
// ring-0 handle stayed open. Each scenario runs with no work delay and with
// one. Where /dev/fuse is missing or mounting is not permitted, the tests
// are skipped and say why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "frontends/fuse/fuse_mount.h"
#include "tests/frontends/fuse_mount_fixture.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using testing::BothStores;
using testing::DeletedCopies;
using testing::DirectoryStore;
using testing::FirstDifference;
using testing::Pattern;
using testing::ReadHostFile;
using testing::ReadStore;
using testing::StoreContents;
using testing::VolumeStore;
using testing::WriteHostFile;

// The DOS path of a file of the extracted tree ("sub/e.doc").
std::string TreePath(const std::string& relative) {
  std::string path = "C:\\DOCS\\tree\\" + relative;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The fixture with one work delay per instance.
class FuseMountTest : public testing::FuseMountFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  uint32_t WorkDelay() const override { return GetParam(); }
};

TEST_P(FuseMountTest, CopiesAndRedirectionsLeaveIdenticalStoreCopies) {
  const std::string first = Pattern(100000, 1), second = Pattern(30000, 2);
  WriteHostFile(S("first.bin"), first);
  WriteHostFile(S("second.bin"), second);

  ExpectRuns("cp '" + S("first.bin") + "' DOCS/A.DOC");   // both stores
  ExpectRuns("cp DOCS/A.DOC DOCS/SUB/copy.txt");          // read through the mount, directory store
  ExpectRuns("cp '" + S("second.bin") + "' DOCS/A.DOC");  // over the file: an open that truncates
  ExpectRuns("cp '" + S("first.bin") + "' DOCS/C.XLS");   // volume store only
  ExpectRuns("printf 'first line\\n' > DOCS/note.txt");
  ExpectRuns("seq 1 5000 >> DOCS/note.txt");        // appends
  ExpectRuns("printf 'again\\n' > DOCS/note.txt");  // > empties it first
  ExpectRuns("seq 1 100 >> DOCS/note.txt");
  ExpectRuns("cp '" + S("first.bin") + "' DOCS/TMP/skipped.doc");  // excluded directory
  ExpectRuns("cp '" + S("first.bin") + "' DOCS/plain.bak");        // no protected type
  ExpectRuns("cp '" + S("first.bin") + "' OTHER/outside.doc");     // outside the protected tree

  std::string expectedNote = "again\n";
  for (int i = 1; i <= 100; ++i) expectedNote += std::to_string(i) + "\n";
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\A.DOC"), second), "");
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\SUB\\copy.txt"), first), "");
  EXPECT_EQ(Live("C:\\DOCS\\note.txt"), expectedNote);
  std::string listing;
  EXPECT_EQ(Run("ls DOCS > '" + S("listing") + "'"), 0);
  listing = ReadHostFile(S("listing"));
  for (const char* name : {"A.DOC", "C.XLS", "note.txt", "plain.bak", "SUB", "TMP"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " missing from the listing:\n" << listing;
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

// A second mount onto the live mountpoint is refused before it is made,
// and the first one goes on serving the drive.
TEST_P(FuseMountTest, ASecondMountOntoTheMountpointIsRefusedAndTheFirstStillServes) {
  std::string error;
  std::unique_ptr<frontends::FuseMount> second =
      frontends::FuseMount::Start(frontends::FuseMountOptions{.drive = 3, .mountpoint = mountpoint_}, &error);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("is already a mount point (fuse.vaultix of vaultix)"), std::string::npos) << error;
  const std::string content = Pattern(20000, 11);
  WriteHostFile(S("after.bin"), content);
  ExpectRuns("cp '" + S("after.bin") + "' DOCS/after.doc");
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\after.doc"), content), "");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_P(FuseMountTest, TruncateAndDdWithSeekLeaveIdenticalStoreCopies) {
  const std::string base = Pattern(50000, 3), patch = Pattern(3000, 4);
  WriteHostFile(S("base.bin"), base);
  WriteHostFile(S("patch.bin"), patch);
  ExpectRuns("cp '" + S("base.bin") + "' DOCS/data.doc && cp '" + S("base.bin") + "' DOCS/data.txt");

  // Shortened, lengthened with a hole, patched in place and past the end.
  ExpectRuns("truncate -s 20000 DOCS/data.doc");
  ExpectRuns("truncate -s 70000 DOCS/data.doc");
  ExpectRuns("dd if='" + S("patch.bin") + "' of=DOCS/data.doc bs=1000 seek=5 conv=notrunc status=none");
  ExpectRuns("dd if='" + S("patch.bin") + "' of=DOCS/data.doc bs=1000 seek=90 conv=notrunc status=none");
  // dd without notrunc cuts the file at the end of what it wrote.
  ExpectRuns("dd if='" + S("patch.bin") + "' of=DOCS/data.txt bs=1000 seek=2 status=none");
  ExpectRuns("truncate -s 0 DOCS/C.XLS");

  std::string expected = base.substr(0, 20000) + std::string(50000, '\0');
  expected.replace(5000, patch.size(), patch);
  expected.resize(90000, '\0');
  expected += patch;
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\data.doc"), expected), "");
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\data.txt"), base.substr(0, 2000) + patch), "");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_P(FuseMountTest, MovesAndRemovalsKeepDeletedCopiesInTheDeletedArea) {
  const std::string one = Pattern(20000, 5), two = Pattern(7000, 6), three = Pattern(9000, 7), four = Pattern(100, 8);
  WriteHostFile(S("one"), one);
  WriteHostFile(S("two"), two);
  WriteHostFile(S("three"), three);
  WriteHostFile(S("four"), four);
  ExpectRuns("cp '" + S("one") + "' DOCS/old.doc");
  ExpectRuns("cp '" + S("two") + "' DOCS/gone.txt");
  ExpectRuns("cp '" + S("three") + "' DOCS/target.doc");
  ExpectRuns("cp '" + S("one") + "' DOCS/incoming.doc");
  ExpectRuns("cp '" + S("four") + "' DOCS/readonly.txt && chmod a-w DOCS/readonly.txt");
  ExpectRuns("cp '" + S("two") + "' OTHER/arrives.doc");

  ExpectRuns("mv DOCS/old.doc DOCS/SUB/new.doc");       // the store copies move along
  ExpectRuns("rm DOCS/gone.txt");                       // a deleted copy
  ExpectRuns("mv DOCS/incoming.doc DOCS/target.doc");   // over an existing file
  ExpectRuns("mv OTHER/arrives.doc DOCS/arrived.doc");  // into protection
  ExpectRuns("test \"$(stat -c %a DOCS/readonly.txt)\" = 444");
  ExpectRuns("rm -f DOCS/readonly.txt");  // read-only: removable as on Linux
  ExpectRuns("cp '" + S("four") + "' DOCS/leaving.doc && mv DOCS/leaving.doc DOCS/left.bak");  // out of protection

  EXPECT_FALSE(fs::exists(machine_.Host("C:\\DOCS\\old.doc")));
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\target.doc"), one), "");
  ASSERT_NO_FATAL_FAILURE(Finish());

  StoreContents dir = ReadStore(DirectoryStore());
  StoreContents vol = ReadStore(VolumeStore());
  EXPECT_EQ(FirstDifference(LatestDeleted(dir, "C:\\DOCS\\gone.txt", "directory store"), two), "");
  EXPECT_EQ(FirstDifference(LatestDeleted(dir, "C:\\DOCS\\readonly.txt", "directory store"), four), "");
  for (const auto& [label, store] : {std::pair{"directory store", &dir}, std::pair{"volume store", &vol}}) {
    EXPECT_EQ(FirstDifference(LatestDeleted(*store, "C:\\DOCS\\target.doc", label), three), "") << label;
    EXPECT_EQ(FirstDifference(LatestDeleted(*store, "C:\\DOCS\\leaving.doc", label), four), "") << label;
  }
}

TEST_P(FuseMountTest, EditorSaveThroughATemporaryFileKeepsTheOldVersionDeleted) {
  const std::string v1 = Pattern(12000, 9), v2 = Pattern(15000, 10), v3 = Pattern(4000, 11);
  WriteHostFile(S("v1"), v1);
  WriteHostFile(S("v2"), v2);
  WriteHostFile(S("v3"), v3);
  ExpectRuns("cp '" + S("v1") + "' DOCS/letter.doc");
  // Each save writes the whole text to a temporary file in the same
  // directory, flushes it and renames it over the original.
  for (const char* version : {"v2", "v3"}) {
    ExpectRuns("cat '" + S(version) +
               "' > DOCS/.letter.doc.swx && sync DOCS/.letter.doc.swx && "
               "mv -f DOCS/.letter.doc.swx DOCS/letter.doc");
  }
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\letter.doc"), v3), "");
  EXPECT_FALSE(fs::exists(machine_.Host("C:\\DOCS\\.letter.doc.swx")));
  ASSERT_NO_FATAL_FAILURE(Finish());

  for (const testing::StoreKind* kind : BothStores()) {
    StoreContents store = ReadStore(*kind);
    auto copies = DeletedCopies(store, "C:\\DOCS\\letter.doc");
    ASSERT_EQ(copies.size(), 2u) << kind->label << ": one deleted copy per save";
    EXPECT_EQ(FirstDifference(copies[0]->content, v2), "") << kind->label << ": the latest deleted copy";
    EXPECT_EQ(FirstDifference(copies[1]->content, v1), "") << kind->label << ": the older deleted copy";
  }
}

TEST_P(FuseMountTest, Sqlite3DatabaseHasAnIdenticalStoreCopy) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 is not installed";
  // The database's name has a type that both stores protect; its journal's does not.
  ExpectRuns("sqlite3 DOCS/books.doc 'create table book(id integer primary key, title text, body blob);'");
  ExpectRuns(
      "sqlite3 DOCS/books.doc \"begin; with recursive n(i) as (select 1 union all select i + 1 from n "
      "where i < 3000) insert into book(title, body) select 'title ' || i, randomblob(200 + i % 700) from n; "
      "commit;\"");
  ExpectRuns(
      "sqlite3 DOCS/books.doc \"update book set title = upper(title) where id % 3 = 0; "
      "delete from book where id % 7 = 0; create index by_title on book(title);\"");
  ExpectRuns("sqlite3 DOCS/books.doc 'vacuum;'");
  std::string errors;
  EXPECT_EQ(
      Run("test \"$(sqlite3 DOCS/books.doc 'pragma integrity_check; select count(*) from book;' | tr '\\n' ' ')\" "
          "= 'ok 2572 '",
          &errors),
      0)
      << errors;
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_P(FuseMountTest, TarExtractsATreeAndRemovingItFillsTheDeletedArea) {
  // A tree with protected and unprotected files, a read-only one and an
  // empty directory, archived on the host.
  const std::string tree = S("tree");
  uint32_t seed = 20;
  const char* files[] = {"a.doc",           "b.txt", "c.xls", "d.bin", "sub/e.doc", "sub/f.txt", "sub/deeper/g.doc",
                         "sub/deeper/h.txt"};
  for (const char* name : files) {
    WriteHostFile(tree + "/" + name, Pattern(1000 * seed, seed));
    ++seed;
  }
  fs::create_directories(tree + "/empty");
  fs::permissions(tree + "/sub/f.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(std::system(("tar cf '" + S("tree.tar") + "' -C '" + tree + "' .").c_str()), 0);

  ExpectRuns("mkdir DOCS/tree && tar xf '" + S("tree.tar") + "' -C DOCS/tree");
  ExpectRuns("diff -r '" + tree + "' DOCS/tree");  // every byte and name reads back through the mount
  ExpectRuns("test \"$(stat -c %a DOCS/tree/sub/f.txt)\" = 444");
  ExpectRuns("df -P . > /dev/null");
  for (const char* name : files) {
    EXPECT_EQ(FirstDifference(Live(TreePath(name)), ReadHostFile(tree + "/" + name)), "") << name;
  }
  ExpectRuns("rm -rf DOCS/tree/sub");
  EXPECT_FALSE(fs::exists(machine_.Host("C:\\DOCS\\tree\\sub")));
  ASSERT_NO_FATAL_FAILURE(Finish());

  StoreContents dir = ReadStore(DirectoryStore());
  for (const char* name : {"sub/e.doc", "sub/f.txt", "sub/deeper/g.doc", "sub/deeper/h.txt"}) {
    const std::string dosPath = TreePath(name);
    EXPECT_EQ(FirstDifference(LatestDeleted(dir, dosPath, "directory store"), ReadHostFile(tree + "/" + name)), "")
        << dosPath;
  }
}

TEST_P(FuseMountTest, ParallelWritersOnTheirOwnThreadsAreAllCaptured) {
  // Each program is served by whichever FUSE worker thread takes its
  // request; each worker must be a thread of its own to the driver, or
  // requests would pass by the hook as the driver's own.
  std::string script;
  for (int i = 0; i < 8; ++i) {
    std::string name = "DOCS/par" + std::to_string(i) + ".doc";
    script += "( for j in $(seq 1 40); do seq $j $((j * 50)) >> " + name + "; dd if=/dev/urandom of=" + name +
              " bs=512 count=1 seek=$j conv=notrunc status=none; done ) & ";
  }
  script += "wait";
  ExpectRuns(script);
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_P(FuseMountTest, FilesStillOpenWhenTheMountStopsGetTheirFinalClose) {
  int fd = open(M("DOCS/held.doc").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string bytes = Pattern(5000, 30);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Finish stops the mount with the file open; the engine records of the
  // open must be gone afterwards.
  ASSERT_NO_FATAL_FAILURE(Finish());
  close(fd);  // the connection is gone; the close has nothing left to do
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\held.doc"), bytes), "");
}

TEST_P(FuseMountTest, GrowthPastTwoGiBMinusOneIsRefusedWithEfbig) {
  // Needs a host file system with sparse files, so that a 2 GiB size
  // costs no disk space.
  {
    const std::string probe = S("sparse-probe");
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x7FFFFFFF), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    unlink(probe.c_str());
    if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "the host file system has no sparse files";
  }
  constexpr off_t kLimit = 0x7FFFFFFF;
  const std::string small = Pattern(1000, 40);
  WriteHostFile(S("small"), small);
  ExpectRuns("cp '" + S("small") + "' DOCS/big.txt");

  // Through a protected file: refused before the drive sees it.
  int fd = open(M("DOCS/big.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, kLimit), -1);
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_EQ(ftruncate(fd, kLimit + 1), -1);
  EXPECT_EQ(errno, EFBIG);
  close(fd);
  std::string errors;
  EXPECT_NE(Run("truncate -s 2147483648 DOCS/big.txt", &errors), 0);
  EXPECT_NE(errors.find("File too large"), std::string::npos) << errors;
  EXPECT_NE(Run("dd if=/dev/zero of=DOCS/big.txt bs=1 count=1 seek=2147483647 conv=notrunc status=none"), 0);
  EXPECT_EQ(FirstDifference(Live("C:\\DOCS\\big.txt"), small), "");

  // Up to the limit a file may grow (an unprotected one, so that no store
  // copy of 2 GiB is made); one byte more is refused.
  ExpectRuns("truncate -s 2147483647 OTHER/sparse.bin");
  ExpectRuns("printf 'z' | dd of=OTHER/sparse.bin bs=1 seek=2147483646 conv=notrunc status=none");
  struct stat st;
  ASSERT_EQ(stat(machine_.Host("C:\\OTHER\\sparse.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLimit);
  EXPECT_NE(Run("printf 'z' >> OTHER/sparse.bin"), 0);
  EXPECT_NE(Run("truncate -s +1 OTHER/sparse.bin"), 0);
  ASSERT_EQ(stat(machine_.Host("C:\\OTHER\\sparse.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLimit);
  // Reading near the end works: the drive addresses 32-bit positions.
  ExpectRuns("test \"$(dd if=OTHER/sparse.bin bs=1 skip=2147483646 count=1 status=none)\" = z");
  ExpectRuns("rm OTHER/sparse.bin");

  // A host file already beyond the limit reads, but is not opened for
  // writing.
  const std::string huge = machine_.Host("C:\\OTHER\\huge.bin");
  {
    int host = open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(host, 0);
    ASSERT_EQ(pwrite(host, "q", 1, 0x80000000), 1);
    close(host);
  }
  ExpectRuns("test \"$(stat -c %s OTHER/huge.bin)\" = 2147483649");
  ExpectRuns("test \"$(dd if=OTHER/huge.bin bs=1 skip=2147483648 count=1 status=none)\" = q");
  errno = 0;
  EXPECT_EQ(open(M("OTHER/huge.bin").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EFBIG);
  ExpectRuns("rm OTHER/huge.bin");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, FuseMountTest, ::testing::Values(0u, 100u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0 ? std::string("NoDelay")
                                                  : "Delay" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace vaultix
