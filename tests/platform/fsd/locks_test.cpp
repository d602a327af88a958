// Region locks: IFSFN_FILELOCKS on the host FSD, and R0_LOCKFILE of the
// ring-0 file service on a mounted drive. Locks belong to an open, so two
// opens of one file in this one process must conflict.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Checks byte-range locks at two levels: as IFSFN_FILELOCKS requests sent straight to a host
// volume, and as R0_LOCKFILE calls that reach a mounted drive through the ring-0 file service. The
// tests open one file more than once and let the opens meet each other's locks, since a lock
// belongs to an open rather than to the process. Further tests bring in a lock taken directly on
// the host and one held by a forked child. Steps in a sequence build on the locks left before
// them, and a close drops the locks of that open. The last test covers the text that describes
// this process.
constexpr uint32_t kRW = ACCESS_READWRITE | SHARE_DENYNONE;

// Adds the lock request to the fixture, with its two independent choices: flags says whether to
// lock, unlock or test, and options says whether the lock is shared.
class FsdLockTest : public FsdTest {
 protected:
  uint32_t Lock(uint32_t fh, uint32_t flags, uint32_t options, uint32_t pos, uint32_t length) {
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_flags = flags;
    ir.ir_options = options;
    ir.ir_pos = pos;
    ir.ir_length = length;
    return Call(IFSFN_FILELOCKS, ir);
  }
};

enum Who { kA, kB };

struct LockStep {
  const char* what;
  Who who;
  uint32_t flags;    // LOCK_REGION, UNLOCK_REGION, TEST_REGION
  uint32_t options;  // LOCK_SHARED or 0
  // A region covers pos to pos + length - 1, so position 0 with length 10 ends at byte 9 and a
  // region starting at 10 does not touch it.
  uint32_t pos;
  uint32_t length;
  uint32_t expected;
};

// One sequence over two opens A and B of one file; each step sees the
// locks the steps before it left.
const LockStep kLockSteps[] = {
    {"A takes bytes 0-9", kA, LOCK_REGION, 0, 0, 10, 0},
    {"B overlapping them conflicts", kB, LOCK_REGION, 0, 5, 10, ERROR_LOCK_VIOLATION},
    {"B shared on them conflicts too", kB, LOCK_REGION, LOCK_SHARED, 9, 1, ERROR_LOCK_VIOLATION},
    {"B's test sees the conflict", kB, TEST_REGION, LOCK_SHARED, 0, 1, ERROR_LOCK_VIOLATION},
    {"B right after them is free", kB, LOCK_REGION, 0, 10, 10, 0},
    {"A's test of B's bytes conflicts", kA, TEST_REGION, 0, 19, 1, ERROR_LOCK_VIOLATION},
    {"A locking its own bytes again converts them", kA, LOCK_REGION, 0, 0, 10, 0},
    {"A's test of its own bytes is free", kA, TEST_REGION, 0, 0, 10, 0},
    {"A releases bytes 0-4", kA, UNLOCK_REGION, 0, 0, 5, 0},
    {"B takes the released bytes", kB, LOCK_REGION, 0, 0, 5, 0},
    {"B still cannot have A's bytes 5-9", kB, LOCK_REGION, 0, 5, 1, ERROR_LOCK_VIOLATION},
    {"unlocking bytes never locked is no error", kA, UNLOCK_REGION, 0, 1000, 10, 0},
    {"A shared on 100-109", kA, LOCK_REGION, LOCK_SHARED, 100, 10, 0},
    {"B shared on 105-119 coexists", kB, LOCK_REGION, LOCK_SHARED, 105, 15, 0},
    {"B's exclusive test on them conflicts", kB, TEST_REGION, 0, 100, 1, ERROR_LOCK_VIOLATION},
    {"A cannot make 100-109 exclusive while B shares 105-109", kA, LOCK_REGION, 0, 100, 10, ERROR_LOCK_VIOLATION},
    {"A can make 100-104 exclusive", kA, LOCK_REGION, 0, 100, 5, 0},
    {"B lets 105-119 go", kB, UNLOCK_REGION, 0, 105, 15, 0},
    {"now A can make 100-109 exclusive", kA, LOCK_REGION, 0, 100, 10, 0},
    {"A turns 100-109 shared again", kA, LOCK_REGION, LOCK_SHARED, 100, 10, 0},
    {"and B may share them", kB, LOCK_REGION, LOCK_SHARED, 100, 10, 0},
    {"the last byte of the 32-bit range", kA, LOCK_REGION, 0, 0xFFFFFFFFu, 1, 0},
    {"B meets it", kB, TEST_REGION, 0, 0xFFFFFFF0u, 16, ERROR_LOCK_VIOLATION},
    {"an empty region is refused", kA, LOCK_REGION, 0, 50, 0, ERROR_INVALID_PARAMETER},
    {"a region past 32 bits is refused", kA, LOCK_REGION, 0, 0xFFFFFFFFu, 2, ERROR_INVALID_PARAMETER},
    {"an unknown request is refused", kA, 3, 0, 50, 1, ERROR_INVALID_PARAMETER},
    {"an unknown option is refused", kA, LOCK_REGION, 2, 50, 1, ERROR_INVALID_PARAMETER},
};

