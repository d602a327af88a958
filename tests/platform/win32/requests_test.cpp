// The requests that each call of the ring-3 API sends down the hook chain,
// as a hook sees them: function, drive, flags, options, attributes, path.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/processor.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "tests/platform/win32/host_drive_fixture.h"
#include "tests/support/hook_shim.h"
#include "tests/support/w32_assert.h"

namespace vaultix::win32 {
namespace {

using testing::HostDriveTest;
using testing::RequestRecorder;
using testing::SeenRequest;

// Runs win32 calls against a C: drive backed by a host directory and compares the requests that
// reach the hook chain with tables of expected fields. The fixture mounts the drive and writes
// known files first and installs the recorder last, so the requests of the set-up stay out of the
// log. A check then empties the log, makes its calls, takes a copy of the log and compares it by
// position. The last test adds a second hook above the recorder, which parks a read while its
// handle is closed. The log and the gate are shared by the whole process, so the tests reset them
// before use.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The fields by which a name call is judged. The drive has no field because ExpectRequests demands
// kDriveC of each request, and aux defaults to "" because just the rename row carries a second
// path.
struct Expected {
  uint32_t function;
  uint32_t flags;
  uint32_t options;
  uint32_t attr;
  std::string path;
  std::string aux = "";
};

// Text for the trace of a failed check, so that one wrong field is shown together with the rest of
// its request. Numbers come out in decimal: an attr of 0x27 reads 39.
std::string Describe(const SeenRequest& r) {
  return "fn " + std::to_string(r.function) + " drive " + std::to_string(r.drive) + " flags " +
         std::to_string(r.flags) + " options " + std::to_string(r.options) + " attr " + std::to_string(r.attr) +
         " path '" + r.path + "' aux '" + r.aux + "'";
}

// Compares by index, so the order of the requests counts as well as their content. A different
// count ends the function at the ASSERT, which keeps expected[i] in range; that return leaves only
// this helper, and the caller goes on.
void ExpectRequests(const std::vector<SeenRequest>& seen, const std::vector<Expected>& expected) {
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i << ": " << Describe(seen[i]));
    EXPECT_EQ(seen[i].function, expected[i].function);
    EXPECT_EQ(seen[i].drive, testing::kDriveC);
    EXPECT_EQ(seen[i].flags, expected[i].flags);
    EXPECT_EQ(seen[i].options, expected[i].options);
    EXPECT_EQ(seen[i].attr, expected[i].attr);
    EXPECT_EQ(seen[i].path, expected[i].path);
    EXPECT_EQ(seen[i].aux, expected[i].aux);
  }
}

class Requests : public HostDriveTest {
 protected:
  // The base comes first because it mounts the drive and sets the directory that Host() builds on.
  // It also calls SetCurrentDirectory, which sends a request, so the recorder goes in after it.
  void SetUp() override {
    HostDriveTest::SetUp();
    MakeFiles();
    RequestRecorder::Install();
  }
  // A.TXT, D\X.TMP and the empty directory EMPTY, as every case expects.
  void MakeFiles() {
    // May run again over what is there: create_directory accepts an existing folder, and HostWrite
    // truncates, so A.TXT gets its ten bytes back after a case that emptied, moved or deleted it.
    std::filesystem::create_directory(Host("D"));
    std::filesystem::create_directory(Host("EMPTY"));
    HostWrite("A.TXT", "0123456789");
    HostWrite("D/X.TMP", "x");
  }
  // Runs `call` and answers what the hook saw during it.
  static std::vector<SeenRequest> During(const std::function<void()>& call) {
    // Without this the opens, closes and restoring calls of the case before would be counted.
    // Seen() hands out a copy, so later requests do not change the answer.
    RequestRecorder::Clear();
    call();
    return RequestRecorder::Seen();
  }
};

struct PathCallCase {
  const char* name;
  // Each call folds its own sign of failure, an invalid handle, INVALID_FILE_ATTRIBUTES or FALSE,
  // into one bool.
  std::function<bool()> call;  // true when the call succeeded
  std::vector<Expected> expected;
};

