#include "engine/background/work_queues.h"
#include "engine/background/flush.h"
#include "engine/background/store_copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/snapshot_jobs.h"
#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/registry.h"
#include "platform/clock.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/timeouts.h"
#include "platform/win32_errors.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/heap_check.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using namespace capture_testing;
using QueueTest = CaptureTest;

TEST_F(QueueTest, ComputeStateDecidesByTheFirstRuleThatApplies) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  directory_.Put("C\\DOCS\\A.DOC", "old");
  Live("A.DOC", "live");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  struct Case {
    const char* what;
    uint32_t flags;
    bool liveMissing;
    bool storeMissing;
    bool storeRefuses;
    bool storeOpenBefore;
    uint32_t state;
    uint32_t addedBits;
    bool storeOpenAfter;
    bool liveOpenAfter;
    uint32_t removedBits;
  } cases[] = {
      {"a running delay waits before anything", VF_DELAYED | VF_COPY_RANGES, true, true, false, false, VF_STATE_WAITING,
       0, false, false, 0},
      {"a recreate is ready, its copy closed first", VF_RECREATE | VF_COPY_RANGES, false, false, false, true,
       VF_STATE_READY, 0, false, true, 0},
      {"a range copy with both files is ready", VF_COPY_RANGES, false, false, false, false, VF_STATE_READY, 0, true,
       true, 0},
      {"a set-size job needs the live file too", VF_SET_SIZE, true, false, false, false, VF_STATE_WAITING, 0, false,
       false, 0},
      {"an absent store copy turns into recreate and whole file", VF_WHOLE_FILE, false, true, false, false,
       VF_STATE_READY, VF_RECREATE | VF_WHOLE_FILE, false, true, 0},
      {"a store copy that cannot be opened now waits for a retry pause, as a whole-file copy", VF_COPY_RANGES, false,
       false, true, false, VF_STATE_WAITING,
       VF_WHOLE_FILE | VF_DELAYED | VF_RETRY_PAUSE | VF_FAILING | (1u << VF_RETRY_SHIFT), false, true, VF_COPY_RANGES},
      {"no job closes both files", 0, false, false, false, true, VF_STATE_IDLE, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.liveMissing) fs::rename(root_ + "/DOCS/A.DOC", root_ + "/DOCS/A.BAK");
    if (c.storeMissing) directory_.Entries().erase("C\\DOCS\\A.DOC");
    ScriptedProvider::failOpens = c.storeRefuses ? 1 : 0;
    if (c.storeOpenBefore) {
      ASSERT_W32(OpenStoreCopy(item), 0);
      ASSERT_W32(OpenLiveFile(file), 0);
    }
    item->flags = c.flags;
    EXPECT_EQ(ComputeState(item), c.state);
    EXPECT_EQ(item->flags, (c.flags | c.addedBits) & ~c.removedBits);
    EXPECT_EQ(item->storeHandle != 0, c.storeOpenAfter);
    EXPECT_EQ(file->liveHandle != 0, c.liveOpenAfter);
    EXPECT_EQ(State(item), VF_STATE_IDLE) << "ComputeState moved the item";
    EXPECT_EQ(Queued(&IDLQ), std::vector<VolumeFile*>{item});
    // Back to the starting point.
    item->flags = 0;
    CloseStoreCopy(item);
    CloseLiveFile(file);
    if (c.liveMissing) fs::rename(root_ + "/DOCS/A.BAK", root_ + "/DOCS/A.DOC");
    if (c.storeMissing) directory_.Put("C\\DOCS\\A.DOC", "old");
  }
  EXPECT_EQ(file->refCount, 1u) << "ComputeState changed a reference";
  Close(file);
}

