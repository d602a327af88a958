// Opens, handles and file I/O of the host FSD, checked against the host.
#include "platform/fsd/host_fsd.h"

#include <iconv.h>
#include <sys/statvfs.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/processor.h"
#include "tests/platform/fsd/fsd_fixture.h"
#include "tests/support/concurrent_threads.h"

namespace vaultix::fsd::testing {
namespace {

// Sends requests to the host FSD and compares the answers with what the host shows for the same
// files. Most tests use a fixture whose vol_ is a volume over the host directory root_: they
// prepare files there, open them by a backslash path, pass the handle to reads, writes, seeks or
// time calls, and finish with a final close. Handles, sharing state and host files outlive a
// single request, so the order of steps inside a test matters. The mount test goes through the IFS
// manager by drive number instead, and the last two tests watch how requests give up and share the
// processor.
constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;
constexpr uint32_t kRead = ACCESS_READONLY | SHARE_DENYNONE;

using HostFsdOpen = FsdTest;

TEST_F(HostFsdOpen, ActionTableForExistingAndMissingFiles) {
  struct Case {
    bool exists;
    uint32_t action;
    uint32_t result;
    // Compared only in rows whose result is 0; the 0 in a failing row is filler.
    uint32_t taken;  // ACTION_* when it succeeds
    bool existsAfter;
    // Serves twice: as the size the open reports and as the host's st_size. An existing file holds
    // "old", so 3 means it was kept and 0 means it was replaced or newly created.
    uint32_t sizeAfter;  // host size when it exists afterwards
  } cases[] = {
      {true, ACTION_OPENEXISTING, 0, ACTION_OPENED, true, 3},
      {true, ACTION_REPLACEEXISTING, 0, ACTION_REPLACED, true, 0},
      {true, ACTION_CREATENEW, ERROR_FILE_EXISTS, 0, true, 3},
      {true, ACTION_OPENALWAYS, 0, ACTION_OPENED, true, 3},
      {true, ACTION_CREATEALWAYS, 0, ACTION_REPLACED, true, 0},
      {false, ACTION_OPENEXISTING, ERROR_FILE_NOT_FOUND, 0, false, 0},
      {false, ACTION_REPLACEEXISTING, ERROR_FILE_NOT_FOUND, 0, false, 0},
      {false, ACTION_CREATENEW, 0, ACTION_CREATED, true, 0},
      {false, ACTION_OPENALWAYS, 0, ACTION_CREATED, true, 0},
      {false, ACTION_CREATEALWAYS, 0, ACTION_CREATED, true, 0},
  };
  // Gives each row a host file of its own, case0.dat to case9.dat, so a file left by one row
  // cannot turn a "missing" row into an "exists" row.
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "case" + std::to_string(i++) + ".dat";
    if (c.exists) HostWrite(name, "old");
    // 0xFFFF matches no expected size, so an open that succeeds without reporting one is noticed.
    uint32_t fh = 0, taken = 0, size = 0xFFFF;
    EXPECT_W32(Open("\\" + name, kRW, c.action, &fh, &taken, 0, &size), c.result) << name;
    if (c.result == 0) {
      EXPECT_EQ(taken, c.taken) << name;
      EXPECT_EQ(size, c.sizeAfter) << name;
      EXPECT_W32(Close(fh), 0);
    }
    // Checked for failed opens too: a refused open of a missing file must not leave an empty file
    // behind.
    EXPECT_EQ(HostExists(name), c.existsAfter) << name;
    if (c.existsAfter) {
      EXPECT_EQ(HostStat(name).st_size, c.sizeAfter) << name;
    }
  }
}

// Each row must fail with its own error code, which tells a bad path, a bad access or sharing
// mode, a bad action and a wildcard in the name apart. A path error depends on where the lookup
// stops: a missing or non-directory parent gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
TEST_F(HostFsdOpen, RefusalsTable) {
  HostMkdir("dir");
  HostWrite("file.txt", "x");
  struct Case {
    const char* path;
    uint32_t flags;
    uint32_t action;
    uint32_t result;
  } cases[] = {
      {"\\dir", kRW, ACTION_OPENEXISTING, ERROR_ACCESS_DENIED},  // a directory is no file
      {"\\dir", kRead, ACTION_OPENALWAYS, ERROR_ACCESS_DENIED},
      {"\\", kRead, ACTION_OPENEXISTING, ERROR_ACCESS_DENIED},  // the root
      {"\\missing\\new.txt", kRW, ACTION_CREATENEW, ERROR_PATH_NOT_FOUND},
      {"\\missing\\old.txt", kRW, ACTION_OPENEXISTING, ERROR_PATH_NOT_FOUND},
      {"\\file.txt\\x", kRW, ACTION_OPENALWAYS, ERROR_PATH_NOT_FOUND},  // a file on the way
      {"\\file.txt", 0x05, ACTION_OPENEXISTING, ERROR_INVALID_ACCESS},
      {"\\file.txt", ACCESS_READONLY | 0x50, ACTION_OPENEXISTING, ERROR_INVALID_ACCESS},
      {"\\file.txt", kRW, 0x03, ERROR_INVALID_PARAMETER},
      {"\\file.txt", kRW, 0x21, ERROR_INVALID_PARAMETER},
      {"\\a*.txt", kRW, ACTION_OPENALWAYS, ERROR_INVALID_NAME},
      {"\\file.txt\\", kRW, ACTION_OPENEXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    uint32_t fh = 0xAAAA;
    EXPECT_W32(Open(c.path, c.flags, c.action, &fh), c.result) << c.path;
  }
  // ACTION_CREATENEW under a missing directory must not create that directory on the way.
  EXPECT_FALSE(HostExists("missing"));
  // Several rows name this file with write access, so its content shows that a refused open
  // changed nothing.
  EXPECT_EQ(HostRead("file.txt"), "x");
}

TEST_F(HostFsdOpen, AccessModeDecidesWhatAHandleMayDo) {
  HostWrite("f.txt", "hello");
  uint32_t ro = 0, wo = 0;
  // Both opens deny nothing, so they can coexist and the refusals below come from each handle's
  // access mode, not from sharing.
  ASSERT_W32(Open("\\f.txt", ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &ro), 0);
  ASSERT_W32(Open("\\f.txt", ACCESS_WRITEONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &wo), 0);
  std::string data;
  EXPECT_W32(Write(ro, 0, "XX"), ERROR_ACCESS_DENIED);
  // A write of length 0 sets the file size, so it needs the same access check as a write with
  // data; returning early on an empty buffer would skip it.
  EXPECT_W32(Write(ro, 0, ""), ERROR_ACCESS_DENIED) << "no truncation through a read-only handle";
  EXPECT_W32(Read(wo, 0, 5, &data), ERROR_ACCESS_DENIED);
  EXPECT_W32(Read(ro, 0, 5, &data), 0);
  EXPECT_EQ(data, "hello");
  // One byte at position 0 replaces only the "h"; the other four bytes stay, as opening for
  // writing does not truncate.
  EXPECT_W32(Write(wo, 0, "J"), 0);
  EXPECT_EQ(HostRead("f.txt"), "Jello");
  EXPECT_W32(Close(ro), 0);
  EXPECT_W32(Close(wo), 0);
}

TEST_F(HostFsdOpen, ReadOnlyFileOpensForReadingOnly) {
  // The attribute is stored with the file, so the later opens meet it although none of them passes
  // it.
  CreateFile("\\ro.txt", "keep", FILE_ATTRIBUTE_READONLY);
  uint32_t fh = 0;
  EXPECT_W32(Open("\\ro.txt", ACCESS_WRITEONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &fh), ERROR_ACCESS_DENIED);
  EXPECT_W32(Open("\\ro.txt", kRW, ACTION_OPENEXISTING, &fh), ERROR_ACCESS_DENIED);
  // The access asked for is only reading, but the action would empty the file, so the action has
  // to be checked against the attribute as well.
  EXPECT_W32(Open("\\ro.txt", kRead, ACTION_CREATEALWAYS, &fh), ERROR_ACCESS_DENIED) << "no replacing";
  EXPECT_EQ(HostRead("ro.txt"), "keep");
  ASSERT_W32(Open("\\ro.txt", kRead, ACTION_OPENEXISTING, &fh), 0);
  EXPECT_W32(Close(fh), 0);
}

// The read-only attribute restricts later opens, not the one that creates the file. The host file
// therefore has to lose its write permission without taking write access from the handle being
// returned.
TEST_F(HostFsdOpen, CreatingAReadOnlyFileStillGrantsTheRequestedAccess) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\new.txt", kRW, ACTION_CREATENEW, &fh, nullptr, FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_W32(Write(fh, 0, "data"), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(HostRead("new.txt"), "data");
  // 0222 covers the write bits of owner, group and others; all three must be clear.
  EXPECT_EQ(HostStat("new.txt").st_mode & 0222, 0u);
}

// ---- Sharing ----------------------------------------------------------------

TEST_F(HostFsdOpen, SharingConflictTable) {
  HostWrite("shared.txt", "s");
  constexpr uint32_t R = ACCESS_READONLY, W = ACCESS_WRITEONLY, RW = ACCESS_READWRITE;
  constexpr uint32_t C = SHARE_COMPATIBILITY, DRW = SHARE_DENYREADWRITE, DW = SHARE_DENYWRITE, DR = SHARE_DENYREAD,
                     DN = SHARE_DENYNONE;
  // The first open is held while the second is tried. The check runs both ways: the new access
  // against what the first open denies, and the first open's access against what the new one
  // denies. With RW|DN held, R|DW fails although the first open denies nothing, because it can
  // already write.
  struct Case {
    uint32_t first;
    uint32_t second;
    uint32_t result;
  } cases[] = {
      {R | DN, R | DN, 0},
      {RW | DN, RW | DN, 0},
      {R | C, RW | C, 0},  // compatibility opens coexist
      {RW | C, R | DN, 0},
      {R | DRW, R | DN, ERROR_SHARING_VIOLATION},  // deny-read-write admits nothing
      {R | DN, R | DRW, ERROR_SHARING_VIOLATION},
      {R | DW, R | DW, 0},
      {R | DW, W | DN, ERROR_SHARING_VIOLATION},
      {RW | DN, R | DW, ERROR_SHARING_VIOLATION},  // the new open would deny the old one's write
      {R | DR, W | DN, 0},
      {R | DR, R | DN, ERROR_SHARING_VIOLATION},
      {W | DN, R | DR, 0},
      {R | C, R | DW, 0},
      {RW | C, R | DW, ERROR_SHARING_VIOLATION},  // compatibility writes meet deny-write
      {R | DW, RW | C, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    uint32_t a = 0, b = 0;
    ASSERT_W32(Open("\\shared.txt", c.first, ACTION_OPENEXISTING, &a), 0);
    // The other spelling must resolve to the same file; sharing state kept by the literal path
    // would miss every conflict in the table.
    EXPECT_W32(Open("\\SHARED.TXT", c.second, ACTION_OPENEXISTING, &b), c.result)
        << std::hex << "first 0x" << c.first << " second 0x" << c.second;
    // Closes the second open whenever it gave a handle, even where a refusal was expected, so that
    // one wrong row does not leave an open that disturbs the next.
    if (b != 0) {
      EXPECT_W32(Close(b), 0);
    }
    EXPECT_W32(Close(a), 0);
  }
}

TEST_F(HostFsdOpen, SharingEndsWithTheFinalCloseAndAReplaceWaitsForIt) {
  HostWrite("f.txt", "content");
  uint32_t a = 0, b = 0;
  // Reading with deny-write: the holder cannot change the file itself, but it blocks opens that
  // could.
  ASSERT_W32(Open("\\f.txt", ACCESS_READONLY | SHARE_DENYWRITE, ACTION_OPENEXISTING, &a), 0);
  // The sharing check has to come before the truncation; in the other order the open would fail
  // with the content already lost.
  EXPECT_W32(Open("\\f.txt", kRW, ACTION_CREATEALWAYS, &b), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(HostRead("f.txt"), "content") << "a refused replace must not truncate";
  // A close that is not final keeps the handle and its deny mode, so the next open for writing
  // still conflicts.
  EXPECT_W32(Close(a, CLOSE_HANDLE), 0);
  EXPECT_W32(Open("\\f.txt", kRW, ACTION_OPENEXISTING, &b), ERROR_SHARING_VIOLATION) << "only the final close ends it";
  EXPECT_W32(Close(a), 0);
  // The same replace that was refused above now succeeds, since the final close dropped the
  // deny-write.
  ASSERT_W32(Open("\\f.txt", kRW, ACTION_CREATEALWAYS, &b), 0);
  EXPECT_W32(Close(b), 0);
  EXPECT_EQ(HostStat("f.txt").st_size, 0);
}

// ---- Read, write, seek ------------------------------------------------------

TEST_F(HostFsdOpen, WritesAndReadsAtPositionsAgreeWithTheHost) {
  // Positions travel with each read and write, so no seek is needed between them.
  uint32_t fh = 0;
  ASSERT_W32(Open("\\data.bin", kRW, ACTION_CREATENEW, &fh), 0);
  uint32_t written = 0;
  EXPECT_W32(Write(fh, 0, "abcdef", &written), 0);
  EXPECT_EQ(written, 6u);
  EXPECT_W32(Write(fh, 10, "XY", &written), 0);  // leaves a hole of zeros
  // The explicit length 12 is needed because a string built from the literal alone would stop at
  // the first zero byte. It counts 6 bytes of text, 4 zeros for positions 6 to 9, and 2 bytes at
  // 10.
  EXPECT_EQ(HostRead("data.bin"), std::string("abcdef\0\0\0\0XY", 12));
  std::string data;
  // Asks for 100 bytes from position 4 of a 12-byte file and gets the 8 that are there; a short
  // read is a success, not an error.
  EXPECT_W32(Read(fh, 4, 100, &data), 0);
  EXPECT_EQ(data, std::string("ef\0\0\0\0XY", 8));
  EXPECT_W32(Read(fh, 50, 10, &data), 0);
  EXPECT_EQ(data, "") << "reading past the end reads nothing";
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HostFsdOpen, ZeroLengthWriteSetsTheSize) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\size.bin", kRW, ACTION_CREATENEW, &fh), 0);
  ASSERT_W32(Write(fh, 0, "0123456789"), 0);
  // A write of no bytes makes its position the new file size: here it cuts 10 bytes down to 4.
  EXPECT_W32(Write(fh, 4, ""), 0);
  EXPECT_EQ(HostStat("size.bin").st_size, 4);
  EXPECT_EQ(HostRead("size.bin"), "0123");
  // The same request also grows the file, from 4 bytes to 4096.
  EXPECT_W32(Write(fh, 4096, ""), 0);
  EXPECT_EQ(HostStat("size.bin").st_size, 4096);
  uint32_t pos = 0;
  EXPECT_W32(Seek(fh, FILE_END, 0, &pos), 0);
  EXPECT_EQ(pos, 4096u);
  EXPECT_W32(Close(fh), 0);
}

// File positions are 32 bits wide. 0xFFFFFFF0 plus 0x20 is 0x100000010, which in 32-bit arithmetic
// would wrap to 0x10 and look like a small, valid end.
TEST_F(HostFsdOpen, WritesPastFourGigabytesAreRefused) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\big.bin", kRW, ACTION_CREATENEW, &fh), 0);
  // Starts at a value other than 0 so that the count of 0 checked below has to be set by the
  // failing call.
  uint32_t written = 77;
  EXPECT_W32(Write(fh, 0xFFFFFFF0u, std::string(0x20, 'z'), &written), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  // The first 16 bytes would still fit below the limit, but the write is refused as a whole rather
  // than cut short.
  EXPECT_EQ(HostStat("big.bin").st_size, 0) << "nothing written";
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HostFsdOpen, SeekAnswersAbsolutePositions) {
  CreateFile("\\s.txt", "0123456789");
  uint32_t fh = 0;
  ASSERT_W32(Open("\\s.txt", kRead, ACTION_OPENEXISTING, &fh), 0);
  uint32_t pos = 0;
  EXPECT_W32(Seek(fh, FILE_END, 0, &pos), 0);
  EXPECT_EQ(pos, 10u);
  // The offset is signed when counted from the end: 10 - 3 gives 7.
  EXPECT_W32(Seek(fh, FILE_END, -3, &pos), 0);
  EXPECT_EQ(pos, 7u);
  EXPECT_W32(Seek(fh, FILE_BEGIN, 5, &pos), 0);
  EXPECT_EQ(pos, 5u);
  // 10 - 11 would land at -1, before the start of the file, which is an error rather than a clamp
  // to 0.
  EXPECT_W32(Seek(fh, FILE_END, -11, &pos), ERROR_NEGATIVE_SEEK);
  // Method 1 is FILE_CURRENT in Win32. It is refused here, where only FILE_BEGIN and FILE_END are
  // accepted.
  EXPECT_W32(Seek(fh, 1, 0, &pos), ERROR_INVALID_PARAMETER);
  // The end must be taken from the host at the time of the seek; a size remembered from the open
  // would still answer 10 instead of 16.
  HostWrite("s.txt", "0123456789abcdef");  // grown by a host program
  EXPECT_W32(Seek(fh, FILE_END, 0, &pos), 0);
  EXPECT_EQ(pos, 16u);
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HostFsdOpen, CommitSucceedsOnAnOpenFile) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\c.txt", kRW, ACTION_CREATENEW, &fh), 0);
  ASSERT_W32(Write(fh, 0, "x"), 0);
  ioreq ir = Req();
  ir.ir_fh = fh;
  EXPECT_W32(Call(IFSFN_COMMIT, ir), 0);
  EXPECT_W32(Close(fh), 0);
}

// ---- Handles ----------------------------------------------------------------

TEST_F(HostFsdOpen, BadHandlesAnswerInvalidHandleForEveryHandleFunction) {
  uint32_t closed = 0, open = 0;
  ASSERT_W32(Open("\\a.txt", kRW, ACTION_CREATENEW, &closed), 0);
  // Leaves a number that was once valid. The second file is opened only after this close, so a
  // handle number reused at once would make the stale one work again and fail the test.
  ASSERT_W32(Close(closed), 0);
  ASSERT_W32(Open("\\b.txt", kRW, ACTION_CREATENEW, &open), 0);
  uint32_t first = 0;
  FindData data;
  // A live find handle is needed as well, to show that file functions refuse it although it is
  // valid for searches.
  ioreq find = Req();
  find.ir_ppath = P("\\*");
  find.ir_attr = FILE_FLAG_WILDCARDS;
  find.ir_data = &data;
  ASSERT_W32(Call(IFSFN_FINDOPEN, find), 0);
  const uint32_t findHandle = find.ir_fh;
  (void)first;

  const uint32_t fileFunctions[] = {IFSFN_READ, IFSFN_WRITE, IFSFN_SEEK, IFSFN_CLOSE, IFSFN_COMMIT, IFSFN_FILETIMES};
  const uint32_t findFunctions[] = {IFSFN_FINDNEXT, IFSFN_FINDCLOSE};
  char buffer[16] = {};
  // Zero, a number never handed out, a closed file handle and a live handle of the wrong kind must
  // all look the same to a file function.
  for (uint32_t bad : {0u, 0xDEADBEEFu, closed, findHandle}) {
    for (uint32_t fn : fileFunctions) {
      ioreq ir = Req();
      ir.ir_fh = bad;
      ir.ir_length = 4;
      // Length and buffer are usable, so the error can only be about the handle and not about
      // another parameter.
      ir.ir_data = buffer;
      // The close is sent as a final one, the form that would really release a handle if the FSD
      // took the number for a good one.
      ir.ir_flags = fn == IFSFN_CLOSE ? CLOSE_FINAL : 0;
      EXPECT_W32(Call(fn, ir), ERROR_INVALID_HANDLE) << "function " << fn << " handle " << bad;
    }
  }
  // The reverse check: here the live handle of the wrong kind is an open file.
  for (uint32_t bad : {0u, 0xDEADBEEFu, open}) {
    for (uint32_t fn : findFunctions) {
      ioreq ir = Req();
      ir.ir_fh = bad;
      ir.ir_data = &data;
      EXPECT_W32(Call(fn, ir), ERROR_INVALID_HANDLE) << "function " << fn << " handle " << bad;
    }
  }
  // A handle is only good on the volume that handed it out.
  const FsdVolume* other = nullptr;
  // The second volume covers the same host directory, so the refusal depends on the volume alone
  // and not on the file being out of reach.
  ASSERT_W32(CreateHostVolume(root_.c_str(), {}, &other), 0);
  ioreq ir = Req();
  // Points the request at the other volume while the file handle stays one of vol_.
  ir.ir_rh = other->resourceHandle;
  ir.ir_fh = open;
  ir.ir_flags = FILE_END;
  EXPECT_W32(other->functions[IFSFN_SEEK](&ir), ERROR_INVALID_HANDLE);
  EXPECT_W32(DestroyHostVolume(other), 0);
  // And a request with a resource handle that is no volume's.
  ir = Req();
  ir.ir_rh = 0xBAD;
  ir.ir_ppath = P("\\b.txt");
  EXPECT_W32(vol_->functions[IFSFN_OPEN](&ir), ERROR_INVALID_HANDLE);

  // Both live handles still close normally, which shows that the refused calls above released
  // neither of them.
  EXPECT_W32(Close(open), 0);
  ioreq close = Req();
  close.ir_fh = findHandle;
  EXPECT_W32(Call(IFSFN_FINDCLOSE, close), 0);
}

// Closes other than CLOSE_FINAL report success but change nothing about the handle. After the
// final close the number is dead, for a second close as much as for a write.
TEST_F(HostFsdOpen, OnlyTheFinalCloseReleasesTheHandle) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\c.txt", kRW, ACTION_CREATENEW, &fh), 0);
  EXPECT_W32(Close(fh, CLOSE_HANDLE), 0);
  EXPECT_W32(Close(fh, CLOSE_FOR_PROCESS), 0);
  EXPECT_W32(Write(fh, 0, "still"), 0);
  EXPECT_W32(Close(fh, CLOSE_FINAL), 0);
  EXPECT_W32(Write(fh, 0, "gone"), ERROR_INVALID_HANDLE);
  EXPECT_W32(Close(fh, CLOSE_FINAL), ERROR_INVALID_HANDLE);
  // The refused write must not have reached the file: it still holds the earlier text.
  EXPECT_EQ(HostRead("c.txt"), "still");
}

