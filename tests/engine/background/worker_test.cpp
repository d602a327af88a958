#include "engine/background/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/copy_failures.h"
#include "engine/background/flush.h"
#include "engine/background/snapshot_jobs.h"
#include "engine/background/work_queues.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/volumes/registry.h"
#include "platform/clock.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "platform/win32_errors.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/heap_check.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

using namespace capture_testing;
using WorkerTest = CaptureTest;

void WorkerEntry(uintptr_t) { WorkerMain(CurrentThread()); }

// The same machine with the worker thread running.
class WorkerThreadTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    workerState = WorkerState{};
    SetTimeoutHandOff(WakeWorker);
    worker_ = platform::CreateRing0Thread(WorkerEntry, 0);
    ASSERT_NE(worker_, 0u);
    // The first idle pass runs the purge check that is due at load; then it sleeps.
    ASSERT_TRUE(YieldUntil([] { return workerState.waitCount == 1; }));
    platform::Ring0Scope ring0;
    EXPECT_EQ(workerState.wakeId, worker_);
    EXPECT_EQ(workerState.nextPurgeDue, NO_PURGE_DUE);
  }
  void TearDown() override {
    Stop();
    SetTimeoutHandOff(nullptr);
    WorkerTest::TearDown();
  }
  void Stop() {
    if (worker_ == 0) return;
    {
      platform::Ring0Scope ring0;
      StopWorker();
    }
    EXPECT_W32(platform::JoinRing0Thread(worker_), 0);
    worker_ = 0;
    platform::Ring0Scope ring0;
    EXPECT_EQ(workerState.wakeId, 0u);
    workerState = WorkerState{};
  }
  static bool Asleep() { return workerState.waitCount == 1 && RDYQ.link.next == &RDYQ.label.room; }

  ThreadHandle worker_ = 0;
};

TEST_F(WorkerTest, JobsRunInTheOrderRecreateSetSizeWholeFileCopyRanges) {
  Volume* v = AttachWithDelay(1, 0);
  std::string content = Pattern(5000, 9);
  Live("A.DOC", content);
  directory_.Put("C\\DOCS\\A.DOC", "stale");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_W32(AddRange(&item->ranges, 100, 199), 0);
  item->pendingSize = 7;
  item->flags |= VF_RECREATE | VF_SET_SIZE | VF_WHOLE_FILE | VF_COPY_RANGES;
  Requeue(item);
  LockFile(file);
  std::vector<uint32_t> left;
  while (State(item) == VF_STATE_READY) {
    EXPECT_W32(RunNextJob(item), 0);
    left.push_back(item->flags & VF_JOB_BITS);
    ASSERT_LT(left.size(), 10u);
  }
  UnlockFile(file);
  EXPECT_EQ(left, (std::vector<uint32_t>{
                      VF_SET_SIZE | VF_WHOLE_FILE | VF_COPY_RANGES,  // recreated
                      VF_WHOLE_FILE | VF_COPY_RANGES,                // size set
                      VF_COPY_RANGES,                                // whole file recorded
                      0,                                             // one chunk: [0, 4999]
                  }));
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_TRUE(Stored(1, "A.DOC") == content);
  Close(file);
}

TEST_F(WorkerTest, AReadyItemWithoutJobsRunsNothingAndGoesIdle) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", "aaaa");
  directory_.Put("C\\DOCS\\A.DOC", "aaaa");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  item->flags |= VF_SET_SIZE;
  Requeue(item);
  item->flags &= ~VF_SET_SIZE;
  ScriptedProvider::Reset();
  LockFile(file);
  EXPECT_W32(RunNextJob(item), 0);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(ScriptedProvider::Count('S') + ScriptedProvider::Count('W'), 0u);
  EXPECT_EQ(file->refCount, 1u);
  Close(file);
}