// Locks are tracked by byte, not by the region as it was requested. A locks 0-9 and releases 0-4,
// after which B can take 0-4 but still meets A at byte 5. An open never conflicts with itself:
// locking its own bytes again changes their kind, as long as no other open holds them in a
// conflicting way.
TEST_F(FsdLockTest, TwoOpensOfOneFileConflictAsTheirRegionsAndKindsSay) {
  CreateFile("\\locked.dat", "content");
  uint32_t a = 0, b = 0;
  ASSERT_W32(Open("\\locked.dat", kRW, ACTION_OPENEXISTING, &a), 0);
  ASSERT_W32(Open("\\locked.dat", kRW, ACTION_OPENEXISTING, &b), 0);
  // The rows must run in this order; moving or removing one changes what the later ones meet.
  for (const LockStep& s : kLockSteps) {
    EXPECT_W32(Lock(s.who == kA ? a : b, s.flags, s.options, s.pos, s.length), s.expected) << s.what;
  }
  // A's final close takes its locks with it; B's stay.
  ASSERT_W32(Close(a), 0);
  // A third open holds no locks yet, so whatever stops it belongs to A or B.
  uint32_t c = 0;
  ASSERT_W32(Open("\\locked.dat", kRW, ACTION_OPENEXISTING, &c), 0);
  // A had locked exactly this byte near the end of the table.
  EXPECT_W32(Lock(c, LOCK_REGION, 0, 0xFFFFFFFFu, 1), 0) << "A's locks went with its close";
  EXPECT_W32(Lock(c, LOCK_REGION, 0, 0, 5), ERROR_LOCK_VIOLATION) << "B's locks stay";
  ASSERT_W32(Close(b), 0);
  // Bytes 0-199 cover what B held at the end: 0-4, 10-19 and 100-109.
  EXPECT_W32(Lock(c, LOCK_REGION, 0, 0, 200), 0) << "every lock is gone with both closes";
  ASSERT_W32(Close(c), 0);
  EXPECT_W32(Lock(c, LOCK_REGION, 0, 0, 1), ERROR_INVALID_HANDLE);
}

// A shared lock needs read access and an exclusive one needs write access, the same rule the host
// applies to its record locks.
TEST_F(FsdLockTest, TheKindOfLockNeedsTheMatchingAccess) {
  CreateFile("\\f.dat", "x");
  struct Case {
    uint32_t access;
    uint32_t options;
    uint32_t expected;
  } cases[] = {
      {ACCESS_READONLY, LOCK_SHARED, 0}, {ACCESS_READONLY, 0, ERROR_ACCESS_DENIED},
      {ACCESS_WRITEONLY, 0, 0},          {ACCESS_WRITEONLY, LOCK_SHARED, ERROR_ACCESS_DENIED},
      {ACCESS_READWRITE, 0, 0},          {ACCESS_READWRITE, LOCK_SHARED, 0},
  };
  for (const Case& c : cases) {
    uint32_t fh = 0;
    ASSERT_W32(Open("\\f.dat", c.access | SHARE_DENYNONE, ACTION_OPENEXISTING, &fh), 0);
    EXPECT_W32(Lock(fh, LOCK_REGION, c.options, 0, 1), c.expected) << "access " << c.access << " options " << c.options;
    // Closing drops the row's lock, so the next row does not meet it.
    EXPECT_W32(Close(fh), 0);
  }
}