// Walks one item Idle, Ready, Ready, Waiting, Idle with a second item as a bystander. The count
// goes 1, 2, 2, 2, 1: the reference is taken on leaving Idle, carried between Ready and Waiting,
// and given back on return.
TEST_F(QueueTest, RequeueMovesTheItemAndCountsOneReferenceOutsideIdle) {
  Volume* v = AttachWithDelay(1, 0);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  directory_.Put("C\\DOCS\\B.DOC", "copy");
  Live("A.DOC", "aaaa");
  Live("B.DOC", "bbbb");
  HeapLeakCheck leaks;
  TrackedFile* a = Open("A.DOC");
  TrackedFile* b = Open("B.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* first = FindVolumeFile(a, v);
  VolumeFile* second = FindVolumeFile(b, v);
  // Baseline before either item has a job. After A's item is Idle again the count must be exactly
  // one above it, for B.
  uint32_t handles = ifs::LiveRing0Handles();

  // Idle -> Ready: to the tail of RDYQ with a reference.
  first->flags |= VF_SET_SIZE;
  // The job bit has to be set before the call, because Requeue derives the new state from the
  // flags; with no job bit the item would stay Idle.
  Requeue(first);
  EXPECT_EQ(State(first), VF_STATE_READY);
  EXPECT_EQ(a->refCount, 2u);
  second->flags |= VF_SET_SIZE;
  Requeue(second);
  EXPECT_EQ(Queued(&RDYQ), (std::vector<VolumeFile*>{first, second}));

  // Ready -> Ready: no move, no count; the head stays the head.
  Requeue(first);
  EXPECT_EQ(Queued(&RDYQ), (std::vector<VolumeFile*>{first, second}));
  EXPECT_EQ(a->refCount, 2u);

  // Ready -> Waiting keeps the reference.
  first->flags |= VF_DELAYED;
  // Set by hand because Schedule is not used here. The clock stands still in this test, so the 50
  // ms never run out and only clearing the bits ends the wait.
  first->delayExpiry = TickCount() + 50;
  Requeue(first);
  EXPECT_EQ(State(first), VF_STATE_WAITING);
  EXPECT_EQ(Queued(&WAIQ), std::vector<VolumeFile*>{first});
  EXPECT_EQ(a->refCount, 2u);

  // Waiting -> Idle gives it back and closes the store copy and the live file.
  first->flags &= ~(VF_DELAYED | VF_SET_SIZE);
  Requeue(first);
  EXPECT_EQ(State(first), VF_STATE_IDLE);
  EXPECT_EQ(a->refCount, 1u);
  EXPECT_EQ(first->storeHandle, 0u);
  EXPECT_EQ(a->liveHandle, 0u);
  EXPECT_EQ(ifs::LiveRing0Handles(), handles + 1) << "only B's live file is still open";

  second->flags &= ~VF_SET_SIZE;
  Requeue(second);
  EXPECT_TRUE(Queued(&RDYQ).empty());
  EXPECT_EQ(b->refCount, 1u);
  Close(a);
  Close(b);
}

// Covers the case where Requeue itself destroys the file. After the second Requeue both item and
// file are dangling, so the closing checks look only at the global lists and there is no Close.
TEST_F(QueueTest, TheLastReferenceGoingIdleDestroysTheFileWithoutTouchingItAfterwards) {
  Volume* v = AttachWithDelay(1, 0);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  Live("A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  item->flags |= VF_SET_SIZE;
  Requeue(item);
  // Takes the open's reference away while the item is Ready, bringing the count from 2 to 1.
  // Without this the handle would keep the file alive and the last Requeue would destroy nothing.
  RemoveHandle(reinterpret_cast<HandleEntry*>(file->handles.next));  // the item's reference is the last one
  ASSERT_EQ(file->refCount, 1u);
  item->flags &= ~VF_SET_SIZE;
  Requeue(item);  // goes Idle: gives back the last reference (ASan: nothing read after it)
  EXPECT_TRUE(TrackedFiles().empty());
  EXPECT_TRUE(Queued(&IDLQ).empty());
}

TEST_F(QueueTest, WithoutDelayScheduleArmsNothingAndTheItemIsReadyAtOnce) {
  Volume* v = AttachWithDelay(1, 0);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  Live("A.DOC", "aaaa");
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  item->flags |= VF_SET_SIZE;
  Schedule(item);
  EXPECT_EQ(State(item), VF_STATE_READY);
  EXPECT_EQ(item->flags & VF_DELAYED, 0u);
  EXPECT_EQ(driverState.timeoutHandle, 0u);
  EXPECT_EQ(platform::ArmedTimeoutCount(), 0u);
  // The lock holds a reference of its own, so the file outlives the flush even if an item gives
  // one back meanwhile. The flush runs the set-size job, which takes the item to Idle before the
  // handle is closed.
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  Close(file);
}

// Each Schedule moves the item's own expiry, but the one armed time-out stays put. With calls at
// t, t+100 and t+200 and a delay of 500, the expiry ends at t+700 while the time-out still fires
// at t+500, finds 200 ms left and is armed again for t+700.
TEST_F(QueueTest, ADelayStartedAgainEndsAfterTheLastScheduleWithOneTimeout) {
  Volume* v = AttachWithDelay(1, 500);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  Live("A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    item->flags |= VF_SET_SIZE;
    Schedule(item);  // t
    EXPECT_EQ(State(item), VF_STATE_WAITING);
    EXPECT_EQ(item->delayExpiry, kStartMs + 500);
    EXPECT_EQ(driverState.timeoutExpiry, kStartMs + 500);
  }
  for (int i = 0; i < 2; ++i) {
    Advance(100);
    // The scope is opened after Advance and closed on each pass, so the clock never moves while
    // this thread is inside it.
    platform::Ring0Scope ring0;
    Schedule(item);  // t+100, t+200
  }
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(item->delayExpiry, kStartMs + 700);
    EXPECT_EQ(driverState.timeoutExpiry, kStartMs + 500) << "a later Schedule moved the armed time-out";
    EXPECT_EQ(platform::ArmedTimeoutCount(), 1u);
  }
  // 200 ms have already passed, so this reaches t+499, one millisecond before the armed time-out.
  Advance(299);
  EXPECT_FALSE(RunTimeoutWork()) << "the time-out fired early";
  Advance(1);  // t+500
  ASSERT_TRUE(RunTimeoutWork());
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(State(item), VF_STATE_WAITING) << "the delay runs until t+700";
    EXPECT_EQ(driverState.timeoutExpiry, kStartMs + 700) << "re-armed for the remaining 200 ms";
  }
  Advance(200);
  ASSERT_TRUE(RunTimeoutWork());
  platform::Ring0Scope ring0;
  EXPECT_EQ(State(item), VF_STATE_READY);
  EXPECT_EQ(item->flags & VF_DELAYED, 0u);
  EXPECT_EQ(driverState.timeoutHandle, 0u) << "no delay runs: nothing re-armed";
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  Close(file);
}