TEST_F(HostFsdOpen, DestroyingTheVolumeInvalidatesItsHandles) {
  uint32_t fh = 0;
  ASSERT_W32(Open("\\c.txt", kRW, ACTION_CREATENEW, &fh), 0);
  const FsdVolume* old = vol_;
  const FsdVolume copy = *old;  // the functions stay callable; the volume goes
  ASSERT_W32(DestroyHostVolume(old), 0);
  vol_ = nullptr;
  // The stale pointer has to be recognised as no longer naming a volume and answered with an
  // error.
  EXPECT_W32(DestroyHostVolume(old), ERROR_INVALID_HANDLE);
  // Built by hand with the old resource handle, because vol_ is null at this point.
  ioreq ir{};
  ir.ir_rh = copy.resourceHandle;
  ir.ir_fh = fh;
  ir.ir_flags = CLOSE_FINAL;
  EXPECT_W32(copy.functions[IFSFN_CLOSE](&ir), ERROR_INVALID_HANDLE);
  // The handle is gone from the tables too, not only unreachable.
  ASSERT_W32(CreateHostVolume(root_.c_str(), {}, &vol_), 0);
  // Goes through the new volume over the same directory; an entry that survived the destroy could
  // be found again here.
  EXPECT_W32(Close(fh), ERROR_INVALID_HANDLE);
}