TEST_F(FsdLockTest, ALockConflictsWithAHostProgramsRecordLock) {
  CreateFile("\\f.dat", "x");
  int host = open((root_ + "/f.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(host, 0);
  // Zeroed first because the open-file-description lock commands require l_pid to be 0.
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_start = 10;
  held.l_len = 1;
  // This kind of lock belongs to the open file description, not to the process, so it can conflict
  // with a lock the FSD takes in the same process.
  ASSERT_EQ(fcntl(host, F_OFD_SETLK, &held), 0);
  uint32_t fh = 0;
  ASSERT_W32(Open("\\f.dat", kRW, ACTION_OPENEXISTING, &fh), 0);
  // Bytes 0-10 include the held byte 10, and a host write lock excludes even a shared lock.
  EXPECT_W32(Lock(fh, LOCK_REGION, LOCK_SHARED, 0, 11), ERROR_LOCK_VIOLATION);
  // Bytes 0-9 stop one short of the held byte, so even an exclusive lock is granted.
  EXPECT_W32(Lock(fh, LOCK_REGION, 0, 0, 10), 0);
  close(host);
  // Extends the open's own lock on 0-9 by byte 10, which is free now.
  EXPECT_W32(Lock(fh, LOCK_REGION, 0, 0, 11), 0) << "the host's lock went with its descriptor";
  EXPECT_W32(Close(fh), 0);
}

// ---- Through the ring-0 file service -------------------------------------------

class Ring0LockTest : public ::testing::Test {
 protected:
  // Drive 3 is C, which is why the ring-0 paths below start with "C:". The handle count is taken
  // after the mount and serves as the baseline for TearDown.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_W32(MountHostDrive(3, root_.c_str()), 0);
    handles_ = LiveRing0Handles();
  }
  void TearDown() override {
    // Compared before the unmount, so that unmounting cannot hide a handle the test forgot to
    // close.
    EXPECT_EQ(LiveRing0Handles(), handles_) << "ring-0 handles left open";
    UnmountHostDrive(3);
  }
  // The service reports failure by setting carry and putting the error code in eax. With carry
  // clear, eax may hold a result such as a handle, so the caller gets 0 here and reads regs.eax
  // itself.
  static uint32_t Call(Ring0Registers& regs) {
    platform::Ring0Scope ring0;
    vmm::IFSMgr_Ring0_FileIO(&regs);
    return regs.carry ? static_cast<uint32_t>(regs.eax) : 0;
  }
  // ACTION_OPENALWAYS lets the first open create the file and a second one, in the same test or
  // another process, join it.
  static uint32_t OpenRing0(const char* path, uint32_t mode, uint32_t* handle) {
    Ring0Registers regs{};
    regs.eax = R0_OPENCREATFILE;
    regs.ebx = mode;
    regs.edx = ACTION_OPENALWAYS;
    regs.esi = reinterpret_cast<uintptr_t>(path);
    uint32_t e = Call(regs);
    *handle = e == 0 ? static_cast<uint32_t>(regs.eax) : 0;
    return e;
  }
  // Operation and kind share one register: R0_LOCK_SHARED is added to the subfunction, where the
  // FSD request has a separate options field.
  static uint32_t LockRing0(uint32_t handle, uint32_t subfunction, uint32_t position, uint32_t count) {
    Ring0Registers regs{};
    regs.eax = R0_LOCKFILE;
    regs.ebx = handle;
    regs.ecx = subfunction;
    regs.edx = position;
    regs.esi = count;
    return Call(regs);
  }
  static uint32_t CloseRing0(uint32_t handle) {
    Ring0Registers regs{};
    regs.eax = R0_CLOSEFILE;
    regs.ebx = handle;
    return Call(regs);
  }

  // Must stay above root_, because members are initialised in declaration order and root_ takes
  // its path from here.
  vaultix::testing::TempDir tempDir_{"vaultix_fsd_"};
  std::string root_ = tempDir_.Path();
  uint32_t handles_ = 0;
};

TEST_F(Ring0LockTest, LockUnlockAndTestTravelToTheDriveAndCloseReleases) {
  uint32_t a = 0, b = 0;
  ASSERT_W32(OpenRing0("C:\\STORE.DAT", ACCESS_READWRITE | SHARE_DENYNONE, &a), 0);
  ASSERT_W32(OpenRing0("C:\\STORE.DAT", ACCESS_READWRITE | SHARE_DENYNONE, &b), 0);
  // Declared after the opens because the rows use their handles. The rows run in order: with byte
  // 0x40000001 shared by both, a's exclusive test fails on b's share, and once a unlocks
  // 0x40000000, b can take it.
  struct Step {
    uint32_t handle;
    uint32_t subfunction;
    uint32_t position, count;
    uint32_t expected;
  } steps[] = {
      {a, LOCK_REGION, 0x40000000, 1, 0},
      {b, LOCK_REGION, 0x40000000, 1, ERROR_LOCK_VIOLATION},
      {b, TEST_REGION | R0_LOCK_SHARED, 0x40000000, 2, ERROR_LOCK_VIOLATION},
      {b, LOCK_REGION | R0_LOCK_SHARED, 0x40000001, 1, 0},
      {a, LOCK_REGION | R0_LOCK_SHARED, 0x40000001, 1, 0},
      {a, TEST_REGION, 0x40000001, 1, ERROR_LOCK_VIOLATION},
      {a, UNLOCK_REGION, 0x40000000, 1, 0},
      {b, TEST_REGION, 0x40000000, 1, 0},
      {b, LOCK_REGION, 0x40000000, 1, 0},
      {a, LOCK_REGION, 0, 0, ERROR_INVALID_PARAMETER},
      {0x1234, LOCK_REGION, 0, 1, ERROR_INVALID_HANDLE},
  };
  for (const Step& s : steps) {
    EXPECT_W32(LockRing0(s.handle, s.subfunction, s.position, s.count), s.expected)
        << "handle "
        << (s.handle == a   ? "a"
            : s.handle == b ? "b"
                            : "bad")
        << " subfunction " << s.subfunction << " at " << s.position;
  }
  ASSERT_W32(CloseRing0(b), 0);
  // The region spans the byte b held exclusively and the one both opens shared; a's own share does
  // not stand in its way.
  EXPECT_W32(LockRing0(a, LOCK_REGION, 0x40000000, 2), 0) << "b's locks went with its close";
  ASSERT_W32(CloseRing0(a), 0);
}

// A lock held by another process (here a child that took it through its
// own ring-0 open) is met until that process ends, and then it is gone.
TEST_F(Ring0LockTest, ALockOfAnotherProcessHoldsUntilThatProcessEnds) {
  // Two pipes put the processes in step: the child reports on ready once it has tried the lock,
  // then waits on release until the parent closes its end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // Forked after SetUp has mounted the drive, so the child has the mount as well and can make its
  // own open.
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // The child must drop its copy of the write end, or its read below would never see the end of
    // the pipe.
    close(release[1]);
    uint32_t h = 0;
    char verdict = 'n';
    if (OpenRing0("C:\\HELD.DAT", ACCESS_READWRITE | SHARE_DENYNONE, &h) == 0 &&
        LockRing0(h, LOCK_REGION, 0, 16) == 0) {
      verdict = 'y';
    }
    // If the verdict cannot be sent the child ends at once; _exit skips destructors and exit
    // handlers, which belong to the parent's run of the test.
    if (write(ready[1], &verdict, 1) != 1) _exit(2);
    char ignored;
    // No byte is ever sent; the read blocks until the parent closes the pipe, which ends the loop.
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(0);  // the lock goes with the process, without a close
  }
  ASSERT_GT(child, 0);
  // With this copy closed, a child that dies without an answer makes the read below return 0
  // instead of blocking.
  close(ready[1]);
  close(release[0]);
  char verdict = 0;
  // Waits for the child, so the parent does not try the region before the lock is in place.
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  ASSERT_EQ(verdict, 'y') << "the child could not take its lock";
  uint32_t h = 0;
  ASSERT_W32(OpenRing0("C:\\HELD.DAT", ACCESS_READWRITE | SHARE_DENYNONE, &h), 0);
  // Byte 15 is the last of the child's 16 bytes, and an exclusive lock refuses a shared request.
  EXPECT_W32(LockRing0(h, LOCK_REGION | R0_LOCK_SHARED, 15, 1), ERROR_LOCK_VIOLATION);
  close(release[1]);
  int status = 0;
  // The lock is only sure to be gone once the child has ended, so this wait has to come before the
  // next attempt.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_W32(LockRing0(h, LOCK_REGION, 0, 16), 0) << "the child's lock outlived it";
  close(ready[0]);
  ASSERT_W32(CloseRing0(h), 0);
}

TEST(HostProcessDescription, NamesThisProcessAndFitsTheBuffer) {
  char text[200];
  uint32_t n = DescribeHostProcess(text, sizeof text);
  std::string expected = "pid=" + std::to_string(getpid()) + "\nprogram=" + program_invocation_short_name + "\n";
  // Only the start can be predicted exactly; what follows depends on the machine.
  EXPECT_EQ(std::string(text).substr(0, expected.size()), expected);
  EXPECT_NE(std::string(text).find("\nhost="), std::string::npos);
  // The returned count leaves out the terminating zero.
  EXPECT_EQ(n, std::strlen(text));
  // Room for 5 characters and the terminating zero, so the text is cut after "pid=" and the first
  // digit, and the count gives what was stored rather than the full length.
  char small[6];
  EXPECT_EQ(DescribeHostProcess(small, sizeof small), 5u);
  EXPECT_EQ(std::string(small), expected.substr(0, 5));
}

}  // namespace
}  // namespace vaultix::fsd::testing