TEST_F(WorkerTest, ALongCopyKeepsTheHeadOfRDYQChunkByChunk) {
  Volume* v = AttachWithDelay(1, 0);
  std::string longContent = Pattern(2 * 16384 + 100, 1);
  Live("LONG.DOC", longContent);
  Live("NEXT.DOC", "next");
  HeapLeakCheck leaks;
  TrackedFile* longFile = Open("LONG.DOC");
  TrackedFile* next = Open("NEXT.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* first = FindVolumeFile(longFile, v);
  VolumeFile* second = FindVolumeFile(next, v);
  first->flags |= VF_WHOLE_FILE;
  Requeue(first);
  second->flags |= VF_WHOLE_FILE;
  Requeue(second);
  // The worker's passes, one job each under the head's file lock.
  std::vector<VolumeFile*> heads;
  while (RDYQ.link.next != &RDYQ.label.room) {
    auto* head = reinterpret_cast<VolumeFile*>(RDYQ.link.next);
    heads.push_back(head);
    TrackedFile* file = head->file;
    LockFile(file);
    EXPECT_W32(RunNextJob(head), 0);
    UnlockFile(file);
    ASSERT_LT(heads.size(), 20u);
  }
  // Recreate, whole file, three chunks; then the second item.
  std::vector<VolumeFile*> expected(5, first);
  expected.insert(expected.end(), 3, second);
  EXPECT_EQ(heads, expected);
  EXPECT_TRUE(Stored(1, "LONG.DOC") == longContent);
  EXPECT_EQ(Stored(1, "NEXT.DOC"), "next");
  Close(longFile);
  Close(next);
}

TEST_F(WorkerThreadTest, TheWorkerWakesForNewWorkCopiesItAndSleepsAgain) {
  AttachWithDelay(1, 0);
  std::string content = Pattern(3 * 16384, 5);
  Live("A.DOC", content);
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    OnResync(FindVolumeFile(file, FindVolumeByHandle(volumes_[0])));  // at once: copied here
    LockFile(file);
    FlushFile(file);  // closes the store copy: later writes are recorded
    UnlockFile(file);
  }
  Write(file, "A.DOC", 20000, std::string(20000, 'w'));
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1; })) << "the work was not done";
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
  Close(file);
}

TEST_F(WorkerThreadTest, AStopWhileTheWorkerSleepsEndsItsThread) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Stop();
  EXPECT_EQ(ScriptedProvider::Count(0), 0u);
  platform::Ring0Scope ring0;
  EXPECT_EQ(workerState.waitCount, 0u);
}

TEST_F(WorkerThreadTest, ADelayedItemIsCopiedWhenTheTimeoutHandsItToTheWorker) {
  AttachWithDelay(1, 500);
  Live("A.DOC", "0123456789");
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 3, "abc");
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(Queued(&WAIQ).size(), 1u);
  }
  EXPECT_TRUE(YieldUntil([] { return Asleep(); }));
  EXPECT_EQ(Stored(1, "A.DOC"), "0123456789");
  Advance(500);
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1 && driverState.timeoutWorkPending == 0; }));
  EXPECT_EQ(Stored(1, "A.DOC"), "012abc6789");
  Close(file);
}

TEST_F(WorkerThreadTest, AFailedJobIsRetriedFromTheWholeFileAfterItsPause) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", Pattern(5000, 4));
  directory_.Put("C\\DOCS\\A.DOC", Pattern(5000, 4));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    ScriptedProvider::failWrites = 1;  // the worker's first chunk
  }
  Write(file, "A.DOC", 100, "new bytes");  // the store copy is closed: recorded for the worker
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
  }
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && State(item) == VF_STATE_WAITING; }));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(item->flags & VF_JOB_BITS, VF_WHOLE_FILE);
    EXPECT_EQ(driverState.timeoutExpiry, TickCount() + JOB_RETRY_DELAY_MS);
  }
  EXPECT_TRUE(Stored(1, "A.DOC") == Pattern(5000, 4)) << "the copy was changed before the retry";
  Advance(JOB_RETRY_DELAY_MS);
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1; }));
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
  Close(file);
}

