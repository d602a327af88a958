/*
 * Checks thread handles, ring-0 threads and the notice given when a thread ends. A handle belongs
 * to its thread until that thread ends; afterwards joining it or setting its priority answers
 * ERROR_INVALID_HANDLE. The tests on thread ends install RecordEnd as the handler, let a thread
 * finish, remove the handler and then count the entries for their own handle in the shared record.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/w32_assert.h"

namespace vaultix::platform {
namespace {

TEST(Threads, EachThreadHasOneStableNonZeroHandle) {
  vmm::ThreadHandle mine = vmm::Get_Cur_Thread_Handle();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(vmm::Get_Cur_Thread_Handle(), mine);
  EXPECT_TRUE(IsLiveThread(mine));
  std::set<vmm::ThreadHandle> seen{mine};
  // Guards `seen` while the new threads insert into it; insert reports false when the handle is
  // already there.
  std::mutex m;
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      vmm::ThreadHandle h = vmm::Get_Cur_Thread_Handle();
      std::lock_guard<std::mutex> lock(m);
      EXPECT_TRUE(seen.insert(h).second) << "two live threads share handle " << h;
    });
  }
  for (auto& t : others) t.join();
}

// Written by the handler as threads end and read by the tests. Nothing empties it, so entries from
// one test are still present in the next, and a test counts only those with its own handle.
struct EndRecord {
  std::mutex mutex;
  std::vector<std::pair<vmm::ThreadHandle, bool>> ended;  // handle, held the processor
};
EndRecord& Ends() {
  static EndRecord r;
  return r;
}
void RecordEnd(vmm::ThreadHandle h) {
  std::lock_guard<std::mutex> lock(Ends().mutex);
  // Whether the processor is held is asked inside the handler, so the answer is that of the moment
  // of delivery.
  Ends().ended.emplace_back(h, HoldsProcessor());
}

TEST(Threads, Ring0ThreadRunsHoldingTheProcessorAndItsEndIsDelivered) {
  SetThreadEndHandler(RecordEnd);
  // Static because the thread function captures nothing and can reach only variables that outlive
  // the call.
  static std::atomic<bool> held{false};
  static std::atomic<vmm::ThreadHandle> self{0};
  // The thread stays alive until its creator has set its priority: a
  // handle whose thread has ended refuses it.
  static std::atomic<bool> mayEnd{false};
  vmm::ThreadHandle h = CreateRing0Thread(
      [](uintptr_t data) {
        held = HoldsProcessor();
        self = vmm::Get_Cur_Thread_Handle();
        EXPECT_EQ(data, 0x5151u);
        while (!mayEnd) std::this_thread::yield();
      },
      0x5151);
  ASSERT_NE(h, 0u);
  // This must come before `mayEnd` is set, as the thread could otherwise be gone and the call
  // refused.
  EXPECT_W32(vmm::Set_Thread_Win32_Pri(h, 1), 0);
  mayEnd = true;
  EXPECT_W32(JoinRing0Thread(h), 0);
  EXPECT_TRUE(held.load());
  EXPECT_EQ(self.load(), h) << "the thread's own handle differs from the one its creator got";
  EXPECT_FALSE(IsLiveThread(h));
  // The first join used the handle up; a second one neither waits nor succeeds.
  EXPECT_W32(JoinRing0Thread(h), ERROR_INVALID_HANDLE);
  EXPECT_W32(vmm::Set_Thread_Win32_Pri(h, 1), ERROR_INVALID_HANDLE);
  // Removed before the record is read, so threads that end later no longer report to RecordEnd.
  SetThreadEndHandler(nullptr);
  std::lock_guard<std::mutex> lock(Ends().mutex);
  int deliveries = 0;
  for (auto& [handle, heldProcessor] : Ends().ended) {
    if (handle == h) {
      ++deliveries;
      EXPECT_TRUE(heldProcessor) << "the end of a thread was delivered outside ring 0";
    }
  }
  EXPECT_EQ(deliveries, 1);
}

TEST(Threads, EndOfAPlainThreadWithAHandleIsDeliveredOnce) {
  SetThreadEndHandler(RecordEnd);
  vmm::ThreadHandle h = 0;
  // Asking for the handle is what makes this plain thread known to the platform. `h` is read only
  // after the join, when the write is complete.
  std::thread t([&] { h = vmm::Get_Cur_Thread_Handle(); });
  t.join();
  std::thread noHandle([] {});  // never asked for a handle: nothing to deliver
  noHandle.join();
  SetThreadEndHandler(nullptr);
  std::lock_guard<std::mutex> lock(Ends().mutex);
  int deliveries = 0;
  // The comparison adds 1 for a match and 0 otherwise, so entries of other threads do not count.
  for (auto& e : Ends().ended) deliveries += e.first == h;
  EXPECT_EQ(deliveries, 1);
  EXPECT_FALSE(IsLiveThread(h));
}

TEST(Threads, PriorityIsRecordedForLiveThreadsOnly) {
  vmm::ThreadHandle mine = vmm::Get_Cur_Thread_Handle();
  EXPECT_W32(vmm::Set_Thread_Win32_Pri(mine, 3), 0);
  EXPECT_EQ(ThreadWin32Priority(mine), 3u);
  EXPECT_W32(vmm::Set_Thread_Win32_Pri(0, 1), ERROR_INVALID_HANDLE);
  EXPECT_W32(vmm::Set_Thread_Win32_Pri(0x12345677, 1), ERROR_INVALID_HANDLE);
}

TEST(Threads, InjectedCreateFailureAnswersZero) {
  // The failure applies to the next creation only: the first call answers 0, the second gives a
  // working thread that still has to be joined.
  FailNextThreadCreate();
  EXPECT_EQ(CreateRing0Thread([](uintptr_t) {}, 0), 0u);
  vmm::ThreadHandle h = CreateRing0Thread([](uintptr_t) {}, 0);
  EXPECT_NE(h, 0u) << "the injected failure lasted beyond one creation";
  EXPECT_W32(JoinRing0Thread(h), 0);
}

}  // namespace
}  // namespace vaultix::platform