// Expiry must be judged by the wrapped difference between the times, not by comparing the two
// values. A plain "now >= expiry" would end the delay as soon as it starts, since the clock begins
// far above the wrapped expiry.
TEST_F(QueueTest, ADelayAcrossTheWrapOfSystemTimeEndsOnTime) {
  // Replaces the clock before the volume is attached, so every time in the test comes from it.
  // 0xFFFFFF00 + 0x200 is 0x100000100, which leaves 0x100 in 32 bits.
  platform::UseManualClock(0xFFFFFF00ull, platform::kFileTimeUnixEpoch);
  Volume* v = AttachWithDelay(1, 0x200);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  Live("A.DOC", "aaaa");
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    item->flags |= VF_SET_SIZE;
    Schedule(item);
    EXPECT_EQ(item->delayExpiry, 0x100u) << "the expiry wraps with the clock";
  }
  Advance(0x10);  // before the wrap: the time is numerically above the expiry, the delay not over
  {
    platform::Ring0Scope ring0;
    // Nothing about the item has changed; the call only makes it compare the time again. At
    // 0xFFFFFF10 there are still 0x1F0 ms to go.
    Requeue(item);
    EXPECT_EQ(State(item), VF_STATE_WAITING);
  }
  Advance(0x1EF);  // 0xFF after the wrap
  {
    platform::Ring0Scope ring0;
    // 0x10 + 0x1EF is 0x1FF of the 0x200 ms, so exactly one is left. The subtraction gives 1 here
    // on the far side of the wrap as well.
    EXPECT_EQ(NextWakeDelay(), 1u);
    Requeue(item);
    EXPECT_EQ(State(item), VF_STATE_WAITING);
  }
  Advance(1);
  ASSERT_TRUE(RunTimeoutWork());
  platform::Ring0Scope ring0;
  EXPECT_EQ(State(item), VF_STATE_READY);
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  Close(file);
}