// ---- File times -------------------------------------------------------------

TEST_F(HostFsdOpen, FileTimesGetAndSetTheHostTimes) {
  CreateFile("\\t.txt", "x");
  uint32_t fh = 0;
  ASSERT_W32(Open("\\t.txt", kRW, ACTION_OPENEXISTING, &fh), 0);
  // File times count units of 100 ns. This is 1000000000 seconds after the Unix epoch plus 1234567
  // units, which is 0.1234567 s and so 123456700 ns on the host.
  const uint64_t when = platform::kFileTimeUnixEpoch + 1000000000ull * platform::kFileTimeSecond + 1234567;
  uint64_t t = when;
  ASSERT_W32(FileTimes(fh, SET_MODIFY_DATETIME, &t), 0);
  struct stat st = HostStat("t.txt");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  // Cleared before each get, so a call that answers nothing cannot pass with the value that was
  // just set.
  t = 0;
  ASSERT_W32(FileTimes(fh, GET_MODIFY_DATETIME, &t), 0);
  EXPECT_EQ(t, when);

  // Differs from the write time by 50 seconds, so that mixing up the two host times shows in
  // st_atim or st_mtim.
  t = when + 50 * platform::kFileTimeSecond;
  ASSERT_W32(FileTimes(fh, SET_LAST_ACCESS_DATETIME, &t), 0);
  st = HostStat("t.txt");
  EXPECT_EQ(st.st_atim.tv_sec, 1000000050);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "setting access leaves the write time";
  t = 0;
  ASSERT_W32(FileTimes(fh, GET_LAST_ACCESS_DATETIME, &t), 0);
  EXPECT_EQ(t, when + 50 * platform::kFileTimeSecond);

  // An hour before the write time, so the value read back cannot be the write time.
  t = when - 3600 * platform::kFileTimeSecond;
  ASSERT_W32(FileTimes(fh, SET_CREATION_DATETIME, &t), 0);
  t = 0;
  ASSERT_W32(FileTimes(fh, GET_CREATION_DATETIME, &t), 0);
  EXPECT_EQ(t, when - 3600 * platform::kFileTimeSecond);
  // The creation time is kept in this extended attribute on the host file. Only the 7 characters
  // before the encoded time are compared.
  EXPECT_EQ(HostXattr("t.txt", "user.DOSATTRIB").substr(0, 7), "0x20 c=");

  t = 0;
  EXPECT_W32(FileTimes(fh, 99, &t), ERROR_INVALID_FUNCTION);
  EXPECT_W32(Close(fh), 0);
}