// The copy's writes succeed but the store refuses to clear its update
// marker when the worker closes it (the engine tries twice), as a store
// whose connection dropped between the copy's last write and the clear
// refuses it: the copy stays marked, so its work must stay pending and be
// tried again, and the copy end unmarked and equal in the same session,
// not sit marked behind an idle item with its bracket open for good.
TEST_F(WorkerThreadTest, ABracketWhoseEndTheStoreRefusesIsTriedAgainUntilTheCopyIsUnmarked) {
  Volume* v = AttachWithDelay(2, 0);
  Script(v);
  FakeProvider& store = Provider(2);
  Live("A.DOC", Pattern(20000, 31));
  store.Put("C\\DOCS\\A.DOC", Pattern(20000, 31));
  std::atomic<int> refusals{2};
  std::atomic<int> clears{0};
  ScriptedProvider::wrapper.on.attributes = [&](uint32_t volume, const char* name, uint32_t set,
                                                uint32_t* attributes) -> uint32_t {
    if (set == 1 && (*attributes & UPDATE_MARKER) == 0 && std::strcmp(name, "C\\DOCS\\A.DOC") == 0) {
      ++clears;
      if (refusals > 0) {
        --refusals;
        return ERROR_GEN_FAILURE;
      }
    }
    return ScriptedProvider::wrapper.Real().attributes(volume, name, set, attributes);
  };
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
  }
  Write(file, "A.DOC", 3000, Pattern(9000, 32));  // the copy is closed: recorded for the worker
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && clears >= 2; }));
  {
    platform::Ring0Scope ring0;
    EXPECT_NE(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
    EXPECT_EQ(State(item), VF_STATE_WAITING) << "a marked copy with its bracket open and no work kept";
    EXPECT_NE(item->flags & VF_JOB_BITS, 0u) << "the work behind a refused clear was dropped";
  }
  Advance(JOB_RETRY_DELAY_MS);
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1 && driverState.timeoutWorkPending == 0; }))
      << "the copy never caught up";
  {
    platform::Ring0Scope ring0;
    EXPECT_TRUE(Stored(2, "A.DOC") == LiveContent("A.DOC"));
    EXPECT_EQ(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
    EXPECT_EQ(v->updateCount, 0u);
    EXPECT_EQ(item->flags & VF_IN_UPDATE, 0u);
  }
  Close(file);
}

// A store that refuses every write for a long time, on both store kinds,
// with the worker running and nothing flushed: each failure is tried again
// after a pause twice as long as the one before (up to the cap), the
// existing copy keeps its old bytes and its marker, the work is never
// dropped, and once the store takes writes again the copy catches up on
// its own. The failure is recorded once, and so is the catching up.
TEST_F(WorkerThreadTest, AFailingStoreIsRetriedWithGrowingPausesAndCatchesUpOnItsOwn) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type == 1 ? "directory store" : "volume store");
    {
      platform::Ring0Scope ring0;
      ResetCopyEvents();
    }
    Volume* v = AttachWithDelay(type, 0);
    Script(v);
    FakeProvider& store = Provider(type);
    const std::string old = Pattern(20000, 11);
    Live("A.DOC", old);
    store.Put("C\\DOCS\\A.DOC", old);
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    VolumeFile* item;
    {
      platform::Ring0Scope ring0;
      item = FindVolumeFile(file, v);
      ScriptedProvider::Reset();
      ScriptedProvider::failWrites = -1;
    }
    Write(file, "A.DOC", 5000, Pattern(30000, 12));  // the copy is closed: recorded for the worker
    uint32_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000};
    for (uint32_t pause : expected) {
      SCOPED_TRACE("pause " + std::to_string(pause));
      ASSERT_TRUE(YieldUntil([&] { return Asleep() && State(item) == VF_STATE_WAITING; }));
      {
        platform::Ring0Scope ring0;
        EXPECT_EQ(item->delayExpiry, TickCount() + pause);
        EXPECT_NE(item->flags & VF_JOB_BITS, 0u) << "the work was dropped";
        EXPECT_NE(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
        EXPECT_EQ(v->updateCount, 1u);
      }
      EXPECT_TRUE(Stored(type, "A.DOC") == old) << "the failing work changed the copy's old bytes";
      uint32_t writes = ScriptedProvider::Count('W');
      Advance(pause);
      ASSERT_TRUE(YieldUntil([&] { return ScriptedProvider::Count('W') > writes; })) << "no retry after the pause";
    }
    ScriptedProvider::failWrites = 0;
    ASSERT_TRUE(YieldUntil([&] { return Asleep() && State(item) == VF_STATE_WAITING; }));
    Advance(JOB_RETRY_MAX_DELAY_MS);
    ASSERT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1 && driverState.timeoutWorkPending == 0; }))
        << "the copy never caught up";
    {
      platform::Ring0Scope ring0;
      EXPECT_TRUE(Stored(type, "A.DOC") == LiveContent("A.DOC"));
      EXPECT_EQ(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
      EXPECT_EQ(v->updateCount, 0u);
      CopyFailureEvent events[4];
      uint32_t oldest = 0;
      ASSERT_EQ(ReadCopyEvents(0, events, 4, &oldest), 2u) << "one failure, reported once, and its catching up";
      EXPECT_EQ(events[0].kind, COPY_EVENT_FAILING);
      EXPECT_EQ(events[0].error, ERROR_HANDLE_DISK_FULL);
      EXPECT_EQ(events[0].volume, v->handle);
      EXPECT_STREQ(events[0].path, "C:\\DOCS\\A.DOC");
      EXPECT_EQ(events[1].kind, COPY_EVENT_CAUGHT_UP);
      EXPECT_EQ(events[1].sequence, events[0].sequence + 1);
      EXPECT_EQ(LastCopyError(v->handle), ERROR_HANDLE_DISK_FULL);
    }
    Close(file);
    platform::Ring0Scope ring0;
    DetachVolume(v->handle);
  }
}

