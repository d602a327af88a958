// The ring-3 file API over a host drive: what programs do through it is
// what a Linux program sees on the host directory, call by call.

#include "platform/win32/win32_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_errors.h"
#include "tests/platform/win32/host_drive_fixture.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/w32_assert.h"

namespace vaultix::win32 {
namespace {

using testing::HostDriveTest;
using testing::PositionOf;
using testing::ReadSome;
using testing::RequestRecorder;
using testing::WriteAll;
using vaultix::testing::RunConcurrently;
using vaultix::testing::ThreadFailures;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Returns 264 bytes: each byte value once, then a line end, 0x1A and " tail". Text-mode newline
// translation, or treating 0x1A as the end of the file, would change or shorten what comes back.
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes + "\r\n\x1a tail";
}

// Names of a search through the API, sorted.
std::vector<std::string> ListThroughApi(const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATA data{};
  HANDLE find = FindFirstFile(pattern, &data);
  // A failed search gives an empty list whatever its error was, so callers that care about the
  // error must call FindFirstFile themselves.
  if (find == INVALID_HANDLE_VALUE) return names;
  // FindFirstFile already delivers the first entry, so it is stored before FindNextFile overwrites
  // the data.
  do {
    names.push_back(data.cFileName);
  } while (FindNextFile(find, &data));
  // The loop also ends on a real failure; this check tells a complete listing from one that was
  // cut short.
  EXPECT_W32(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  std::sort(names.begin(), names.end());
  return names;
}

using FileApi = HostDriveTest;

// Follows one file through creation, writing, moving and deletion, and compares the host directory
// after each step, so buffering or delayed work inside the API would show at once.
TEST_F(FileApi, FilesMadeThroughTheApiAreTheHostsFilesAfterEveryStep) {
  ASSERT_TRUE(CreateDirectory("C:\\DOCS"));
  EXPECT_TRUE(std::filesystem::is_directory(Host("DOCS")));

  HANDLE h = CreateFile("C:\\DOCS\\Report.txt", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Checked while the handle is still open: creating the file must not wait for the close.
  ASSERT_TRUE(HostExists("DOCS/Report.txt"));
  EXPECT_EQ(HostRead("DOCS/Report.txt"), "");

  std::string expected = AllByteValues();
  ASSERT_TRUE(WriteAll(h, expected));
  EXPECT_EQ(HostRead("DOCS/Report.txt"), expected);

  EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
  ASSERT_TRUE(WriteAll(h, "XYZ"));
  // The same edit made on the expected text: bytes 10 to 12 are replaced, the length stays 264 and
  // the position ends at 13.
  expected.replace(10, 3, "XYZ");
  EXPECT_EQ(HostRead("DOCS/Report.txt"), expected);
  EXPECT_EQ(PositionOf(h), 13u);

  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  // Asks for more than the file holds, so extra bytes at the end would be noticed too.
  EXPECT_EQ(ReadSome(h, 4096), expected);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(HostRead("DOCS/Report.txt"), expected);

  ASSERT_TRUE(MoveFile("C:\\DOCS\\Report.txt", "C:\\Final.txt"));
  EXPECT_FALSE(HostExists("DOCS/Report.txt"));
  EXPECT_EQ(HostRead("Final.txt"), expected);
  EXPECT_EQ(HostList(""), (std::vector<std::string>{"DOCS", "Final.txt"}));
  EXPECT_EQ(ListThroughApi("C:\\*"), HostList(""));

  ASSERT_TRUE(DeleteFile("C:\\Final.txt"));
  EXPECT_FALSE(HostExists("Final.txt"));
  // Succeeds because the move above left the directory empty.
  ASSERT_TRUE(RemoveDirectory("C:\\DOCS"));
  EXPECT_FALSE(HostExists("DOCS"));
  EXPECT_TRUE(HostList("").empty());
}

TEST_F(FileApi, HostChangesAreSeenThroughTheApi) {
  HostWrite("Host Made.dat", "from linux");
  // Spelled in another case than on the host, so the lookup must ignore case on a file system that
  // normally does not.
  HANDLE h = CreateFile("C:\\host made.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadSome(h, 100), "from linux");
  // The file is rewritten while the handle stays open. Neither the size nor the bytes may come
  // from anything remembered from the first read.
  HostWrite("Host Made.dat", "changed on the host, longer");
  EXPECT_EQ(GetFileSize(h, nullptr), 27u);
  // The first read left the position at 10; without the rewind the second would start in the
  // middle of the new text.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_EQ(ReadSome(h, 100), "changed on the host, longer");
  EXPECT_TRUE(CloseHandle(h));
}

// ---- CreateFile dispositions -------------------------------------------------

struct DispositionCase {
  DWORD disposition;
  bool exists;
  bool opens;
  // Expected after successful opens as well: ERROR_ALREADY_EXISTS there tells the caller that the
  // file was present before the call.
  DWORD lastError;
  long long sizeAfter;  // -1: no file afterwards
};

// Runs the five dispositions against a present and a missing file. The present file holds the 8
// bytes of "existing", so a size of 8 afterwards means it was kept and 0 that it was created or
// emptied.
TEST_F(FileApi, EachDispositionOnAnExistingAndAMissingFile) {
  const DispositionCase cases[] = {
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 8},
      {CREATE_NEW, false, true, 0, 0},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {CREATE_ALWAYS, false, true, 0, 0},
      {OPEN_EXISTING, true, true, 0, 8},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 8},
      {OPEN_ALWAYS, false, true, 0, 0},
      {TRUNCATE_EXISTING, true, true, 0, 0},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
  };
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition
                                      << (c.exists ? " on an existing file" : " on a missing file"));
    // Every row starts from a known state; removing a file that is not there is no error for
    // std::filesystem::remove.
    std::filesystem::remove(Host("T.DAT"));
    if (c.exists) HostWrite("T.DAT", "existing");
    // Rows expecting 0 pass only if CreateFile itself clears the error, since this marker would
    // otherwise remain.
    SetLastError(0xDEAD);
    HANDLE h = CreateFile("C:\\T.DAT", kReadWrite, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_W32(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetFileSize(h, nullptr), static_cast<DWORD>(c.sizeAfter));
      EXPECT_EQ(PositionOf(h), 0u);
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.sizeAfter < 0) {
      EXPECT_FALSE(HostExists("T.DAT"));
    } else {
      ASSERT_TRUE(HostExists("T.DAT"));
      EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(Host("T.DAT"))), c.sizeAfter);
      // The size alone would not notice other contents of the same length, so a kept file is
      // compared byte for byte.
      if (c.sizeAfter == 8) {
        EXPECT_EQ(HostRead("T.DAT"), "existing");
      }
    }
  }
}