using HostFsdOpenNoXattr = FsdNoXattrTest;

TEST_F(HostFsdOpenNoXattr, CreationTimeFallsBackToTheHostsOwnTimes) {
  CreateFile("\\t.txt", "x");
  uint32_t fh = 0;
  ASSERT_W32(Open("\\t.txt", kRW, ACTION_OPENEXISTING, &fh), 0);
  uint64_t created = 0;
  ASSERT_W32(FileTimes(fh, GET_CREATION_DATETIME, &created), 0);
  uint64_t written = 0;
  ASSERT_W32(FileTimes(fh, GET_MODIFY_DATETIME, &written), 0);
  EXPECT_NE(created, 0u);
  // The substitute has to be plausible: not zero, and not later than the last write.
  EXPECT_LE(created, written);
  // The epoch is far from the creation time of a file just made, so if the set had any effect the
  // next get would show it.
  uint64_t t = platform::kFileTimeUnixEpoch;
  EXPECT_W32(FileTimes(fh, SET_CREATION_DATETIME, &t), 0);  // accepted, nowhere to keep it
  uint64_t after = 0;
  ASSERT_W32(FileTimes(fh, GET_CREATION_DATETIME, &after), 0);
  EXPECT_EQ(after, created);
  EXPECT_EQ(HostXattr("t.txt", "user.DOSATTRIB"), "");
  EXPECT_W32(Close(fh), 0);
}