// The worker sees a Ready item and waits for its file's lock; meanwhile
// the lock holder detaches the volume, which retires (frees) the item. The
// worker must not run the freed item once it gets the lock.
TEST_F(WorkerThreadTest, TheWorkerLooksAtRDYQAgainAfterWaitingForTheLock) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", "live");
  directory_.Put("C\\DOCS\\A.DOC", "");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    LockFile(file);
    VolumeFile* item = FindVolumeFile(file, v);
    item->flags |= VF_WHOLE_FILE;
    Requeue(item);  // Ready: wakes the worker, which will wait for the lock
  }
  ASSERT_TRUE(YieldUntil([&] { return (file->lockFlags & LOCK_WAITERS) != 0; }));
  {
    platform::Ring0Scope ring0;
    EXPECT_W32(DetachVolume(v->handle), 0);  // flushes and frees the item
    ScriptedProvider::Reset();
    UnlockFile(file);
  }
  EXPECT_TRUE(YieldUntil([&] { return Asleep() && file->refCount == 1; }));
  EXPECT_EQ(ScriptedProvider::Count(0), 0u) << "the worker worked on an item that was gone";
  EXPECT_EQ(Stored(1, "A.DOC"), "live") << "the retired item's work was not run";
  Close(file);
}

// Two programs write two files at once while the worker copies: one file's
// store copy is open (writes go through on the writer's thread), the
// other's is not (writes are recorded and copied by the worker, a chunk
// at a time, while more writes land).
TEST_F(WorkerThreadTest, ConcurrentWritersAndTheWorkerEndWithExactCopies) {
  AttachWithDelay(1, 0);
  AttachWithDelay(2, 0);
  const uint32_t size = 3 * 16384;
  Live("T.DOC", std::string(size, '.'));
  Live("D.DOC", std::string(size, '.'));
  HeapLeakCheck leaks;
  TrackedFile* through = Open("T.DOC");
  TrackedFile* deferred = Open("D.DOC");
  {
    platform::Ring0Scope ring0;
    LockFile(through);
    OnOpenForWrite(through);  // both copies made and left open
    UnlockFile(through);
  }
  auto writer = [&](TrackedFile* file, const std::string& name, uint32_t seed) {
    for (int i = 0; i < 60; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint32_t position = (seed >> 8) % (size - 5000);
      uint32_t length = 1 + (seed >> 4) % 5000;
      Write(file, name, position, Pattern(length, seed));
    }
  };
  std::thread one(writer, through, "T.DOC", 11);
  std::thread two(writer, deferred, "D.DOC", 12);
  one.join();
  two.join();
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && deferred->refCount == 1; }));
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(Stored(type, "T.DOC") == LiveContent("T.DOC"));
    EXPECT_TRUE(Stored(type, "D.DOC") == LiveContent("D.DOC"));
  }
  Close(through);
  Close(deferred);
}

}  // namespace
}  // namespace vaultix