// Three items share the single time-out: one due at 300 ms, one at 800 ms, and one whose delay
// also ends at 300 ms but whose live file does not exist. The last tells apart the two reasons for
// being in WAIQ, a running delay and a file that cannot be opened.
TEST_F(QueueTest, TheTimeoutMovesOnlyDueItemsAndIsArmedForTheEarliestOther) {
  Volume* fast = AttachWithDelay(1, 300);
  Volume* slow = AttachWithDelay(2, 800);
  directory_.Put("C\\DOCS\\A.DOC", "copy");
  volumeStore_.Put("C\\DOCS\\A.DOC", "copy");
  Live("A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile *quick, *late, *blocked;
  TrackedFile* missing;
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(NextWakeDelay(), NO_WAKE_DELAY);
    quick = FindVolumeFile(file, fast);
    late = FindVolumeFile(file, slow);
    quick->flags |= VF_SET_SIZE;
    late->flags |= VF_SET_SIZE;
    Schedule(quick);
    Schedule(late);
    // The earliest of the running delays counts: 300 from the first volume, not 800 from the
    // second.
    EXPECT_EQ(NextWakeDelay(), 300u);
  }
  // A file whose live file is missing: it waits for the file, not for time.
  missing = Open("GONE.DOC");
  {
    platform::Ring0Scope ring0;
    blocked = FindVolumeFile(missing, fast);
    blocked->flags |= VF_SET_SIZE;
    Schedule(blocked);
  }
  Advance(300);
  ASSERT_TRUE(RunTimeoutWork());
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(State(quick), VF_STATE_READY);
    // 500 ms of its 800 are left, and the time-out is armed again for that remainder.
    EXPECT_EQ(State(late), VF_STATE_WAITING);
    EXPECT_EQ(State(blocked), VF_STATE_WAITING) << "its live file cannot be opened";
    // Its delay is over and the bit is cleared although the item stays in WAIQ. From here on it
    // must not count towards the next wake-up.
    EXPECT_EQ(blocked->flags & VF_DELAYED, 0u);
    EXPECT_EQ(driverState.timeoutExpiry, kStartMs + 800);
  }
  Advance(500);
  ASSERT_TRUE(RunTimeoutWork());
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(State(late), VF_STATE_READY);
    EXPECT_EQ(State(blocked), VF_STATE_WAITING);
    // The blocked item's delay ended 500 ms ago. If NextWakeDelay still counted it, a time-out
    // would be armed although no delay is running.
    EXPECT_EQ(driverState.timeoutHandle, 0u) << "a time-out was armed for an item that waits for its file";
    EXPECT_EQ(NextWakeDelay(), NO_WAKE_DELAY);
    // A flush drops the waiting item's work; with nothing left it goes Idle
    // and gives its reference back.
    LockFile(missing);
    FlushFile(missing);
    EXPECT_EQ(State(blocked), VF_STATE_IDLE);
    EXPECT_EQ(missing->refCount, 2u) << "the handle's and the lock's";
    UnlockFile(missing);
    // Both items of this file are Ready with a set-size job; flushing them gives back their
    // references, so the Close below is the last one.
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
  }
  Close(missing);
  Close(file);
}

// The store is left without a copy on purpose. Only a small range is recorded, and copying just
// that into a newly created file would leave the rest of the content missing, so the job has to
// widen to the whole file.
TEST_F(QueueTest, AVanishedStoreCopyIsRecreatedAndCopiedWhole) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "the whole live file");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_W32(AddRange(&item->ranges, 4, 8), 0);
  item->flags |= VF_COPY_RANGES;
  Requeue(item);
  EXPECT_EQ(State(item), VF_STATE_READY);
  EXPECT_EQ(item->flags & (VF_RECREATE | VF_WHOLE_FILE), VF_RECREATE | VF_WHOLE_FILE);
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), "the whole live file");
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  // The whole-file copy replaces the recorded ranges, so the list must have been freed and not
  // just emptied of work.
  EXPECT_EQ(item->ranges, nullptr);
  Close(file);
}

