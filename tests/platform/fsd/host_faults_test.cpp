// Host failures injected through the FSD's table of host calls: what a
// request reports for ENOSPC, EDQUOT and EIO at the host call it makes,
// and that the file, the directory and the FSD's name bookkeeping are as
// they were when a request fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fsd/host_calls.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// The one fault armed at a time: the host call `call` fails with `err`
// once `passes` calls of it have gone through (a pwrite that passes may be
// cut to `shortWrite` bytes, as a disk that fills part way cuts it).
// `key`, when set, limits an attribute call to that attribute.
struct Fault {
  std::string call;
  int err = 0;
  int passes = 0;
  size_t shortWrite = 0;
  std::string key;
  int tripped = 0;
};
Fault fault;

Fault On(const char* call, int err, int passes = 0, size_t shortWrite = 0, const char* key = "") {
  Fault f;
  f.call = call;
  f.err = err;
  f.passes = passes;
  f.shortWrite = shortWrite;
  f.key = key;
  return f;
}

bool Trip(const char* call, const char* key = nullptr) {
  if (fault.call != call) return false;
  if (!fault.key.empty() && (key == nullptr || fault.key != key)) return false;
  if (fault.passes > 0) {
    --fault.passes;
    return false;
  }
  ++fault.tripped;
  errno = fault.err;
  return true;
}

const HostCalls& Real() { return RealHostCalls(); }

HostCalls FaultyCalls() {
  HostCalls calls = Real();
  calls.openat = [](int dir, const char* name, int flags, mode_t mode) {
    return (flags & O_CREAT) && Trip("openat-create") ? -1 : Real().openat(dir, name, flags, mode);
  };
  calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    return Trip("pread") ? -1 : Real().pread(fd, buffer, count, offset);
  };
  calls.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    const bool passing = fault.call == "pwrite" && fault.passes > 0;
    if (Trip("pwrite")) return -1;
    if (passing && fault.shortWrite > 0 && count > fault.shortWrite) count = fault.shortWrite;
    return Real().pwrite(fd, buffer, count, offset);
  };
  calls.ftruncate = [](int fd, off_t size) { return Trip("ftruncate") ? -1 : Real().ftruncate(fd, size); };
  calls.fsync = [](int fd) { return Trip("fsync") ? -1 : Real().fsync(fd); };
  calls.fsetxattr = [](int fd, const char* key, const void* value, size_t size, int flags) {
    return Trip("setxattr", key) ? -1 : Real().fsetxattr(fd, key, value, size, flags);
  };
  calls.renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    return Trip("renameat2") ? -1 : Real().renameat2(fromDir, from, toDir, to, flags);
  };
  calls.unlinkat = [](int dir, const char* name, int flags) {
    return Trip("unlinkat") ? -1 : Real().unlinkat(dir, name, flags);
  };
  calls.mkdirat = [](int dir, const char* name, mode_t mode) {
    return Trip("mkdirat") ? -1 : Real().mkdirat(dir, name, mode);
  };
  return calls;
}

class HostFaultsTest : public FsdTest {
 protected:
  void TearDown() override {
    fault = Fault{};
    FsdTest::TearDown();
  }

  // Arms `f`; it trips only while the faulty table is in place.
  void Arm(const Fault& f) { fault = f; }

  uint32_t OpenRw(const std::string& path, uint32_t* fh) {
    return Open(path, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_OPENEXISTING, fh);
  }

  HostCalls calls_ = FaultyCalls();
};