TEST_F(FileApi, UnknownDispositionsAreRefusedWithoutARequest) {
  RequestRecorder::Install();
  // The valid values run from 1 to 5, so 0 and 6 lie just outside. 0x12 would pass for
  // CREATE_ALWAYS if just its low four bits were looked at.
  for (DWORD disposition : {0u, 6u, 0x12u}) {
    SetLastError(0);
    EXPECT_EQ(CreateFile("C:\\T.DAT", kReadWrite, 0, disposition), INVALID_HANDLE_VALUE);
    EXPECT_W32(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The refusal has to come from the API itself, before the file system driver hears of the call.
  EXPECT_TRUE(RequestRecorder::Seen().empty());
  EXPECT_FALSE(HostExists("T.DAT"));
}

TEST_F(FileApi, NewFileGetsTheAttributesAskedFor) {
  HANDLE h = CreateFile("C:\\H.DAT", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  // FILE_ATTRIBUTE_NORMAL disappears beside another attribute, and the new file gains the archive
  // attribute without being asked.
  EXPECT_EQ(GetFileAttributes("C:\\H.DAT"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

// ---- Sharing ------------------------------------------------------------------------

struct SharingCase {
  // What one open asks for and what it lets others do. The check runs both ways: each open's
  // access must be allowed by the other's sharing.
  DWORD firstAccess, firstShare;
  DWORD secondAccess, secondShare;
  bool secondOpens;
};

// Opens the same file twice per row. For example, a first open for writing that shares everything
// still blocks a reader sharing just FILE_SHARE_READ, because the newcomer does not tolerate the
// existing writer.
TEST_F(FileApi, SharingModesDecideWhetherASecondOpenSucceeds) {
  HostWrite("S.DAT", "shared");
  const SharingCase cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},  // the first denies writing
      {kReadWrite, 0, GENERIC_READ, kShareAll, false},                   // the first denies everything
      {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},  // the second denies the first's writing
      {GENERIC_READ, kShareAll, GENERIC_WRITE, kShareAll, true},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, true},
      {GENERIC_READ, FILE_SHARE_WRITE, GENERIC_READ, kShareAll, false},  // the first denies reading
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << std::hex << c.firstAccess << "/" << c.firstShare << ", second "
                                      << c.secondAccess << "/" << c.secondShare);
    HANDLE first = CreateFile("C:\\S.DAT", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFile("C:\\S.DAT", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(second));
    } else {
      // Read before the first handle is closed, since a later call may replace the last error.
      EXPECT_W32(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    EXPECT_TRUE(CloseHandle(first));
    // Once the first open is gone the second one is no longer refused.
    second = CreateFile("C:\\S.DAT", c.secondAccess, c.secondShare, OPEN_EXISTING);
    // Shows that the refusal came from the first open alone, and that closing it released its
    // sharing mode.
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(second));
  }
}

// ---- Sizes and positions ------------------------------------------------------------

TEST_F(FileApi, SetEndOfFileTruncatesAndExtendsAtThePosition) {
  HANDLE h = CreateFile("C:\\E.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string bytes(100, 'x');
  // A repeating alphabet rather than one letter, so bytes that moved to another offset would be
  // noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
  ASSERT_TRUE(WriteAll(h, bytes));

  EXPECT_EQ(SetFilePointer(h, 40, nullptr, FILE_BEGIN), 40u);
  // Cuts the file at the current position, 40, and leaves the position there.
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(HostRead("E.DAT"), bytes.substr(0, 40));
  EXPECT_EQ(PositionOf(h), 40u);
  EXPECT_EQ(GetFileSize(h, nullptr), 40u);

  EXPECT_EQ(SetFilePointer(h, 70, nullptr, FILE_BEGIN), 70u);
  ASSERT_TRUE(SetEndOfFile(h));
  // The extended part, bytes 40 to 69, must read as zeros; the letters cut off earlier may not
  // reappear.
  EXPECT_EQ(HostRead("E.DAT"), bytes.substr(0, 40) + std::string(30, '\0'));
  EXPECT_EQ(PositionOf(h), 70u);

  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  // The lower limit: at position 0 the file becomes empty but goes on existing.
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(std::filesystem::file_size(Host("E.DAT")), 0u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileApi, ZeroByteWriteSetsTheSizeAtThePosition) {
  HANDLE h = CreateFile("C:\\Z.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteAll(h, "0123456789"));
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  // Starts at a value no correct call would leave, so the 0 below must have been written by
  // WriteFile.
  DWORD written = 99;
  // With a length of 0 the buffer is not used. The call works like SetEndOfFile instead: the ten
  // bytes are cut to the four before the position.
  ASSERT_TRUE(WriteFile(h, "ignored", 0, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(HostRead("Z.DAT"), "0123");
  EXPECT_EQ(PositionOf(h), 4u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileApi, GetFileSizeLeavesThePositionAndReadsStopAtTheEnd) {
  HostWrite("G.DAT", "twelve bytes");
  HANDLE h = CreateFile("C:\\G.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetFilePointer(h, 7, nullptr, FILE_BEGIN), 7u);
  // Both the high half and the last error start with markers, so the zeros expected below show
  // that GetFileSize sets them on success.
  DWORD high = 0xAAAA;
  SetLastError(0xDEAD);
  EXPECT_EQ(GetFileSize(h, &high), 12u);
  EXPECT_EQ(high, 0u);
  EXPECT_W32(GetLastError(), 0);
  EXPECT_EQ(PositionOf(h), 7u);
  // From offset 7 of 12 only five bytes remain, so a request for 100 comes back short without
  // failing.
  EXPECT_EQ(ReadSome(h, 100), "bytes");
  DWORD read = 99;
  char buffer[8];
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));  // at the end: success, nothing read
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(PositionOf(h), 12u);
  EXPECT_TRUE(CloseHandle(h));
}

struct SeekCase {
  LONG distance;
  // Whether a pointer to the high half is passed. Without it the distance is a signed 32-bit
  // value; with it the two halves form one signed 64-bit distance.
  bool withHigh;
  LONG high;
  DWORD method;
  DWORD result;  // INVALID_SET_FILE_POINTER on failure
  DWORD lastError;
};

// Works on a 20-byte file and from position 5 in each row. Moving by -5 reaches 0, by -6 would
// reach -1 and is refused, and -4 from the end gives 16.
TEST_F(FileApi, SetFilePointerMovesWithinThirtyTwoBitsAndNeverBeforeTheStart) {
  HostWrite("P.DAT", std::string(20, 'p'));
  HANDLE h = CreateFile("C:\\P.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The pair -1 and -1 is the 64-bit distance -1, hence 4. INT_MIN with high part 0 is the
  // positive 0x80000000, and 0x7FFFFFFF added to 5 gives 0x80000004. A high part of 1 lies beyond
  // 32 bits, and 3 is no seek method.
  const SeekCase cases[] = {
      {7, false, 0, FILE_BEGIN, 7, 0},
      {3, false, 0, FILE_CURRENT, 8, 0},
      {-5, false, 0, FILE_CURRENT, 0, 0},
      {-6, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {-1, false, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {-4, false, 0, FILE_END, 16, 0},
      {10, false, 0, FILE_END, 30, 0},  // beyond the end is allowed
      {-1, true, -1, FILE_CURRENT, 4, 0},
      {INT_MIN, true, 0, FILE_BEGIN, 0x80000000u, 0},  // with a high part the low part is unsigned
      {0x7FFFFFFF, false, 0, FILE_CURRENT, 0x80000004u, 0},
      {0, true, 1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
      {0, false, 0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "distance " << c.distance << " high " << c.high << " method " << c.method);
    // The row before may have moved the position, so it is put back for the rows that count from
    // it.
    ASSERT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    // A copy, because the call writes the high half of the new position back through the pointer.
    LONG high = c.high;
    SetLastError(0xDEAD);
    EXPECT_EQ(SetFilePointer(h, c.distance, c.withHigh ? &high : nullptr, c.method), c.result);
    EXPECT_W32(GetLastError(), c.lastError);
    // A refused seek must leave the position at 5.
    EXPECT_EQ(PositionOf(h), c.result == INVALID_SET_FILE_POINTER ? 5u : c.result);
    if (c.withHigh && c.result != INVALID_SET_FILE_POINTER) {
      // Positions stay within 32 bits, so the high half handed back is 0, even where -1 went in.
      EXPECT_EQ(high, 0);
    }
  }
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileApi, WritingBeyondTheEndAfterASeekFillsTheGapWithZeros) {
  HANDLE h = CreateFile("C:\\GAP.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteAll(h, "ab"));
  // Three past the end of a 2-byte file is 5. The seek alone does not write; the gap is filled by
  // the write that follows.
  EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_END), 5u);
  ASSERT_TRUE(WriteAll(h, "cd"));
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(HostRead("GAP.DAT"), std::string("ab\0\0\0cd", 7));
  EXPECT_TRUE(CloseHandle(h));
}

// ---- Duplicated handles and the final close ---------------------------------------

TEST_F(FileApi, DuplicatedHandlesShareThePositionAndTheFinalCloseComesWithTheLast) {
  // Installed before the file is opened, so the record covers the write and each of the close
  // requests examined below.
  RequestRecorder::Install();
  HANDLE first = CreateFile("C:\\DUP.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  HANDLE second = 0;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);

  ASSERT_TRUE(WriteAll(first, "abc"));
  // Nothing was written through the second handle, yet its position is 3: the position belongs to
  // the open, not to the handle.
  EXPECT_EQ(PositionOf(second), 3u);
  ASSERT_TRUE(WriteAll(second, "def"));
  EXPECT_EQ(HostRead("DUP.DAT"), "abcdef");
  EXPECT_EQ(SetFilePointer(first, 1, nullptr, FILE_BEGIN), 1u);
  // The seek to 1 went through the first handle; reading two bytes through the second moves both
  // to 3.
  EXPECT_EQ(ReadSome(second, 2), "bc");
  EXPECT_EQ(PositionOf(first), 3u);

  // The driver's own handle for this open, taken from the first write. The close requests must
  // carry the same one.
  const uint32_t fsdHandle = RequestRecorder::Of(ifs::IFSFN_WRITE).front().fh;
  // Reads the record anew at each call, so the same check can be made after the first and after
  // the second close.
  auto closes = [] {
    std::vector<std::pair<uint32_t, uint32_t>> kinds;  // (ir_flags, ir_fh)
    for (const auto& r : RequestRecorder::Of(ifs::IFSFN_CLOSE)) kinds.emplace_back(r.flags, r.fh);
    return kinds;
  };

  ASSERT_TRUE(CloseHandle(first));
  EXPECT_EQ(closes(), (std::vector<std::pair<uint32_t, uint32_t>>{{ifs::CLOSE_HANDLE, fsdHandle}}));
  // The open lives on: its deny-all sharing still refuses others, and the
  // remaining handle still works.
  EXPECT_EQ(CreateFile("C:\\DUP.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_W32(GetLastError(), ERROR_SHARING_VIOLATION);
  // The position is still 3 after the first handle's close and the refused open, so the second
  // half of "abcdef" follows.
  EXPECT_EQ(ReadSome(second, 10), "def");

  ASSERT_TRUE(CloseHandle(second));
  // The last close sends two requests in this order: CLOSE_HANDLE for the handle and then
  // CLOSE_FINAL for the open. With the earlier CLOSE_HANDLE that makes three.
  EXPECT_EQ(closes(),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {ifs::CLOSE_HANDLE, fsdHandle}, {ifs::CLOSE_HANDLE, fsdHandle}, {ifs::CLOSE_FINAL, fsdHandle}}));
  // Possible only now that the final close has ended the deny-all sharing.
  HANDLE again = CreateFile("C:\\DUP.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
}

TEST_F(FileApi, DuplicateWithCloseSourceMovesTheOpenToTheNewHandle) {
  RequestRecorder::Install();
  HANDLE source = CreateFile("C:\\MV.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(source, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteAll(source, "12345"));
  HANDLE target = 0;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &target, 0, FALSE,
                              DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
  // The duplication has already closed the source, so a second close finds no handle.
  EXPECT_FALSE(CloseHandle(source));
  EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(PositionOf(target), 5u);
  auto closes = RequestRecorder::Of(ifs::IFSFN_CLOSE);
  // Giving up the source counts as one handle closed. No CLOSE_FINAL may follow yet, because the
  // target keeps the open alive.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].flags, ifs::CLOSE_HANDLE);
  EXPECT_TRUE(CloseHandle(target));
  closes = RequestRecorder::Of(ifs::IFSFN_CLOSE);
  // Closing the target adds CLOSE_HANDLE and CLOSE_FINAL to the one request from before, which
  // puts the final one at index 2.
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[2].flags, ifs::CLOSE_FINAL);
}

// Only files of the calling process can be duplicated here. Each row breaks one condition: a
// foreign source process, a foreign target process, a search handle, and a number that is no
// handle.
TEST_F(FileApi, DuplicateHandleRefusesOtherProcessesSearchesAndStaleHandles) {
  HANDLE h = CreateFile("C:\\D2.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WIN32_FIND_DATA data{};
  HANDLE find = FindFirstFile("C:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  const struct {
    HANDLE sourceProcess, source, targetProcess;
  } cases[] = {
      {0x1234, h, GetCurrentProcess()},
      {GetCurrentProcess(), h, 0x1234},
      {GetCurrentProcess(), find, GetCurrentProcess()},
      {GetCurrentProcess(), 0x4321, GetCurrentProcess()},
  };
  for (const auto& c : cases) {
    // Holds a made-up value so that the check below can tell that a refused call sets the target
    // to 0.
    HANDLE target = 0x77;
    EXPECT_FALSE(DuplicateHandle(c.sourceProcess, c.source, c.targetProcess, &target, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(target, 0u);
  }
  // The file and the search, nothing else: the refusals neither created a handle nor closed one of
  // these.
  EXPECT_EQ(LiveHandleCount(), 2u);
  EXPECT_TRUE(FindClose(find));
  EXPECT_TRUE(CloseHandle(h));
}

// ---- Handles that are not live -------------------------------------------------------

TEST_F(FileApi, CallsOnHandlesThatAreNotLiveOrOfTheWrongKindAnswerInvalidHandle) {
  HostWrite("K.DAT", "k");
  HANDLE file = CreateFile("C:\\K.DAT", kReadWrite, kShareAll, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WIN32_FIND_DATA data{};
  HANDLE find = FindFirstFile("C:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // A number that was a valid handle a moment ago. No handle is opened after this close, so the
  // number cannot have been given out again.
  HANDLE closed = CreateFile("C:\\K.DAT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_TRUE(CloseHandle(closed));
  // Installed after the setup, so whatever it records was caused by the calls on bad handles.
  RequestRecorder::Install();

  char buffer[4];
  DWORD count = 0;
  FILETIME time{};
  // The calls report failure in different ways, as FALSE, INVALID_SET_FILE_POINTER or
  // INVALID_FILE_SIZE. Each wrapper turns its own way into true or false, so one loop can check
  // them alike.
  const std::pair<const char*, std::function<bool(HANDLE)>> fileCalls[] = {
      {"ReadFile", [&](HANDLE h) { return ReadFile(h, buffer, 4, &count) != FALSE; }},
      {"WriteFile", [&](HANDLE h) { return WriteFile(h, "x", 1, &count) != FALSE; }},
      {"SetFilePointer",
       [](HANDLE h) { return SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER; }},
      {"SetEndOfFile", [](HANDLE h) { return SetEndOfFile(h) != FALSE; }},
      {"GetFileSize", [](HANDLE h) { return GetFileSize(h, nullptr) != INVALID_FILE_SIZE; }},
      {"GetFileTime", [&](HANDLE h) { return GetFileTime(h, nullptr, nullptr, &time) != FALSE; }},
      {"SetFileTime", [&](HANDLE h) { return SetFileTime(h, nullptr, nullptr, &time) != FALSE; }},
      {"CloseHandle", [](HANDLE h) { return CloseHandle(h) != FALSE; }},
  };
  // Kept apart from the file calls because, further down, each group is run on the other group's
  // live handle.
  const std::pair<const char*, std::function<bool(HANDLE)>> findCalls[] = {
      {"FindNextFile", [&](HANDLE h) { return FindNextFile(h, &data) != FALSE; }},
      {"FindClose", [](HANDLE h) { return FindClose(h) != FALSE; }},
  };
  for (HANDLE bad : {HANDLE{0}, INVALID_HANDLE_VALUE, HANDLE{0x1234}, closed}) {
    for (const auto& [name, call] : fileCalls) {
      SCOPED_TRACE(::testing::Message() << name << " on " << std::hex << bad);
      EXPECT_FALSE(call(bad));
      EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
    }
    for (const auto& [name, call] : findCalls) {
      SCOPED_TRACE(::testing::Message() << name << " on " << std::hex << bad);
      EXPECT_FALSE(call(bad));
      EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(DeviceIoControl(bad, 1, 0, 0, 0, 0, &count));
    EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // A search handle is no file handle and a file handle no search handle.
  for (const auto& [name, call] : fileCalls) {
    SCOPED_TRACE(name);
    // Includes CloseHandle, which must refuse a search handle and leave it open for the FindClose
    // at the end.
    EXPECT_FALSE(call(find));
    EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
  }
  for (const auto& [name, call] : findCalls) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(file));
    EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // A file handle is a handle, but not one a device answers.
  EXPECT_FALSE(DeviceIoControl(file, 1, 0, 0, 0, 0, &count));
  // Another error than for dead handles: the handle is found, but what it stands for takes no
  // control codes.
  EXPECT_W32(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(RequestRecorder::Seen().empty());

  // Both closes succeed, so the calls of the wrong kind did no harm to the two live handles.
  EXPECT_TRUE(FindClose(find));
  EXPECT_TRUE(CloseHandle(file));
}

// ---- Names ---------------------------------------------------------------------------

TEST_F(FileApi, RelativeNamesResolveAgainstTheCurrentDirectory) {
  ASSERT_TRUE(CreateDirectory("C:\\DOCS"));
  ASSERT_TRUE(CreateDirectory("C:\\DOCS\\SUB"));
  // The trailing backslash is accepted here but is not part of the name reported afterwards.
  ASSERT_TRUE(SetCurrentDirectory("C:\\DOCS\\SUB\\"));
  char text[64];
  EXPECT_EQ(GetCurrentDirectory(sizeof text, text), 11u);
  EXPECT_STREQ(text, "C:\\DOCS\\SUB");
  // The name has 11 characters. When it fits, the result leaves out the terminator; when the
  // buffer is too small, the result includes it, hence 12.
  EXPECT_EQ(GetCurrentDirectory(11, text), 12u);  // no room for the terminator: the room needed

  // All names start from C:\DOCS\SUB. Four steps up from a depth of two stop at the root, a drive
  // letter without a backslash means the current directory of that drive, and forward or doubled
  // slashes count as one separator.
  const std::pair<const char*, const char*> cases[] = {
      {"HERE.TXT", "DOCS/SUB/HERE.TXT"},      {"..\\UP.TXT", "DOCS/UP.TXT"},
      {"..\\..\\..\\..\\TOP.TXT", "TOP.TXT"}, {".\\.\\DOT.TXT", "DOCS/SUB/DOT.TXT"},
      {"\\ROOTED.TXT", "ROOTED.TXT"},         {"C:DRIVEREL.TXT", "DOCS/SUB/DRIVEREL.TXT"},
      {"c:/docs//FWD.TXT", "DOCS/FWD.TXT"},
  };
  for (const auto& [name, host] : cases) {
    SCOPED_TRACE(name);
    HANDLE h = CreateFile(name, GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Each file holds the name it was opened by, so the host file found below can be matched to
    // its own row.
    EXPECT_TRUE(WriteAll(h, name));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(HostRead(host), name);
  }

  ASSERT_TRUE(SetCurrentDirectory(".."));
  EXPECT_EQ(GetCurrentDirectory(sizeof text, text), 7u);
  EXPECT_STREQ(text, "C:\\DOCS");
  // A file or a missing directory cannot become the current directory.
  EXPECT_FALSE(SetCurrentDirectory("UP.TXT"));
  EXPECT_W32(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectory("C:\\MISSING"));
  EXPECT_W32(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Both refusals must leave the directory as it was.
  GetCurrentDirectory(sizeof text, text);
  EXPECT_STREQ(text, "C:\\DOCS");
}

TEST_F(FileApi, BadNamesAreRefusedBeforeAnyRequest) {
  ASSERT_TRUE(CreateDirectory("C:\\SUB"));
  ASSERT_TRUE(SetCurrentDirectory("C:\\SUB"));
  // Installed after the directory is made and entered, since those steps may send requests of
  // their own.
  RequestRecorder::Install();
  const std::string tooLong = "C:\\" + std::string(257, 'n');  // 260 characters
  const std::string resolvesLongest = std::string(252, 'r');   // "C:\SUB\" and 252: 259 characters
  // Short enough as given, but "C:\SUB\" in front brings it to 260 characters. The limit therefore
  // applies to the resolved name.
  const std::string resolvesTooLong = resolvesLongest + "r";
  const struct {
    const char* name;
    DWORD error;
  } cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {"", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\F.TXT", ERROR_PATH_NOT_FOUND},
      {"C:\\A<B.TXT", ERROR_INVALID_NAME},
      {"C:\\A|B.TXT", ERROR_INVALID_NAME},
      {"C:\\A\"B.TXT", ERROR_INVALID_NAME},
      {"C:\\A:B.TXT", ERROR_INVALID_NAME},
      {"1:\\F.TXT", ERROR_INVALID_NAME},
      {"C:\\*\\F.TXT", ERROR_INVALID_NAME},
      {"C:\\F*.TXT", ERROR_INVALID_NAME},
      {"C:\\F?.TXT", ERROR_INVALID_NAME},
      {"C:\\SUB\\", ERROR_INVALID_NAME},
      {tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {resolvesTooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
  };
  // CREATE_ALWAYS would leave a file behind for any name that slipped through, which the empty
  // record and the empty directory below rule out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    EXPECT_EQ(CreateFile(c.name, kReadWrite, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_W32(GetLastError(), c.error);
  }
  EXPECT_TRUE(RequestRecorder::Seen().empty());
  EXPECT_TRUE(HostList("SUB").empty());

  // Exactly 259 characters, given or resolved, are sent.
  const std::string longest = "C:\\" + std::string(200, 'a') + "\\" + std::string(55, 'b');
  ASSERT_EQ(longest.size(), 259u);
  // The call fails as nothing has this name; what matters is that the request was sent, which the
  // record shows.
  EXPECT_EQ(GetFileAttributes(longest.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes(resolvesLongest.c_str()), INVALID_FILE_ATTRIBUTES);
  auto seen = RequestRecorder::Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Requests carry the path without the drive, so the two characters "C:" are dropped for the
  // comparison.
  EXPECT_EQ(seen[0].path, longest.substr(2));
  EXPECT_EQ(seen[1].path, "\\SUB\\" + resolvesLongest);
}

TEST_F(FileApi, DeleteRemovesHiddenAndSystemFilesButNotReadOnlyOnes) {
  // Each file gets an attribute of its own, except the first, which stays plain for comparison.
  for (const char* name : {"N.DAT", "H.DAT", "S.DAT", "R.DAT"}) HostWrite(name, name);
  ASSERT_TRUE(SetFileAttributes("C:\\H.DAT", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributes("C:\\S.DAT", FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributes("C:\\R.DAT", FILE_ATTRIBUTE_READONLY));
  struct stat st {};
  ASSERT_EQ(stat(Host("R.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u) << "read-only shows on the host as a clear write bit";

  EXPECT_TRUE(DeleteFile("C:\\N.DAT"));
  EXPECT_TRUE(DeleteFile("C:\\H.DAT"));
  EXPECT_TRUE(DeleteFile("C:\\S.DAT"));
  EXPECT_FALSE(DeleteFile("C:\\R.DAT"));
  // A file that exists but is read-only is told apart from one that is missing, which answers
  // ERROR_FILE_NOT_FOUND.
  EXPECT_W32(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFile("C:\\GONE.DAT"));
  EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(HostList(""), std::vector<std::string>{"R.DAT"});

  // Setting FILE_ATTRIBUTE_NORMAL clears read-only and gives the host its write bit back, after
  // which the delete goes through.
  ASSERT_TRUE(SetFileAttributes("C:\\R.DAT", FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(stat(Host("R.DAT").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_TRUE(DeleteFile("C:\\R.DAT"));
  EXPECT_TRUE(HostList("").empty());
}

TEST_F(FileApi, DeleteWithWildcardsRemovesTheMatchingFiles) {
  for (const char* name : {"A.TMP", "b.tmp", "KEEP.TXT", "TMP"}) HostWrite(name, name);
  // The match ignores case, so b.tmp goes as well. The file called TMP stays because it has no dot
  // and extension.
  ASSERT_TRUE(DeleteFile("C:\\*.TMP"));
  EXPECT_EQ(HostList(""), (std::vector<std::string>{"KEEP.TXT", "TMP"}));
}

TEST_F(FileApi, MoveFileRenamesFilesAndDirectoriesOnOneDriveOnly) {
  HostWrite("OLD.TXT", "old");
  HostWrite("TAKEN.TXT", "taken");
  ASSERT_TRUE(CreateDirectory("C:\\DIR"));
  RequestRecorder::Install();

  // Unlike rename on Linux, the move does not replace an existing target; both files must keep
  // their contents.
  EXPECT_FALSE(MoveFile("C:\\OLD.TXT", "C:\\TAKEN.TXT"));
  EXPECT_W32(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(HostRead("OLD.TXT"), "old");
  EXPECT_EQ(HostRead("TAKEN.TXT"), "taken");

  // The refused move above may have sent requests, so the number so far is remembered and compared
  // instead of expecting none.
  size_t sent = RequestRecorder::Seen().size();
  EXPECT_FALSE(MoveFile("C:\\OLD.TXT", "D:\\OLD.TXT"));
  EXPECT_W32(GetLastError(), ERROR_NOT_SAME_DEVICE);
  // Two different drive letters are enough to refuse the move, without asking any file system.
  EXPECT_EQ(RequestRecorder::Seen().size(), sent);

  ASSERT_TRUE(MoveFile("C:\\OLD.TXT", "C:\\DIR\\NEW.TXT"));
  // Renaming the directory takes along the file that was just moved into it.
  ASSERT_TRUE(MoveFile("C:\\DIR", "C:\\MOVED"));
  EXPECT_EQ(HostRead("MOVED/NEW.TXT"), "old");
  EXPECT_EQ(HostList(""), (std::vector<std::string>{"MOVED", "TAKEN.TXT"}));
}

TEST_F(FileApi, DirectoriesAreMadeAndRemovedOnTheHost) {
  ASSERT_TRUE(CreateDirectory("C:\\A"));
  // A trailing backslash is fine for a directory, whereas CreateFile refuses it as an invalid
  // name.
  ASSERT_TRUE(CreateDirectory("C:\\A\\B\\"));
  EXPECT_TRUE(std::filesystem::is_directory(Host("A/B")));
  // Only the last part of the path is created; the missing parent X makes the call fail.
  EXPECT_FALSE(CreateDirectory("C:\\X\\Y"));
  EXPECT_W32(GetLastError(), ERROR_PATH_NOT_FOUND);
  DWORD attributes = GetFileAttributes("C:\\A\\");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // A still contains B, so the order of removal has to be from the inside out.
  EXPECT_FALSE(RemoveDirectory("C:\\A"));
  EXPECT_W32(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(RemoveDirectory("C:\\A\\B"));
  EXPECT_TRUE(RemoveDirectory("C:\\A"));
  EXPECT_FALSE(HostExists("A"));
}

TEST_F(FileApi, AttributesOfMissingNamesAndOfAnUnmountedDrive) {
  SetLastError(0);
  EXPECT_EQ(GetFileAttributes("C:\\NONE.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
  // With no such drive the error names the drive, not the file, and CreateFile below answers in
  // the same way.
  EXPECT_EQ(GetFileAttributes("Q:\\NONE.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_W32(GetLastError(), ERROR_INVALID_DRIVE);
  EXPECT_EQ(CreateFile("Q:\\NONE.TXT", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_W32(GetLastError(), ERROR_INVALID_DRIVE);
}

// ---- Searches --------------------------------------------------------------------------

TEST_F(FileApi, SearchesListWhatTheHostHoldsIncludingHiddenFilesAndDirectories) {
  HostWrite("A.TXT", "a");
  HostWrite("B.DOC", "bb");
  HostWrite("Long Name.txt", "long");
  HostWrite("H.TXT", "hidden");
  ASSERT_TRUE(SetFileAttributes("C:\\H.TXT", FILE_ATTRIBUTE_HIDDEN));
  // Made directly on the host, so the search has to report an entry that the API did not create.
  std::filesystem::create_directory(Host("SUB"));

  EXPECT_EQ(ListThroughApi("C:\\*"), HostList(""));
  // Hidden files are listed like the others, and the lower-case ".txt" matches as well.
  EXPECT_EQ(ListThroughApi("C:\\*.TXT"), (std::vector<std::string>{"A.TXT", "H.TXT", "Long Name.txt"}));
  // The result carries the host's spelling, not that of the pattern.
  EXPECT_EQ(ListThroughApi("C:\\b.doc"), std::vector<std::string>{"B.DOC"});

  WIN32_FIND_DATA data{};
  HANDLE find = FindFirstFile("C:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int seen = 0;
  do {
    SCOPED_TRACE(data.cFileName);
    ++seen;
    std::string name = data.cFileName;
    if (name == "SUB") {
      EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    } else {
      EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
      EXPECT_EQ(data.nFileSizeLow, std::filesystem::file_size(Host(name)));
    }
    EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0, name == "H.TXT");
  } while (FindNextFile(find, &data));
  EXPECT_W32(GetLastError(), ERROR_NO_MORE_FILES);
  // Four files and one directory; no entries for "." or ".." are counted at the root.
  EXPECT_EQ(seen, 5);
  // Asking again after the end gives the same answer and does not start the search over.
  EXPECT_FALSE(FindNextFile(find, &data));  // still at the end
  EXPECT_W32(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));

  // A pattern without matches and a plain missing name give the same error, and no handle that
  // would need closing.
  for (const char* none : {"C:\\NOPE*", "C:\\NOPE.TXT"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(FindFirstFile(none, &data), INVALID_HANDLE_VALUE);
    EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(FindFirstFile("C:\\*", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_W32(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Times and disk space --------------------------------------------------------------

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// A FILETIME counts units of 100 nanoseconds, 10,000,000 to the second, split into two 32-bit
// halves. One second after the Unix epoch is 116444736010000000. Negative seconds work too,
// because the unsigned arithmetic wraps round to the earlier time.
FILETIME FileTimeOfUnix(int64_t seconds) {
  uint64_t t = kUnixEpochAsFileTime + static_cast<uint64_t>(seconds) * 10000000ull;
  return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(FileApi, FileTimesSetThroughTheApiAreTheHostsTimes) {
  HANDLE h = CreateFile("C:\\T.DAT", kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Three clearly different times, so a mix-up between the three parameters would show.
  const FILETIME created = FileTimeOfUnix(1000000000);
  const FILETIME accessed = FileTimeOfUnix(1100000000);
  const FILETIME written = FileTimeOfUnix(1200000000);
  ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));

  struct stat st {};
  ASSERT_EQ(stat(Host("T.DAT").c_str(), &st), 0);
  // The host is asked while the handle is still open; the times must not wait for the close.
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1100000000);

  FILETIME c{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_TRUE(SameTime(c, created));
  EXPECT_TRUE(SameTime(a, accessed));
  EXPECT_TRUE(SameTime(w, written));

  // Only the times given are touched.
  const FILETIME later = FileTimeOfUnix(1300000000);
  // A null pointer means that this time stays as it is, so creation and access are read back and
  // compared.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
  ASSERT_TRUE(GetFileTime(h, &c, &a, nullptr));
  EXPECT_TRUE(SameTime(c, created));
  EXPECT_TRUE(SameTime(a, accessed));
  EXPECT_TRUE(CloseHandle(h));
  ASSERT_EQ(stat(Host("T.DAT").c_str(), &st), 0);
  // Checked after the close, which may not put a modification time of its own over the one that
  // was set.
  EXPECT_EQ(st.st_mtime, 1300000000);
}

TEST_F(FileApi, DiskFreeSpaceDescribesTheHostFileSystem) {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  ASSERT_TRUE(GetDiskFreeSpace("C:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters));
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(drive_.c_str(), &vfs), 0);
  EXPECT_EQ(bytesPerSector, 512u);
  ASSERT_GT(sectorsPerCluster, 0u);
  // Widened before multiplying, so that cluster and disk sizes are not cut to 32 bits.
  const uint64_t cluster = uint64_t{sectorsPerCluster} * bytesPerSector;
  const uint64_t hostTotal = uint64_t{vfs.f_blocks} * vfs.f_frsize;
  // The cluster count is rounded down: the reported size may fall short of the host's by less than
  // one cluster. For a host size of 10.5 clusters the answer must be 10.
  EXPECT_LE(uint64_t{totalClusters} * cluster, hostTotal);
  EXPECT_GT(uint64_t{totalClusters} * cluster + cluster, hostTotal);
  // Free space can change at any moment on a host in use, so it is only held against the total.
  EXPECT_LE(freeClusters, totalClusters);

  DWORD again = 0;
  // Each output pointer may be null. The total is asked for because it stays the same between two
  // calls.
  ASSERT_TRUE(GetDiskFreeSpace(nullptr, nullptr, nullptr, nullptr, &again));  // the current directory's drive
  EXPECT_EQ(again, totalClusters);
  EXPECT_FALSE(GetDiskFreeSpace("Q:\\", nullptr, nullptr, nullptr, nullptr));
  EXPECT_W32(GetLastError(), ERROR_INVALID_DRIVE);
}

// ---- Threads ---------------------------------------------------------------------------

TEST_F(FileApi, LastErrorBelongsToTheCallingThread) {
  SetLastError(0);
  EXPECT_EQ(GetFileAttributes("C:\\NONE.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Marker values, so the 0 expected from the new thread must really have been read there.
  DWORD otherBefore = 0xDEAD, otherAfter = 0xDEAD;
  std::thread other([&] {
    otherBefore = GetLastError();
    CloseHandle(0x1234);
    otherAfter = GetLastError();
  });
  // The values written by the thread may only be read after the join.
  other.join();
  EXPECT_EQ(otherBefore, 0u);
  EXPECT_EQ(otherAfter, ERROR_INVALID_HANDLE);
  // The other thread's ERROR_INVALID_HANDLE must not replace the error this thread had before.
  EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileApi, ThreadsWorkOnTheirOwnFilesAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kChunks = 32;
  // Each thread notes its failures in its own list and the test compares them at the end, so one
  // thread's trouble does not stop the others.
  std::vector<std::string> failures = RunConcurrently(kThreads, [](int t, ThreadFailures& failed) {
    // The thread number keeps the names apart, so that exclusive opens and CREATE_NEW do not
    // collide.
    std::string name = "C:\\T" + std::to_string(t) + ".DAT";
    HANDLE h = CreateFile(name.c_str(), kReadWrite, 0, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return failed.Add("open " + std::to_string(GetLastError()));
    HANDLE dup = 0;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      failed.Add("duplicate");
    }
    std::string expected;
    for (int i = 0; i < kChunks; ++i) {
      // Lengths run from 1000 to 1031, 32496 bytes in all, with one letter per thread so that
      // bytes from another thread's file would stand out.
      std::string chunk(1000 + i, static_cast<char>('a' + t));
      expected += chunk;
      // Alternates between the two handles. The chunks line up only because both share one
      // position.
      if (!WriteAll(i % 2 == 0 ? h : dup, chunk)) failed.Add("write");
    }
    if (GetFileSize(dup, nullptr) != expected.size()) failed.Add("size");
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    // The rewind went through the other handle. Ten bytes more than expected are requested, so a
    // file that grew too long fails as well.
    if (ReadSome(dup, static_cast<DWORD>(expected.size() + 10)) != expected) failed.Add("read back");
    CloseHandle(dup);
    CloseHandle(h);
    // Comes after both closes because the open shares nothing.
    if (!DeleteFile(name.c_str())) failed.Add("delete");
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(HostList("").empty());
}

}  // namespace
}  // namespace vaultix::win32