TEST_F(QueueTest, FlushItemOfAnIdleItemReturnsAtOnceAndOfADelayedOneRunsEverything) {
  // A delay of a minute on a clock that is not advanced: any work that gets done was done by the
  // flush, not by an expiry.
  Volume* v = AttachWithDelay(1, 60000);
  Script(v);
  // With copies made in chunks of 16384 bytes this takes three (16384, 16384 and 7232), so
  // FlushItem has to keep running jobs until the item is Idle, not just one.
  Live("A.DOC", std::string(40000, 'x'));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  LockFile(file);
  EXPECT_W32(FlushItem(item), 0);
  EXPECT_TRUE(ScriptedProvider::calls.empty()) << "an Idle item was worked on";
  UnlockFile(file);

  OnResync(item);  // with a delay: recorded
  EXPECT_EQ(State(item), VF_STATE_WAITING);
  LockFile(file);
  EXPECT_W32(FlushItem(item), 0);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(item->flags & VF_WORK_BITS, 0u);
  EXPECT_EQ(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  // Back to the handle's reference alone: the one the Waiting item held has been returned, and so
  // has the lock's.
  EXPECT_EQ(file->refCount, 1u);
  Close(file);
}

// Another open denies reading the live file, so the flush cannot copy it:
// the work stays, as a whole-file copy after a pause, and the copy stays
// marked as behind; once the file opens again a flush brings it up. Work
// whose live file has gone from its path is dropped as before.
TEST_F(QueueTest, AFlushKeepsWorkItCannotDoWhileTheLiveFileIsThere) {
  Volume* v = AttachWithDelay(1, 60000);
  directory_.Put("C\\DOCS\\A.DOC", "old");
  Live("A.DOC", "the live content");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  OnResync(item);  // with a delay: recorded
  uint32_t denying = 0;
  // A second open that denies others both reading and writing. The live file is still at its path
  // but cannot be opened for the copy, which is what separates this case from the removed file
  // further down.
  ASSERT_W32(R0Open("C:\\DOCS\\A.DOC", ifs::ACCESS_READWRITE | ifs::SHARE_DENYREADWRITE, 1, &denying), 0);
  LockFile(file);
  // The flush reports success although nothing was copied, so a caller cannot tell from the result
  // that the copy is current; the item's flags show it.
  EXPECT_W32(FlushItem(item), 0);
  EXPECT_EQ(State(item), VF_STATE_WAITING);
  EXPECT_EQ(item->flags & (VF_WHOLE_FILE | VF_DELAYED), VF_WHOLE_FILE | VF_DELAYED);
  EXPECT_NE(item->flags & VF_IN_UPDATE, 0u) << "a copy behind its live file must stay marked";
  EXPECT_EQ(Stored(1, "A.DOC"), "old");
  ASSERT_W32(R0Close(denying), 0);
  // The item is in its pause with the clock unmoved, so this also shows that a flush does not wait
  // for VF_DELAYED to run out.
  EXPECT_W32(FlushItem(item), 0);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(Stored(1, "A.DOC"), "the live content");

  // The work is recorded while the live file still exists and the file is removed afterwards, so
  // it is the flush that finds the path empty.
  OnResync(item);
  fs::remove(root_ + "/DOCS/A.DOC");
  LockFile(file);
  EXPECT_W32(FlushItem(item), 0);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE) << "work for a path with no live file is dropped";
  EXPECT_EQ(item->flags & VF_WORK_BITS, 0u);
  Close(file);
}

TEST_F(QueueTest, FlushAllRunsThePendingWorkOfEveryFile) {
  AttachWithDelay(1, 60000);
  AttachWithDelay(2, 60000);
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  volumeStore_.Put("C\\DOCS\\A.DOC", "0123456789");
  directory_.Put("C\\DOCS\\B.DOC", "abcdefghij");
  volumeStore_.Put("C\\DOCS\\B.DOC", "abcdefghij");
  Live("A.DOC", "0123456789");
  Live("B.DOC", "abcdefghij");
  HeapLeakCheck leaks;
  TrackedFile* a = Open("A.DOC");
  TrackedFile* b = Open("B.DOC");
  // Expected results: "XY" at 2 gives 01XY456789, and the cut to 6 bytes leaves 01XY45. "ZZZZ" at
  // 8 runs past the old end at 10 and gives abcdefghZZZZ, 12 bytes long.
  Write(a, "A.DOC", 2, "XY");
  Write(b, "B.DOC", 8, "ZZZZ");
  {
    platform::Ring0Scope ring0;
    // The engine is told of the new size before the live file is cut, and both happen inside one
    // scope.
    OnSizeChange(a, 6);
    fs::resize_file(root_ + "/DOCS/A.DOC", 6);
    // Two files on two volumes, each with its own item.
    EXPECT_EQ(Queued(&WAIQ).size(), 4u);
  }
  Close(a);  // pending work keeps the files tracked
  Close(b);
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(TrackedFiles().size(), 2u);
    // Each file now lives only through its items' references, so it is destroyed as its last item
    // goes Idle during this call. The pointers a and b must not be used afterwards.
    EXPECT_W32(FlushAll(), 0);
    EXPECT_TRUE(TrackedFiles().empty()) << "the flushed items kept their files";
  }
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Stored(type, "A.DOC"), "01XY45");
    EXPECT_EQ(Stored(type, "B.DOC"), "abcdefghZZZZ");
  }
}