TEST_F(Requests, EachNameCallSendsTheRequestOfItsWin9xCounterpart) {
  using namespace ifs;
  // Shared with the calls in the table: an open or a find leaves its handle here, and the end of
  // the loop closes it.
  HANDLE opened = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATA data{};
  // Builds a call that runs later, inside During. The arguments are captured by value because they
  // are gone once this lambda returns; `opened` goes by reference so that the loop sees the
  // handle.
  auto open = [&](const char* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes = 0) {
    return [&opened, name, access, share, disposition, attributes] {
      opened = CreateFile(name, access, share, disposition, attributes);
      return opened != INVALID_HANDLE_VALUE;
    };
  };
  // Share modes are inverted on the way down: the API names what others may do, the request what
  // they may not. FILE_SHARE_READ alone becomes SHARE_DENYWRITE, and 0 becomes
  // SHARE_DENYREADWRITE. Attributes are filtered: HIDDEN | NORMAL arrives as HIDDEN, and 0xFF in
  // SetFileAttributes as 0x27. The path loses its drive, and "C:\EMPTY\" its last backslash too.
  const PathCallCase cases[] = {
      {"open existing for reading",
       open("C:\\A.TXT", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
       {{IFSFN_OPEN, ACCESS_READONLY | SHARE_DENYWRITE, ACTION_OPENEXISTING, 0, "\\A.TXT"}}},
      {"create new, write-only, deny all, hidden",
       open("C:\\D\\N.TXT", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL),
       {{IFSFN_OPEN, ACCESS_WRITEONLY | SHARE_DENYREADWRITE, ACTION_CREATENEW, FILE_ATTRIBUTE_HIDDEN, "\\D\\N.TXT"}}},
      {"create always, read/write, deny none",
       open("C:\\A.TXT", kReadWrite, kShareAll, CREATE_ALWAYS),
       {{IFSFN_OPEN, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_CREATEALWAYS, 0, "\\A.TXT"}}},
      {"open always, sharing writes only",
       open("C:\\A.TXT", kReadWrite, FILE_SHARE_WRITE, OPEN_ALWAYS),
       {{IFSFN_OPEN, ACCESS_READWRITE | SHARE_DENYREAD, ACTION_OPENALWAYS, 0, "\\A.TXT"}}},
      {"truncate existing",
       open("C:\\A.TXT", GENERIC_WRITE, kShareAll, TRUNCATE_EXISTING),
       {{IFSFN_OPEN, ACCESS_WRITEONLY | SHARE_DENYNONE, ACTION_REPLACEEXISTING, 0, "\\A.TXT"}}},
      {"open without access rights",
       open("C:\\A.TXT", 0, kShareAll, OPEN_EXISTING),
       {{IFSFN_OPEN, ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, 0, "\\A.TXT"}}},
      {"delete",
       [] { return DeleteFile("C:\\A.TXT") != FALSE; },
       {{IFSFN_DELETE, 0, 0, kDeleteAttributeMask, "\\A.TXT"}}},
      {"delete with wildcards",
       [] { return DeleteFile("C:\\D\\*.T?P") != FALSE; },
       {{IFSFN_DELETE, 0, 0, kDeleteAttributeMask | FILE_FLAG_WILDCARDS, "\\D\\*.T?P"}}},
      {"rename",
       [] { return MoveFile("C:\\A.TXT", "C:\\D\\B.TXT") != FALSE; },
       {{IFSFN_RENAME, 0, 0, kRenameAttributeMask, "\\A.TXT", "\\D\\B.TXT"}}},
      {"create directory", [] { return CreateDirectory("C:\\E") != FALSE; }, {{IFSFN_DIR, CREATE_DIR, 0, 0, "\\E"}}},
      {"remove directory",
       [] { return RemoveDirectory("C:\\EMPTY\\") != FALSE; },
       {{IFSFN_DIR, DELETE_DIR, 0, 0, "\\EMPTY"}}},
      {"current directory",
       [] { return SetCurrentDirectory("C:\\D") != FALSE; },
       {{IFSFN_DIR, CHECK_DIR, 0, 0, "\\D"}}},
      {"get attributes",
       [] { return GetFileAttributes("C:\\A.TXT") != INVALID_FILE_ATTRIBUTES; },
       {{IFSFN_FILEATTRIB, GET_ATTRIBUTES, 0, 0, "\\A.TXT"}}},
      {"set attributes",
       [] { return SetFileAttributes("C:\\A.TXT", 0xFF) != FALSE; },
       {{IFSFN_FILEATTRIB, SET_ATTRIBUTES, 0, 0x27, "\\A.TXT"}}},
      {"find with wildcards",
       [&] {
         // A wildcard in the name adds FILE_FLAG_WILDCARDS to the search mask, as it does to the
         // mask of a delete; the next row has none and sends the bare mask.
         opened = FindFirstFile("C:\\*.TXT", &data);
         return opened != INVALID_HANDLE_VALUE;
       },
       {{IFSFN_FINDOPEN, 0, 0, kFindSearchMask | FILE_FLAG_WILDCARDS, "\\*.TXT"}}},
      {"find one name",
       [&] {
         opened = FindFirstFile("C:\\A.TXT", &data);
         return opened != INVALID_HANDLE_VALUE;
       },
       {{IFSFN_FINDOPEN, 0, 0, kFindSearchMask, "\\A.TXT"}}},
      {"disk space",
       [] { return GetDiskFreeSpace("C:\\D", nullptr, nullptr, nullptr, nullptr) != FALSE; },
       {{IFSFN_GETDISKINFO, 0, 0, 0, ""}}},
  };
  for (const PathCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for the cases that open nothing, or the clean-up would close the handle value of an
    // earlier case again.
    opened = INVALID_HANDLE_VALUE;
    bool succeeded = false;
    ExpectRequests(During([&] { succeeded = c.call(); }), c.expected);
    EXPECT_TRUE(succeeded) << GetLastError();
    // Undo what the call did, so that every case starts alike.
    if (opened != INVALID_HANDLE_VALUE && !CloseHandle(opened)) FindClose(opened);
    // Leaves C:\D, which the current directory case made current, before that folder is removed on
    // the host.
    SetCurrentDirectory("C:\\");
    // Has to precede MakeFiles: with the read-only bit of 0x27 still set, rewriting A.TXT on the
    // host could fail. After the delete and rename cases there is no A.TXT, and the result is
    // ignored.
    SetFileAttributes("C:\\A.TXT", 0);
    // Takes N.TXT and B.TXT along, which the create and rename cases put there. remove_all accepts
    // a path that does not exist, as E does in all cases but one.
    std::filesystem::remove_all(Host("D"));
    std::filesystem::remove_all(Host("E"));
    MakeFiles();
  }
}

// One handle goes through a row of calls, and the whole sequence is compared. The position is kept
// above the chain: reads and writes carry it in pos, and a move from FILE_BEGIN changes it
// silently, while a move from FILE_END and GetFileSize each send a seek.
TEST_F(Requests, HandleCallsCarryTheOpensFileHandleAndTheKeptPosition) {
  using namespace ifs;
  HANDLE h = CreateFile("C:\\A.TXT", kReadWrite, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<SeenRequest> opens = RequestRecorder::Of(IFSFN_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  // Drops the open, so that index 0 of the log is the first read.
  RequestRecorder::Clear();

  char buffer[16];
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(h, buffer, 4, &count));               // at 0, reads 4
  ASSERT_TRUE(WriteFile(h, "wxyz", 4, &count));              // at 4
  ASSERT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);  // sends nothing
  ASSERT_TRUE(ReadFile(h, buffer, 16, &count));              // at 6, reads 4 of 16
  // 10 - 6 = 4 bytes are left, yet the request below shows length 16: the recorder copies the
  // fields before it passes the request on.
  ASSERT_EQ(count, 4u);
  ASSERT_EQ(GetFileSize(h, nullptr), 10u);                  // a seek to the end
  ASSERT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);  // a seek to the end
  ASSERT_TRUE(SetEndOfFile(h));                             // zero-length write at 8
  // One call with three times becomes three requests, for creation, last access and modification
  // in that order, both for getting and for setting.
  FILETIME time{};
  ASSERT_TRUE(GetFileTime(h, &time, &time, &time));
  ASSERT_TRUE(SetFileTime(h, &time, &time, &time));
  ASSERT_TRUE(CloseHandle(h));

  // The one CloseHandle gives the last two rows: the close of the handle, then the final close, as
  // no other handle refers to the open.
  const struct {
    uint32_t function, flags, length, pos;
  } expected[] = {
      {IFSFN_READ, 0, 4, 0},
      {IFSFN_WRITE, 0, 4, 4},
      {IFSFN_READ, 0, 16, 6},
      {IFSFN_SEEK, FILE_END, 0, 0},
      {IFSFN_SEEK, FILE_END, 0, 0},
      {IFSFN_WRITE, 0, 0, 8},
      {IFSFN_FILETIMES, GET_CREATION_DATETIME, 0, 0},
      {IFSFN_FILETIMES, GET_LAST_ACCESS_DATETIME, 0, 0},
      {IFSFN_FILETIMES, GET_MODIFY_DATETIME, 0, 0},
      {IFSFN_FILETIMES, SET_CREATION_DATETIME, 0, 0},
      {IFSFN_FILETIMES, SET_LAST_ACCESS_DATETIME, 0, 0},
      {IFSFN_FILETIMES, SET_MODIFY_DATETIME, 0, 0},
      {IFSFN_CLOSE, CLOSE_HANDLE, 0, 0},
      {IFSFN_CLOSE, CLOSE_FINAL, 0, 0},
  };
  std::vector<SeenRequest> seen = RequestRecorder::Seen();
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i << ": " << Describe(seen[i]));
    EXPECT_EQ(seen[i].function, expected[i].function);
    EXPECT_EQ(seen[i].flags, expected[i].flags);
    EXPECT_EQ(seen[i].length, expected[i].length);
    EXPECT_EQ(seen[i].pos, expected[i].pos);
    EXPECT_EQ(seen[i].options, 0u);
    EXPECT_EQ(seen[i].fh, seen[0].fh) << "every request names the open's file handle";
    EXPECT_EQ(seen[i].path, "");
  }
  // "0123456789" becomes "0123wxyz89" by the write at 4, and the end set at 8 cuts off "89".
  EXPECT_EQ(HostRead("A.TXT"), "0123wxyz");
}

