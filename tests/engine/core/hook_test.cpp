#include "engine/core/hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/core/driver.h"
#include "engine/core/driver_state.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/win32_errors.h"
#include "tests/support/fake_fsd.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using testing::FakeFsd;

// Requests number drives from 1, while the drive lock functions count from 0 and therefore take
// kDrive - 1.
constexpr uint32_t kDrive = 3;  // C:

// What the handlers saw; changed only while holding the processor.
struct HandlerLog {
  // Atomic because the tests read it without holding the processor.
  std::atomic<int> calls{0};
  uint32_t lastFunction = 0;
  uint32_t answer = PASS_ON;
};
HandlerLog g_log;

uint32_t RecordingHandler(HookArgs* args, ifs::ioreq*, uint32_t) {
  ++g_log.calls;
  g_log.lastFunction = args->function;
  return g_log.answer;
}

// The driver's hook installed over a fake file system, with recording
// handlers in place of the real ones.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Ring0Scope ring0;
    for (int i = 0; i < 5; ++i) {
      savedHandlers_[i] = HandlerTable[i];
      HandlerTable[i] = RecordingHandler;
    }
    // Installing returns the previous hook, which the driver's hook calls to pass a request on. It
    // has to be stored before requests are sent.
    driverState.prevHook = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
    driverState.enabled = 1;
    // Zero matches no thread, so no request from a test is mistaken for the worker's.
    driverState.workerThread = 0;
    driverState.threadSlots = ThreadSlots{};
    g_log.calls = 0;
    g_log.answer = PASS_ON;
  }
  void TearDown() override {
    // Restored here as well as in the test that replaces it, since a failed ASSERT leaves that
    // test early.
    LockStateQuery = vmm::IFSMgr_GetLockState;
    // Hooks go before the handlers and prevHook are reset, so no request can enter the hook while
    // its state is half taken down.
    ifs::RemoveAllHooks();
    ifs::ClearDriveLock(kDrive - 1);
    platform::Ring0Scope ring0;
    for (int i = 0; i < 5; ++i) HandlerTable[i] = savedHandlers_[i];
    driverState.prevHook = nullptr;
    driverState.enabled = 0;
    driverState.threadSlots = ThreadSlots{};
  }

  static uint32_t Send(uint32_t function, ifs::ioreq* ir) { return ifs::SendRequest(function, kDrive, ir); }

  FakeFsd fsd_{kDrive};
  Handler savedHandlers_[5];
};