// ---- Disk space -------------------------------------------------------------

TEST_F(HostFsdOpen, DiskInfoScalesTheHostFigures) {
  DiskInfo info{};
  ioreq ir = Req();
  ir.ir_data = &info;
  ASSERT_W32(Call(IFSFN_GETDISKINFO, ir), 0);
  struct statvfs sv;
  ASSERT_EQ(statvfs(root_.c_str(), &sv), 0);
  // The FSD may choose larger clusters than the host's blocks, so totals are compared in bytes
  // divided by this size. Eight host blocks of 4096 bytes, for example, make one cluster of 32768.
  const uint64_t cluster = uint64_t{info.sectorsPerCluster} * info.bytesPerSector;
  EXPECT_EQ(info.bytesPerSector, 512u);
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4.
  EXPECT_EQ(info.sectorsPerCluster & (info.sectorsPerCluster - 1), 0u) << "a power of two";
  EXPECT_GE(cluster, uint64_t{sv.f_frsize});
  EXPECT_EQ(uint64_t{info.totalClusters}, uint64_t{sv.f_blocks} * sv.f_frsize / cluster);
  // Free space can change between two calls, so it is only held to an upper bound and not compared
  // with statvfs.
  EXPECT_LE(info.freeClusters, info.totalClusters);
  // A new request without ir_data has nowhere to put the figures and must be refused.
  ir = Req();
  EXPECT_W32(Call(IFSFN_GETDISKINFO, ir), ERROR_INVALID_PARAMETER);
}