// Gives the volume one item in each state, then detaches it. Pending work has to be run before the
// items are freed, and the other volume's items on the same files must stay linked.
TEST_F(QueueTest, RetiringAVolumeLeavesNoItemOfItAndSparesTheOthers) {
  Volume* gone = AttachWithDelay(1, 0);
  Volume* kept = AttachWithDelay(2, 0);
  for (const char* name : {"R.DOC", "W.DOC", "I.DOC"}) {
    Live(name, "live");
    directory_.Put(std::string("C\\DOCS\\") + name, "old");
  }
  HeapLeakCheck leaks;
  TrackedFile* ready = Open("R.DOC");
  TrackedFile* waiting = Open("W.DOC");
  TrackedFile* idle = Open("I.DOC");
  {
    platform::Ring0Scope ring0;
    VolumeFile* r = FindVolumeFile(ready, gone);
    OnResync(r);  // at once: done, then recorded again below without a worker
    // The resync ran at once because the delay is 0, so the job bit is set again by hand. With no
    // worker the item then stays on RDYQ.
    r->flags |= VF_WHOLE_FILE;
    Requeue(r);
    ASSERT_EQ(State(r), VF_STATE_READY);
    // Raised only now: R's item is already Ready and is not scheduled again, while W's item,
    // scheduled next, has to wait.
    gone->workDelayMs = 60000;
    VolumeFile* w = FindVolumeFile(waiting, gone);
    w->flags |= VF_WHOLE_FILE;
    Schedule(w);
    ASSERT_EQ(State(w), VF_STATE_WAITING);
    // Changed after the resync has copied "live", so "changed" can reach the store only if the
    // detach runs R's pending job.
    Live("R.DOC", "changed");
  }
  Close(ready);  // only R's pending item keeps it tracked
  // Read beforehand, because the volume must not be touched once it has been detached.
  uint32_t handle = gone->handle;
  {
    platform::Ring0Scope ring0;
    EXPECT_W32(DetachVolume(handle), 0);  // RetireVolume on the way
    for (QueueHead* q : {&RDYQ, &WAIQ, &IDLQ}) {
      for (VolumeFile* item : Queued(q)) EXPECT_EQ(item->volume, kept);
    }
    // R.DOC has no handle left, and its remaining item is Idle and holds no reference, so the file
    // goes with the retired item. The other two are still held open by their handles.
    EXPECT_EQ(TrackedFiles().size(), 2u) << "R.DOC should have gone with its last item";
    for (TrackedFile* file : {waiting, idle}) {
      ASSERT_EQ(Items(file).size(), 1u);
      EXPECT_EQ(Items(file)[0]->volume, kept);
      EXPECT_EQ(file->refCount, 1u) << file->path;
    }
  }
  EXPECT_EQ(Stored(1, "R.DOC"), "changed") << "a retired item's pending work was not run";
  EXPECT_EQ(directory_.openFiles, 0u);
  Close(waiting);
  Close(idle);
}