TEST_F(HookTest, WatchedFunctionsGoToTheirHandlers) {
  struct Case {
    uint32_t function;
    Handler* slot;
  } cases[] = {
      {ifs::IFSFN_OPEN, &HandlerTable[0]},   {ifs::IFSFN_CLOSE, &HandlerTable[1]},
      {ifs::IFSFN_WRITE, &HandlerTable[2]},  {ifs::IFSFN_DELETE, &HandlerTable[3]},
      {ifs::IFSFN_RENAME, &HandlerTable[4]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Static so that the lambda can set it without a capture; a capturing lambda would not convert
    // to the plain function pointer in the table.
    static int which;
    which = -1;
    {
      platform::Ring0Scope ring0;
      // Refills all five entries in each round, so a request sent to the wrong entry shows up in
      // g_log.calls.
      for (int i = 0; i < 5; ++i) HandlerTable[i] = RecordingHandler;
      *c.slot = [](HookArgs*, ifs::ioreq*, uint32_t) -> uint32_t {
        which = 1;
        return PASS_ON;
      };
    }
    ifs::ioreq ir{};
    EXPECT_W32(Send(c.function, &ir), 0);
    EXPECT_EQ(which, 1) << "the request did not reach its own handler";
    EXPECT_EQ(g_log.calls.load(), 0) << "another handler was called";
  }
}

// Lock-state queries that the hook makes, counted by a query in place of
// the IFS manager's.
std::atomic<int> g_lockQueries{0};
uint32_t CountingLockQuery(uint32_t drive0, uint32_t* lockType, uint32_t* lockFlags, uint32_t* lockOwner) {
  ++g_lockQueries;
  return vmm::IFSMgr_GetLockState(drive0, lockType, lockFlags, lockOwner);
}

// A slot claim leaves the claiming thread's handle in the slot (a release
// keeps it), so a slot table filled with a mark shows whether any was
// claimed.
constexpr vmm::ThreadHandle kSlotMark = 0x5EED;
void MarkSlots() {
  platform::Ring0Scope ring0;
  driverState.threadSlots = ThreadSlots{};
  for (vmm::ThreadHandle& h : driverState.threadSlots.handles) h = kSlotMark;
}
// Looks at the handles as well as the mask. A set bit means a free slot, and the hook releases its
// slot before returning, so a full mask alone would also be seen after a claim and release.
bool SlotsUntouched() {
  platform::Ring0Scope ring0;
  if (driverState.threadSlots.freeMask != 0xFFFFFFFFu) return false;
  for (vmm::ThreadHandle h : driverState.threadSlots.handles) {
    if (h != kSlotMark) return false;
  }
  return true;
}

TEST_F(HookTest, UnwatchedFunctionsPassOnWithoutAHandler) {
  LockStateQuery = CountingLockQuery;
  for (uint32_t function : {ifs::IFSFN_READ, ifs::IFSFN_SEEK, ifs::IFSFN_FINDOPEN, ifs::IFSFN_DASDIO, 44u, 45u}) {
    SCOPED_TRACE(function);
    fsd_.ClearCalls();
    MarkSlots();
    g_lockQueries = 0;
    ifs::ioreq ir{};
    ir.ir_flags = 0x42;
    EXPECT_W32(Send(function, &ir), 0);
    ASSERT_EQ(fsd_.Calls().size(), 1u);
    EXPECT_EQ(fsd_.Calls()[0].function, function);
    EXPECT_EQ(fsd_.Calls()[0].flags, 0x42u);
    EXPECT_TRUE(SlotsUntouched()) << "an unwatched request claimed a thread slot";
    EXPECT_EQ(g_lockQueries.load(), 0) << "an unwatched request asked for the lock state";
  }
  // The same marks see what a watched request does: one query, one claim.
  MarkSlots();
  g_lockQueries = 0;
  ifs::ioreq watched{};
  EXPECT_W32(Send(ifs::IFSFN_WRITE, &watched), 0);
  EXPECT_EQ(g_lockQueries.load(), 1);
  EXPECT_FALSE(SlotsUntouched());
  EXPECT_EQ(g_log.calls.load(), 1);
  g_log.calls = 0;
  LockStateQuery = vmm::IFSMgr_GetLockState;
  // A function number beyond the map is treated as unwatched: the hook
  // passes it on (the manager's dispatcher answers it).
  platform::Ring0Scope ring0;
  ifs::ioreq ir{};
  uint32_t r =
      FileSystemHook(ifs::MountedVolume(kDrive)->functions[ifs::IFSFN_READ], 200, kDrive, ifs::IFSFH_RES_LOCAL, 0, &ir);
  EXPECT_W32(r, 0);
  EXPECT_EQ(g_log.calls.load(), 0);
}

TEST_F(HookTest, DisabledEnginePassesEverythingOnUntouched) {
  driverState.enabled = 0;
  fsd_.SetResult(ERROR_ACCESS_DENIED);
  g_log.answer = 0;  // would complete the request, if it were called
  ifs::ioreq ir{};
  // OpenDown would clear the sharing bits, so SHARE_DENYWRITE arriving below shows that the open
  // took the plain path.
  ir.ir_flags = ifs::ACCESS_READWRITE | ifs::SHARE_DENYWRITE;
  ir.ir_error = 0x1234;
  EXPECT_W32(Send(ifs::IFSFN_OPEN, &ir), ERROR_ACCESS_DENIED);
  EXPECT_EQ(g_log.calls.load(), 0);
  ASSERT_EQ(fsd_.Calls().size(), 1u);
  EXPECT_EQ(fsd_.Calls()[0].flags, ifs::ACCESS_READWRITE | ifs::SHARE_DENYWRITE);
}

TEST_F(HookTest, TheWorkersRequestsPassOn) {
  {
    platform::Ring0Scope ring0;
    // Makes this test thread pose as the worker, so the write below must skip the handlers
    // although the engine is enabled.
    driverState.workerThread = vmm::Get_Cur_Thread_Handle();
  }
  ifs::ioreq ir{};
  EXPECT_W32(Send(ifs::IFSFN_WRITE, &ir), 0);
  EXPECT_EQ(g_log.calls.load(), 0);
  EXPECT_EQ(fsd_.Calls().size(), 1u);
}

TEST_F(HookTest, RequestsMadeInsideAHandlerPassOn) {
  static int outer;
  outer = 0;
  {
    platform::Ring0Scope ring0;
    // Only the open entry is replaced. The write and close entries still record, so a nested
    // request that re-entered a handler would be counted.
    HandlerTable[0] = [](HookArgs*, ifs::ioreq*, uint32_t drive) -> uint32_t {
      ++outer;
      ifs::ioreq nested{};
      // The outer open still holds a slot with this thread's handle, and that is what tells the
      // hook that the request comes from inside a handler.
      ifs::SendRequest(ifs::IFSFN_WRITE, drive, &nested);  // the driver's own file work
      ifs::SendRequest(ifs::IFSFN_CLOSE, drive, &nested);
      return PASS_ON;
    };
  }
  ifs::ioreq ir{};
  ir.ir_flags = ifs::ACCESS_READWRITE;
  EXPECT_W32(Send(ifs::IFSFN_OPEN, &ir), 0);
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(g_log.calls.load(), 0) << "a nested request re-entered a handler";
  std::vector<uint32_t> functions;
  for (auto& c : fsd_.Calls()) functions.push_back(c.function);
  // The open comes last because it is passed down only after its handler has returned PASS_ON.
  EXPECT_EQ(functions, (std::vector<uint32_t>{ifs::IFSFN_WRITE, ifs::IFSFN_CLOSE, ifs::IFSFN_OPEN}));
  EXPECT_EQ(driverState.threadSlots.freeMask, 0xFFFFFFFFu) << "the handler's slot was not released";
}

TEST_F(HookTest, ALockedVolumePassesOnUntilTheLockGoes) {
  ifs::SetDriveLock(kDrive - 1, 1, 0, 0x99);
  ifs::ioreq ir{};
  Send(ifs::IFSFN_WRITE, &ir);
  EXPECT_EQ(g_log.calls.load(), 0);
  ifs::ClearDriveLock(kDrive - 1);  // lock type 0xFFFFFFFF: not locked
  Send(ifs::IFSFN_WRITE, &ir);
  EXPECT_EQ(g_log.calls.load(), 1);
  // A drive whose lock state cannot be read counts as not locked.
  EXPECT_FALSE(VolumeIsLocked(0));
  EXPECT_FALSE(VolumeIsLocked(40));
}

TEST_F(HookTest, CompletionResultGoesIntoIrErrorAndTheFileSystemIsNotCalled) {
  struct Case {
    uint32_t answer;
    uint32_t irError;
  } cases[] = {{0, 0}, {5, 5}, {0x12345, 0x2345}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fsd_.ClearCalls();
    g_log.answer = c.answer;
    ifs::ioreq ir{};
    // A preset value, so that the answer 0 is seen to be written too. ir_error keeps the low 16
    // bits while the caller gets the full result: 0x12345 is returned, and 0x2345 is stored.
    ir.ir_error = 0x7777;
    EXPECT_EQ(Send(ifs::IFSFN_DELETE, &ir), c.answer);
    EXPECT_EQ(ir.ir_error, c.irError);
    EXPECT_TRUE(fsd_.Calls().empty());
  }
}

TEST_F(HookTest, OpenDownSendsCompatibilitySharingAndCopiesTheHandleEvenOnFailure) {
  static uint32_t handle;
  static uint32_t result;
  {
    platform::Ring0Scope ring0;
    HandlerTable[0] = [](HookArgs* args, ifs::ioreq*, uint32_t) -> uint32_t {
      // Cleared first, so that 0x77 afterwards can only have come from OpenDown, even though the
      // open failed.
      handle = 0;
      result = OpenDown(args, &handle);
      return result;
    };
  }
  fsd_.SetOpenHandle(0x77);
  fsd_.SetResult(ERROR_SHARING_VIOLATION);
  ifs::ioreq ir{};
  ir.ir_flags = ifs::ACCESS_READWRITE | ifs::SHARE_DENYWRITE | ifs::OPEN_FLAGS_NOINHERIT;
  EXPECT_W32(Send(ifs::IFSFN_OPEN, &ir), ERROR_SHARING_VIOLATION);
  // OpenDown has already called the file system, and its result completes the request, so the hook
  // must not send the open down a second time.
  ASSERT_EQ(fsd_.Calls().size(), 1u);
  // Only the sharing bits are cleared, which leaves compatibility mode; the access mode and the
  // no-inherit flag go down unchanged.
  EXPECT_EQ(fsd_.Calls()[0].flags, ifs::ACCESS_READWRITE | ifs::OPEN_FLAGS_NOINHERIT);
  EXPECT_EQ(handle, 0x77u);
  EXPECT_W32(result, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ir.ir_error, ERROR_SHARING_VIOLATION);
}

TEST_F(HookTest, ThirtyThirdThreadPassesOnUntilASlotIsFree) {
  // 32 threads sit inside a handler that blocks; the 33rd request passes on.
  static std::atomic<int> inside;
  inside = 0;
  constexpr platform::BlockId kRelease = 0xB10C;
  {
    platform::Ring0Scope ring0;
    HandlerTable[2] = [](HookArgs*, ifs::ioreq*, uint32_t) -> uint32_t {
      // Counted before blocking, with the processor held until BlockOnId gives it up. Once the
      // test reads 32 and gets the processor itself, all the holders are asleep on kRelease.
      ++inside;
      platform::BlockOnId(kRelease);
      return 0;
    };
  }
  std::vector<std::thread> holders;
  for (int i = 0; i < 32; ++i) {
    holders.emplace_back([] {
      ifs::ioreq ir{};
      ifs::SendRequest(ifs::IFSFN_WRITE, kDrive, &ir);
    });
  }
  while (inside.load() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(driverState.threadSlots.freeMask, 0u);
    // New writes now go to the recorder, while the 32 holders stay blocked in the handler they
    // already entered.
    HandlerTable[2] = RecordingHandler;
  }
  ifs::ioreq ir{};
  // This thread is the 33rd. Finding no free slot, the hook must neither wait nor fail the request
  // but pass it on unhandled.
  Send(ifs::IFSFN_WRITE, &ir);
  EXPECT_EQ(g_log.calls.load(), 0) << "a 33rd thread got into a handler";
  EXPECT_EQ(fsd_.Calls().size(), 1u);
  // Let one holder out, then the next watched request is handled again.
  {
    platform::Ring0Scope ring0;
    // Repeats until SignalId reports that it woke a thread, so the joins below do not wait on a
    // signal that reached nobody.
    for (uint32_t woken = 0; woken == 0;) {
      woken = platform::SignalId(kRelease);
    }
  }
  for (auto& t : holders) {
    // All were released by the one signal (they block on the same id).
    t.join();
  }
  Send(ifs::IFSFN_WRITE, &ir);
  EXPECT_EQ(g_log.calls.load(), 1);
  EXPECT_EQ(driverState.threadSlots.freeMask, 0xFFFFFFFFu);
}

TEST(ThreadSlots, ClaimFindReleaseAndTheDeathOfAHolder) {
  platform::Ring0Scope ring0;
  driverState.threadSlots = ThreadSlots{};
  EXPECT_EQ(ClaimSlot(0x100), 0);
  EXPECT_EQ(ClaimSlot(0x200), 1);
  EXPECT_EQ(ClaimSlot(0x300), 2);
  ReleaseSlot(1);
  // Releasing only sets the free bit and keeps the handle, so the search has to check the mask as
  // well as compare handles.
  EXPECT_EQ(FindThreadSlot(0x200), NO_SLOT) << "a released slot's stale handle was found";
  EXPECT_EQ(FindThreadSlot(0x300), 2);
  EXPECT_EQ(ClaimSlot(0x400), 1) << "the lowest free slot is taken first";
  // A thread that dies holding a slot leaves it free.
  vxd::ControlRegisters regs{};
  // The message carries the handle of the dying thread in EDI.
  regs.edi = 0x300;
  ControlProcedure(vxd::Terminate_Thread, &regs);
  EXPECT_FALSE(regs.carry);
  EXPECT_EQ(FindThreadSlot(0x300), NO_SLOT);
  // The low byte of the mask goes from 0xF8 with three slots taken to 0xFA after the release, back
  // to 0xF8 with the new claim, and to 0xFC when the holder of slot 2 dies.
  EXPECT_EQ(driverState.threadSlots.freeMask & (1u << 2), 1u << 2);
  // Slots 0 and 1 are still claimed, and this test has no fixture to free them for the tests that
  // follow.
  driverState.threadSlots = ThreadSlots{};
}

}  // namespace
}  // namespace vaultix