// A write whose host write fails: the code the caller gets, the bytes it
// is told were written, and the file afterwards (its old bytes, or the
// part that made it), with the handle still good for the next write.
TEST_F(HostFaultsTest, WriteFailuresReportTheirCodeAndLeaveTheFileAsTheHostLeftIt) {
  struct Case {
    const char* what;
    Fault fault;
    uint32_t code;
    uint32_t written;
    std::string content;  // of the file after the failed write
  };
  const Case cases[] = {
      {"disk full at once", On("pwrite", ENOSPC), ERROR_DISK_FULL, 0, "hello"},
      {"quota exceeded at once", On("pwrite", EDQUOT), ERROR_DISK_FULL, 0, "hello"},
      {"file too large for the host", On("pwrite", EFBIG), ERROR_DISK_FULL, 0, "hello"},
      {"disk error", On("pwrite", EIO), ERROR_GEN_FAILURE, 0, "hello"},
      // The disk fills after three bytes: DOS reports the bytes written.
      {"disk full part way", On("pwrite", ENOSPC, 1, 3), ERROR_SUCCESS, 3, "hellowor"},
      // An error after some bytes is still the request's failure.
      {"disk error part way", On("pwrite", EIO, 1, 3), ERROR_GEN_FAILURE, 0, "hellowor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateFile("\\F.TXT", "hello");
    uint32_t fh = 0;
    ASSERT_W32(OpenRw("\\F.TXT", &fh), 0);
    uint32_t written = 0xFFFF;
    {
      ScopedHostCalls faulty(calls_);
      Arm(c.fault);
      EXPECT_W32(Write(fh, 5, "world", &written), c.code);
      EXPECT_EQ(fault.tripped, 1);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(HostRead("F.TXT"), c.content);
    // The handle goes on working once the host does.
    ASSERT_W32(Write(fh, 0, "J"), 0);
    EXPECT_EQ(HostRead("F.TXT"), "J" + c.content.substr(1));
    EXPECT_W32(Close(fh), 0);
    EXPECT_W32(Delete("\\F.TXT"), 0);
  }
}

TEST_F(HostFaultsTest, SettingTheSizeOnAFullDiskReportsDiskFullAndKeepsTheSize) {
  CreateFile("\\F.TXT", "hello");
  uint32_t fh = 0;
  ASSERT_W32(OpenRw("\\F.TXT", &fh), 0);
  {
    ScopedHostCalls faulty(calls_);
    Arm(On("ftruncate", ENOSPC));
    EXPECT_W32(Write(fh, 4096, ""), ERROR_DISK_FULL);
  }
  EXPECT_EQ(HostStat("F.TXT").st_size, 5);
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HostFaultsTest, ReadAndCommitFailuresAreReported) {
  CreateFile("\\F.TXT", "hello");
  uint32_t fh = 0;
  ASSERT_W32(OpenRw("\\F.TXT", &fh), 0);
  std::string data = "untouched";
  {
    ScopedHostCalls faulty(calls_);
    Arm(On("pread", EIO));
    EXPECT_W32(Read(fh, 0, 5, &data), ERROR_GEN_FAILURE);
    EXPECT_EQ(data, "") << "a failed read hands back no bytes";
    Arm(On("fsync", EIO));
    ioreq ir = Req();
    ir.ir_fh = fh;
    EXPECT_W32(Call(IFSFN_COMMIT, ir), ERROR_GEN_FAILURE);
  }
  ASSERT_W32(Read(fh, 0, 5, &data), 0);
  EXPECT_EQ(data, "hello");
  EXPECT_W32(Close(fh), 0);
}

// A create that fails at the host leaves no entry, on the host or in the
// FSD's names: the name is free for the next create, and a find does not
// list it. The long name also checks that no alias was kept for it.
TEST_F(HostFaultsTest, FailedCreatesLeaveNoEntry) {
  struct Case {
    const char* what;
    Fault fault;
    uint32_t code;
  };
  const Case cases[] = {
      {"no room for the entry", On("openat-create", ENOSPC), ERROR_DISK_FULL},
      {"no room for its attributes", On("setxattr", ENOSPC, 0, 0, "user.DOSATTRIB"), ERROR_DISK_FULL},
      {"disk error on its attributes", On("setxattr", EIO, 0, 0, "user.DOSATTRIB"), ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t fh = 0;
    {
      ScopedHostCalls faulty(calls_);
      Arm(c.fault);
      EXPECT_W32(Open("\\A long file name.text", ACCESS_READWRITE | SHARE_DENYNONE, ACTION_CREATENEW, &fh), c.code);
      EXPECT_EQ(fault.tripped, 1);
    }
    EXPECT_FALSE(HostExists("A long file name.text"));
    uint32_t first = 0;
    EXPECT_TRUE(FoundNames("\\*", FILE_ATTRIBUTE_DIRECTORY, &first).empty());
    EXPECT_W32(first, ERROR_FILE_NOT_FOUND) << "nothing in the directory";
    uint32_t attr = 0;
    EXPECT_W32(GetAttr("\\A long file name.text", &attr), ERROR_FILE_NOT_FOUND);
    // The same create succeeds once the host does, with the first alias.
    ASSERT_W32(Open("\\A long file name.text", ACCESS_READWRITE | SHARE_DENYNONE, ACTION_CREATENEW, &fh), 0);
    EXPECT_W32(Close(fh), 0);
    EXPECT_EQ(AliasOf("\\A long file name.text"), "ALONGF~1.TEX");
    EXPECT_W32(Delete("\\A long file name.text"), 0);
  }
}

// A rename or delete that the host refuses leaves every name where it was:
// the source answers under its old name and alias, the destination is
// free.
TEST_F(HostFaultsTest, FailedRenamesAndDeletesLeaveTheNamesAsTheyWere) {
  CreateFile("\\Quarterly report.text", "q");
  const std::string alias = AliasOf("\\Quarterly report.text");
  ASSERT_EQ(alias, "QUARTE~1.TEX");
  {
    ScopedHostCalls faulty(calls_);
    Arm(On("renameat2", ENOSPC));
    EXPECT_W32(Rename("\\Quarterly report.text", "\\Yearly report.text"), ERROR_DISK_FULL);
    Arm(On("unlinkat", EIO));
    EXPECT_W32(Delete("\\Quarterly report.text"), ERROR_GEN_FAILURE);
    Arm(On("mkdirat", ENOSPC));
    EXPECT_W32(Dir("\\New folder", CREATE_DIR), ERROR_DISK_FULL);
  }
  EXPECT_EQ(ReadVia("\\Quarterly report.text"), "q");
  EXPECT_EQ(ReadVia("\\" + alias), "q");
  EXPECT_EQ(ReadVia("\\quarterly REPORT.TEXT"), "q");
  EXPECT_EQ(ReadVia("\\Yearly report.text"), "error 2");
  EXPECT_FALSE(HostExists("Yearly report.text"));
  EXPECT_FALSE(HostExists("New folder"));
  uint32_t first = 0;
  EXPECT_EQ(FoundNames("\\*", FILE_ATTRIBUTE_DIRECTORY, &first), std::vector<std::string>{"Quarterly report.text"});
  // Once the host works again, both go through.
  EXPECT_W32(Rename("\\Quarterly report.text", "\\Yearly report.text"), 0);
  EXPECT_EQ(ReadVia("\\Yearly report.text"), "q");
  EXPECT_W32(Delete("\\Yearly report.text"), 0);
  EXPECT_FALSE(HostExists("Yearly report.text"));
}

TEST(HostCallsTest, AScopeReplacesTheTableAndRestoresTheOneBefore) {
  const HostCalls* real = &Host();
  EXPECT_EQ(real, &RealHostCalls());
  HostCalls outer = RealHostCalls();
  HostCalls inner = RealHostCalls();
  {
    ScopedHostCalls a(outer);
    EXPECT_EQ(&Host(), &outer);
    {
      ScopedHostCalls b(inner);
      EXPECT_EQ(&Host(), &inner);
    }
    EXPECT_EQ(&Host(), &outer);
  }
  EXPECT_EQ(&Host(), real);
}

}  // namespace
}  // namespace vaultix::fsd::testing