// ---- Mounting and the processor ----------------------------------------------

TEST(HostFsdMount, MountsADriveThatRequestsReach) {
  vaultix::testing::TempDir folder("vaultix_fsd_");
  std::string dir = folder.Path();
  ASSERT_FALSE(dir.empty());
  ASSERT_W32(MountHostDrive(8, dir.c_str()), 0);
  EXPECT_W32(MountHostDrive(8, dir.c_str()), ERROR_ALREADY_EXISTS);
  // Drive numbers start at 1 for A, so 26 is Z and 27 is out of range.
  EXPECT_W32(MountHostDrive(27, dir.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_W32(MountHostDrive(9, (dir + "/missing").c_str()), ERROR_PATH_NOT_FOUND);
  // A mount that fails must not leave a half-registered volume under its drive number.
  EXPECT_EQ(ifs::MountedVolume(9), nullptr);
  ASSERT_NE(ifs::MountedVolume(8), nullptr);

  // A parsed path has a variable length, so it is built in a raw buffer large enough for the
  // longest one; the vector must outlive the request that points into it.
  std::vector<uint8_t> path(kMaxParsedPathBytes + 8);
  auto* pp = reinterpret_cast<ParsedPath*>(path.data());
  ASSERT_W32(BuildParsedPath("\\via-chain.txt", pp, static_cast<uint32_t>(path.size())), 0);
  ioreq ir{};
  ir.ir_ppath = pp;
  ir.ir_flags = kRW;
  ir.ir_options = ACTION_CREATENEW;
  // The drive number selects the volume; the test fills in no resource handle of its own.
  ASSERT_W32(ifs::SendRequest(IFSFN_OPEN, 8, &ir), 0);
  ioreq close{};
  close.ir_fh = ir.ir_fh;
  close.ir_flags = CLOSE_FINAL;
  EXPECT_W32(ifs::SendRequest(IFSFN_CLOSE, 8, &close), 0);
  struct stat st;
  // Looks on the host, outside the FSD, to prove that the request arrived at the mounted folder.
  EXPECT_EQ(stat((dir + "/via-chain.txt").c_str(), &st), 0);

  EXPECT_W32(UnmountHostDrive(8), 0);
  EXPECT_EQ(ifs::MountedVolume(8), nullptr);
  EXPECT_W32(UnmountHostDrive(8), ERROR_INVALID_DRIVE);
}

TEST_F(HostFsdOpen, EveryRequestGivesTheProcessorUpExactlyOnce) {
  platform::Ring0Scope ring0;
  uint32_t fh = 0;
  // Counts the releases a request causes as the difference of the counter before and after it. The
  // processor must be held again when the request returns, since the caller goes on as ring-0
  // code.
  auto releasesOf = [&](auto request) {
    uint64_t before = platform::GetProcessorStats().releases;
    request();
    EXPECT_TRUE(platform::HoldsProcessor()) << "the processor comes back";
    return platform::GetProcessorStats().releases - before;
  };
  EXPECT_EQ(releasesOf([&] { EXPECT_W32(Open("\\p.txt", kRW, ACTION_CREATENEW, &fh), 0); }), 1u);
  EXPECT_EQ(releasesOf([&] { EXPECT_W32(Write(fh, 0, "abc"), 0); }), 1u);
  EXPECT_EQ(releasesOf([&] { EXPECT_W32(Read(fh, 0, 3, nullptr), 0); }), 1u);
  EXPECT_EQ(releasesOf([&] { EXPECT_W32(Close(fh), 0); }), 1u);
  uint32_t first = 0;
  // The directory holds only p.txt, so the search takes three requests: the open returns the file,
  // one next finds no more, and the close ends it.
  EXPECT_EQ(releasesOf([&] { FindAll("\\*", 0, &first); }), 3u) << "open, next, close";
  EXPECT_EQ(releasesOf([&] { EXPECT_W32(Delete("\\p.txt"), 0); }), 1u);
}

TEST_F(HostFsdOpen, ThreadsWorkInsideTheFsdAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // Name conversions use iconv, whose conversion modules glibc loads and
  // unloads with dlopen/dlclose under locks that ThreadSanitizer cannot
  // see; one conversion held open keeps them loaded for the test.
  iconv_t pin = iconv_open("CP437", "UTF-16LE");
  using vaultix::testing::ThreadFailures;
  std::vector<std::string> failures = vaultix::testing::RunConcurrently(kThreads, [&](int t, ThreadFailures& failed) {
    // Each thread takes the processor for its whole run, so the threads can overlap only while a
    // request has given it up.
    platform::Ring0Scope ring0;  // as the IFS manager's callers hold it
    // Too long for an 8.3 name, so the file needs a generated alias, and the names differ only
    // near the end, where aliases are most likely to collide.
    const std::string name = "\\LongThreadFile" + std::to_string(t) + ".data";
    for (int i = 0; i < kRounds; ++i) {
      uint32_t fh = 0;
      std::string payload = "thread " + std::to_string(t) + " round " + std::to_string(i);
      // The first round creates the file and later rounds replace it, so file creation, truncation
      // and the search below run against each other.
      if (Open(name, kRW, ACTION_CREATEALWAYS, &fh) != 0) {
        failed.Add("open in round " + std::to_string(i));
        // Without a handle the rest of the round has nothing to work on.
        continue;
      }
      std::string back;
      if (Write(fh, 0, payload) != 0 || Read(fh, 0, 64, &back) != 0 || back != payload) {
        failed.Add("write and read back in round " + std::to_string(i));
      }
      if (Close(fh) != 0) failed.Add("close in round " + std::to_string(i));
      uint32_t first = 0;
      // The pattern covers the files of all threads, so the directory is being read while others
      // change it.
      FindAll("\\LONGTH*", 0, &first);
      if (first != 0) failed.Add("find in round " + std::to_string(i));
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Aliases handed out while others were being made stay distinct.
  uint32_t first = 0;
  // A set drops duplicates: six files with six different aliases give size 6, and a shared alias
  // gives less.
  std::set<std::string> aliases;
  for (const FindData& d : FindAll("\\*", 0, &first)) aliases.insert(d.cAlternateFileName);
  EXPECT_EQ(aliases.size(), size_t{kThreads});
  // iconv_open reports failure as -1, and then there is no descriptor to close.
  if (pin != reinterpret_cast<iconv_t>(-1)) iconv_close(pin);
}

}  // namespace
}  // namespace vaultix::fsd::testing