TEST_F(Requests, SearchHandlesCarryTheFindHandle) {
  using namespace ifs;
  // Gives the pattern two matches with A.TXT: the find open answers one, the first FindNextFile
  // the other, and the second call meets the end.
  HostWrite("B.TXT", "b");
  WIN32_FIND_DATA data{};
  HANDLE find = FindFirstFile("C:\\*.TXT", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(FindNextFile(find, &data));
  EXPECT_FALSE(FindNextFile(find, &data));
  ASSERT_TRUE(FindClose(find));
  std::vector<SeenRequest> seen = RequestRecorder::Seen();
  ASSERT_EQ(seen.size(), 4u);
  const uint32_t functions[] = {IFSFN_FINDOPEN, IFSFN_FINDNEXT, IFSFN_FINDNEXT, IFSFN_FINDCLOSE};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(Describe(seen[i]));
    EXPECT_EQ(seen[i].function, functions[i]);
    // Request 0 is left out because the recorder copied its fh on the way down, before the find
    // open could fill in a handle.
    if (i > 0) {
      EXPECT_EQ(seen[i].fh, seen[1].fh);
    }
  }
  EXPECT_W32(seen[2].result, ERROR_NO_MORE_FILES);
}

// A hook above the recorder that holds a read inside the chain until the
// test lets it go, with the processor given up meanwhile (as a file system
// that waits for the disk does).
struct ReadGate {
  std::mutex mutex;
  // Serves both directions, the hook telling that it has entered and the test telling it to go on,
  // so each wait names its own flag. The flags are read and written under the mutex.
  std::condition_variable changed;
  // While false, reads pass the hook without stopping.
  bool armed = false;
  bool entered = false;
  bool open = false;
  vaultix::testing::HookShim shim;
};
// Global because GatedHook has no parameter through which a context could reach it.
ReadGate gate;