// The volume to retire has no items (attached without a configuration, no
// file is linked to it); the other volume has one on each queue. Retiring
// it must leave every queue, item, file and store copy as it was.
TEST_F(QueueTest, RetiringAVolumeWithoutItemsDoesNothing) {
  Volume* busy = AttachWithDelay(1, 0);
  // A configuration too short to be used: the volume attaches but its configFile stays 0, so the
  // files opened below get no item for it.
  volumeStore_.Put("$CFG", "short");
  Volume* empty = AttachWithDelay(2, 0);
  ASSERT_EQ(empty->configFile, 0u);
  for (const char* name : {"R.DOC", "W.DOC", "I.DOC"}) {
    Live(name, "live");
    directory_.Put(std::string("C\\DOCS\\") + name, "old");
  }
  TrackedFile* ready = Open("R.DOC");
  TrackedFile* waiting = Open("W.DOC");
  TrackedFile* idle = Open("I.DOC");
  // A snapshot taken by value before and after the call. Items are compared by pointer and in
  // queue order, so a removed and relinked item would show up as a change of position.
  struct Seen {
    std::vector<VolumeFile*> queues[3];
    std::vector<uint32_t> flags;
    std::vector<uint32_t> refCounts;
  };
  auto look = [&] {
    Seen seen;
    int i = 0;
    for (QueueHead* q : {&RDYQ, &WAIQ, &IDLQ}) seen.queues[i++] = Queued(q);
    for (TrackedFile* file : {ready, waiting, idle}) {
      seen.refCounts.push_back(file->refCount);
      for (VolumeFile* item : Items(file)) seen.flags.push_back(item->flags);
    }
    return seen;
  };
  Seen before;
  {
    platform::Ring0Scope ring0;
    VolumeFile* r = FindVolumeFile(ready, busy);
    OnResync(r);
    r->flags |= VF_WHOLE_FILE;
    Requeue(r);
    ASSERT_EQ(State(r), VF_STATE_READY);
    busy->workDelayMs = 60000;
    VolumeFile* w = FindVolumeFile(waiting, busy);
    w->flags |= VF_WHOLE_FILE;
    Schedule(w);
    ASSERT_EQ(State(w), VF_STATE_WAITING);
    ASSERT_EQ(State(FindVolumeFile(idle, busy)), VF_STATE_IDLE);
    // Makes R's store copy out of date, so that a job run by mistake would change the stored bytes
    // and be noticed.
    Live("R.DOC", "changed");
    before = look();
  }
  uint32_t openBefore = directory_.openFiles;
  const std::string storedR = Stored(1, "R.DOC"), storedW = Stored(1, "W.DOC");
  {
    HeapLeakCheck leaks;
    platform::Ring0Scope ring0;
    // Called directly and not through DetachVolume, so that only the retiring itself is measured;
    // the leak check in this block covers just this step.
    EXPECT_W32(RetireVolume(empty), 0);
    Seen after = look();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after.queues[i], before.queues[i]) << "queue " << i;
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(after.refCounts, before.refCounts);
    EXPECT_EQ(TrackedFiles().size(), 3u);
  }
  EXPECT_EQ(directory_.openFiles, openBefore);
  EXPECT_EQ(Stored(1, "R.DOC"), storedR) << "another volume's pending work was run";
  EXPECT_EQ(Stored(1, "W.DOC"), storedW);
  for (TrackedFile* file : {ready, waiting, idle}) Close(file);
  platform::Ring0Scope ring0;
  // R.DOC and W.DOC are still tracked after their handles are closed, through their pending items.
  // Detaching the busy volume runs that work and releases them, which empties the list.
  EXPECT_W32(DetachVolume(busy->handle), 0);
  EXPECT_TRUE(TrackedFiles().empty());
}

TEST_F(QueueTest, DiscardWorkClearsTheJobBitsAndTheDelayOnly) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_W32(AddRange(&item->ranges, 0, 3), 0);
  // Every work bit is set together with two bits that are not work, VF_IN_UPDATE and 0x10000.
  // Those two and the state must come through unchanged, which catches a clear that is too wide.
  item->flags = VF_STATE_IDLE | VF_WORK_BITS | VF_IN_UPDATE | 0x10000;
  DiscardWork(item);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(item->flags, VF_STATE_IDLE | VF_IN_UPDATE | 0x10000);
  EXPECT_EQ(Queued(&IDLQ), std::vector<VolumeFile*>{item});
  // The remaining bits were set by hand with no real update behind them, so they are removed
  // before Close can act on them.
  item->flags = 0;
  Close(file);
}