// Stops reads alone, so the close sent by the test's thread gets through while the read waits.
uint32_t GatedHook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags, uint32_t codePage,
                   ifs::ioreq* ir) {
  if (function == ifs::IFSFN_READ) {
    // Declared before the lock and so destroyed after it: the mutex is free again before the
    // processor is taken back, and both happen before the request is passed on.
    platform::ProcessorReleased released;
    std::unique_lock<std::mutex> lock(gate.mutex);
    if (gate.armed) {
      gate.entered = true;
      gate.changed.notify_all();
      gate.changed.wait(lock, [] { return gate.open; });
    }
  }
  return gate.shim.PassOn(fsd, function, drive, resourceFlags, codePage, ir);
}

TEST_F(Requests, ClosingTheLastHandleDuringACallDefersTheFinalCloseToTheCallsEnd) {
  HANDLE h = CreateFile("C:\\A.TXT", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.armed = true;
    // The gate outlives a test, so flags from an earlier run are put back before the hook goes in.
    gate.entered = gate.open = false;
  }
  // Goes in above the recorder, so the held read has not reached the log yet.
  gate.shim.Install(GatedHook);
  RequestRecorder::Clear();

  std::string readBack;
  BOOL readOk = FALSE;
  std::thread reader([&] {
    char buffer[10];
    DWORD count = 0;
    readOk = ReadFile(h, buffer, sizeof buffer, &count);
    readBack.assign(buffer, count);
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [] { return gate.entered; });
  }
  EXPECT_TRUE(CloseHandle(h));  // the read is still inside the chain
  // Copied while the read is held but asserted after the join: an ASSERT that returned from here
  // would destroy a running std::thread, which ends the process.
  std::vector<SeenRequest> closes = RequestRecorder::Of(ifs::IFSFN_CLOSE);
  EXPECT_EQ(LiveHandleCount(), 0u);

  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.armed = false;
  }
  gate.changed.notify_all();
  reader.join();
  // Only the handle's own close came while the read ran.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].flags, ifs::CLOSE_HANDLE);
  EXPECT_TRUE(readOk);
  EXPECT_EQ(readBack, "0123456789");
  // The order proves the deferral: the handle's close, the read that had been held, and last the
  // final close, sent when the read was over.
  std::vector<SeenRequest> seen = RequestRecorder::Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].function, ifs::IFSFN_CLOSE);
  EXPECT_EQ(seen[1].function, ifs::IFSFN_READ);
  EXPECT_EQ(seen[2].function, ifs::IFSFN_CLOSE);
  EXPECT_EQ(seen[2].flags, ifs::CLOSE_FINAL);
}

}  // namespace
}  // namespace vaultix::win32