// Two Requeues of one item: the first, going Idle, waits in the store
// copy's close; meanwhile a write records new work and schedules. The item
// must end Ready with its work, on RDYQ, holding exactly one reference.
TEST_F(QueueTest, InterleavedRequeuesKeepStateQueueAndReferenceExact) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  directory_.Put("C\\DOCS\\A.DOC", "aaaa");
  Live("A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    item->flags |= VF_SET_SIZE;
    Requeue(item);
    ASSERT_EQ(State(item), VF_STATE_READY);
    item->flags &= ~VF_SET_SIZE;  // as after its last job
    // The next close of a store copy signals "entered" and then blocks until "proceed" is
    // released, which holds the first Requeue halfway through its move to Idle.
    ScriptedProvider::holdCloses = 1;
  }
  std::thread finishing([&] {
    platform::Ring0Scope ring0;
    Requeue(item);  // Idle: holds in the close
  });
  // Waits until that Requeue is inside the close; starting the writer earlier would leave the
  // order of the two to chance.
  ScriptedProvider::entered.acquire();
  std::thread writer([&] {
    {
      std::fstream out(root_ + "/DOCS/A.DOC", std::ios::binary | std::ios::in | std::ios::out);
      out << "bb";
    }
    platform::Ring0Scope ring0;
    OnWrite(file, "bb", 0, 2);  // records (the item is not Idle), then waits for the first Requeue
  });
  // Until the write's Requeue waits (bounded only so that a broken build
  // cannot hang; nothing depends on time).
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < giveUp;) {
    platform::Ring0Scope ring0;
    // This bit shows that the writer's Requeue has met the busy item and is waiting. Letting the
    // close go on before that could run the two calls one after the other and test nothing.
    if (item->flags & VF_ITEM_WAITERS) break;
    platform::YieldProcessor();
  }
  ScriptedProvider::proceed.release();
  finishing.join();
  writer.join();
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(State(item), VF_STATE_READY);
    EXPECT_EQ(Queued(&RDYQ), std::vector<VolumeFile*>{item});
    EXPECT_TRUE(Queued(&IDLQ).empty());
    EXPECT_NE(item->flags & VF_COPY_RANGES, 0u);
    // A lost update would show as 1, with the Ready item holding nothing, and a double count as 3.
    EXPECT_EQ(file->refCount, 2u) << "the handle's and the Ready item's";
    EXPECT_EQ(item->flags & (VF_REQUEUE_BUSY | VF_STORE_BUSY | VF_ITEM_WAITERS), 0u);
    // No worker runs, so the recorded range is copied here: "bb" over the first two bytes of
    // "aaaa" gives "bbaa".
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
  }
  EXPECT_EQ(Stored(1, "A.DOC"), "bbaa");
  Close(file);
}

// The live handle belongs to the tracked file and is shared by its items, so an item going Idle
// may close it only if no other item needs it and no other thread holds the file's lock. In the
// second case the lock holder closes it later, in its flush.
TEST_F(QueueTest, TheSharedLiveFileStaysOpenWhileAnotherItemOrLockHolderMayReadIt) {
  Volume* dir = AttachWithDelay(1, 0);
  Volume* store = AttachWithDelay(2, 0);
  directory_.Put("C\\DOCS\\A.DOC", "old");
  volumeStore_.Put("C\\DOCS\\A.DOC", "old");
  Live("A.DOC", "live");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile *first, *second;
  {
    platform::Ring0Scope ring0;
    first = FindVolumeFile(file, dir);
    second = FindVolumeFile(file, store);
    first->flags |= VF_SET_SIZE;
    second->flags |= VF_SET_SIZE;
    Requeue(first);
    Requeue(second);
    ASSERT_NE(file->liveHandle, 0u);
    first->flags &= ~VF_SET_SIZE;
    Requeue(first);
    EXPECT_EQ(State(first), VF_STATE_IDLE);
    EXPECT_NE(file->liveHandle, 0u) << "closed while the other item still needs it";
  }
  // The last item goes Idle on a thread without the lock while another
  // thread holds it (and may be reading the live file).
  std::binary_semaphore locked{0}, release{0};
  std::thread holder([&] {
    platform::Ring0Scope ring0;
    LockFile(file);
    locked.release();
    {
      // The holder gives up the processor while it blocks. Otherwise the main thread could not
      // enter its own Ring0Scope to reach release.release(), and both would wait for ever.
      platform::ProcessorReleased released;
      release.acquire();
    }
    EXPECT_NE(file->liveHandle, 0u);
    FlushFile(file);  // nothing pending: the lock holder closes it
    EXPECT_EQ(file->liveHandle, 0u);
    UnlockFile(file);
  });
  locked.acquire();
  {
    platform::Ring0Scope ring0;
    second->flags &= ~VF_SET_SIZE;
    // Called without the file's lock. The item itself may go Idle at once, but the handle has to
    // stay open for the thread that holds the lock.
    Requeue(second);
    EXPECT_EQ(State(second), VF_STATE_IDLE);
    EXPECT_NE(file->liveHandle, 0u) << "closed under another thread's lock";
  }
  release.release();
  holder.join();
  Close(file);
}

}  // namespace
}  // namespace vaultix
