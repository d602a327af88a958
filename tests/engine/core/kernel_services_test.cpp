#include "engine/core/kernel_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/driver_state.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/processor.h"
#include "platform/timeouts.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/heap_check.h"

namespace vaultix {
namespace {

using platform::Ring0Scope;

constexpr uint64_t T(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

TEST(FileTimeAddSeconds, AddsSignedSecondsIn64Bits) {
  struct Case {
    uint64_t t;
    int32_t s;
    uint64_t expected;
  } cases[] = {
      {T(0x01D00000, 0x12345678), 0, T(0x01D00000, 0x12345678)},
      {T(0, 0), 1, 10000000},
      {T(0, 0xFFFFFFFF), 1, T(0, 0xFFFFFFFF) + 10000000},  // carries into the high word
      {T(1, 5), -1, T(1, 5) - 10000000},                   // borrows from the high word
      {T(0x01D00000, 0), 0x7FFFFFFF, T(0x01D00000, 0) + uint64_t{0x7FFFFFFF} * 10000000},
      {T(0x01D00000, 0), INT32_MIN, T(0x01D00000, 0) - uint64_t{0x80000000} * 10000000},
      {T(0x01D00000, 0), -60, T(0x01D00000, 0) - 600000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t=" << c.t << " s=" << c.s);
    EXPECT_EQ(ToUint64(FileTimeAddSeconds(ToFileTime(c.t), c.s)), c.expected);
  }
}

TEST(Compare64, ComparesUnsignedHighWordFirst) {
  struct Case {
    FileTime a, b;
    int32_t expected;
  } cases[] = {
      {{0xFFFFFFFF, 0}, {0, 1}, -1},  // a larger low word does not outweigh the high word
      {{0, 1}, {0xFFFFFFFF, 0}, 1},
      {{5, 7}, {5, 7}, 0},
      {{4, 7}, {5, 7}, -1},
      {{0, 0x80000000}, {0, 0x7FFFFFFF}, 1},  // unsigned, not signed
      {{0x80000000, 0}, {0x7FFFFFFF, 0}, 1},
      {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.a.high << ":" << c.a.low << " vs " << c.b.high << ":"
                                      << c.b.low);
    EXPECT_EQ(Compare64(c.a, c.b), c.expected);
  }
}

TEST(FileTimeNow, FollowsThePlatformDateInWholeSeconds) {
  platform::UseManualClock(0, platform::kFileTimeUnixEpoch + 42 * platform::kFileTimeSecond + 1234567);
  EXPECT_EQ(ToUint64(FileTimeNow()), platform::kFileTimeUnixEpoch + 42 * platform::kFileTimeSecond);
  platform::AdvanceClock(1000);
  EXPECT_EQ(ToUint64(FileTimeNow()), platform::kFileTimeUnixEpoch + 43 * platform::kFileTimeSecond);
  platform::UseRealClock();
}

TEST(Memory, ReallocFailureKeepsTheOldBlockAndGrowthIsZero) {
  testing::HeapLeakCheck leaks;
  auto* p = static_cast<uint8_t*>(MemAlloc(16));
  ASSERT_NE(p, nullptr);
  std::fill(p, p + 16, 0x5A);
  platform::HeapFailNth(1);
  EXPECT_EQ(MemRealloc(p, 64), nullptr);
  platform::HeapClearFaults();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], 0x5A);
  auto* q = static_cast<uint8_t*>(MemRealloc(p, 64));
  ASSERT_NE(q, nullptr);
  for (int i = 16; i < 64; ++i) ASSERT_EQ(q[i], 0) << "byte " << i << " beyond the old size";
  MemFree(q);
  auto* z = static_cast<uint8_t*>(MemAllocZero(32));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(z[i], 0);
  MemFree(z);
}

TEST(WaitOnId, WakeIdWakesTheSleeperOnThatAddress) {
  int record = 0;  // its address is the identifier, as for a locked file
  std::atomic<int> stage{0};
  std::thread sleeper([&] {
    Ring0Scope ring0;
    while (record == 0) {  // test and sleep with no waiting call in between
      stage = 1;
      WaitOnId(reinterpret_cast<WaitId>(&record));
    }
    stage = 2;
  });
  while (stage.load() != 1) std::this_thread::yield();
  {
    Ring0Scope ring0;  // the sleeper is inside WaitOnId now
    record = 1;
    WakeId(reinterpret_cast<WaitId>(&record));
  }
  sleeper.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST(LetEventsRun, LetsAThreadWaitingForTheProcessorRun) {
  Ring0Scope ring0;
  int ran = 0;  // written only while holding the processor
  std::thread other([&] {
    Ring0Scope theirs;
    ran = 1;
  });
  // Still holding the processor: the other thread can only queue for it.
  while (platform::ProcessorWaiterCount() == 0) std::this_thread::yield();
  EXPECT_EQ(ran, 0);
  LetEventsRun();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(platform::HoldsProcessor());
  platform::ProcessorReleased waiting;
  other.join();
}

// The wake-up time-out on a manual clock, with the driver's fields reset.
class ArmTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseManualClock(5000, platform::kFileTimeUnixEpoch);
    ResetFields();
    handOffs = 0;
    SetTimeoutHandOff([] { ++handOffs; });
  }
  void TearDown() override {
    {
      Ring0Scope ring0;
      vmm::Cancel_Time_Out(driverState.timeoutHandle);
    }
    ResetFields();
    SetTimeoutHandOff(nullptr);
    platform::UseRealClock();
  }
  static void ResetFields() {
    driverState.timeoutHandle = 0;
    driverState.timeoutExpiry = 0;
    driverState.timeoutWorkPending = 0;
  }
  static void Arm(uint32_t delay) {
    Ring0Scope ring0;
    ArmTimeout(delay);
  }
  static void Advance(uint64_t ms) {
    platform::AdvanceClock(ms);
    platform::WaitForDueTimeouts();
  }
  static inline std::atomic<int> handOffs{0};
};

TEST_F(ArmTimeoutTest, WithNoneArmedItAlwaysArms) {
  Arm(300);
  EXPECT_NE(driverState.timeoutHandle, 0u);
  EXPECT_EQ(driverState.timeoutExpiry, 5300u);
  EXPECT_EQ(platform::ArmedTimeoutCount(), 1u);
}

TEST_F(ArmTimeoutTest, KeepsAnArmedTimeoutThatFiresInTimeAndReplacesALaterOne) {
  Arm(300);
  vmm::TimeoutHandle first = driverState.timeoutHandle;
  Arm(500);  // ends later: the armed one already fires in time
  EXPECT_EQ(driverState.timeoutHandle, first);
  EXPECT_EQ(driverState.timeoutExpiry, 5300u);
  Arm(300);  // ends at the same time: kept too
  EXPECT_EQ(driverState.timeoutHandle, first);
  Arm(100);  // ends earlier: replaced
  EXPECT_NE(driverState.timeoutHandle, first);
  EXPECT_EQ(driverState.timeoutExpiry, 5100u);
  EXPECT_EQ(platform::ArmedTimeoutCount(), 1u) << "the replaced time-out was not cancelled";
  Advance(99);
  EXPECT_EQ(handOffs.load(), 0);
  Advance(1);
  EXPECT_EQ(handOffs.load(), 1);
  Advance(1000);
  EXPECT_EQ(handOffs.load(), 1) << "the cancelled time-out fired as well";
}

TEST_F(ArmTimeoutTest, FiringForgetsTheTimeoutAndHandsTheWorkToAThread) {
  Arm(50);
  Advance(50);
  EXPECT_EQ(driverState.timeoutHandle, 0u);
  EXPECT_EQ(driverState.timeoutWorkPending, 1u);
  EXPECT_EQ(handOffs.load(), 1);
  static int runs;
  runs = 0;
  {
    Ring0Scope ring0;
    EXPECT_TRUE(RunPendingTimeoutWork([] { ++runs; }));
    EXPECT_FALSE(RunPendingTimeoutWork([] { ++runs; }));
  }
  EXPECT_EQ(runs, 1);
  Arm(70);  // after firing, a new delay arms anew
  EXPECT_NE(driverState.timeoutHandle, 0u);
  EXPECT_EQ(driverState.timeoutExpiry, 5120u);
}

TEST_F(ArmTimeoutTest, WorkHandedOffMayWaitOnTheThreadThatRunsIt) {
  // The work that the callback cannot do (it opens files) runs on an engine
  // thread where waiting is allowed.
  Arm(10);
  Advance(10);
  Ring0Scope ring0;
  EXPECT_TRUE(RunPendingTimeoutWork([] {
    void* p = MemAlloc(100);  // a waiting call
    LetEventsRun();           // another one
    MemFree(p);
  }));
}

TEST_F(ArmTimeoutTest, ExpiryComparisonSurvivesTheWrapOfSystemTime) {
  platform::UseManualClock(0xFFFFFF00ull, platform::kFileTimeUnixEpoch);
  Arm(0x80);  // expires at 0xFFFFFF80
  vmm::TimeoutHandle first = driverState.timeoutHandle;
  Arm(0x200);  // expires at 0x100 after the wrap: later, so the armed one stays
  EXPECT_EQ(driverState.timeoutHandle, first);
  EXPECT_EQ(driverState.timeoutExpiry, 0xFFFFFF80u);
  Advance(0x80);
  EXPECT_EQ(handOffs.load(), 1);
}

TEST_F(ArmTimeoutTest, ConcurrentArmsKeepAtMostOneTimeoutArmed) {
  constexpr int kThreads = 6;
  std::vector<std::string> failures = testing::RunConcurrently(kThreads, [](int t, testing::ThreadFailures& failed) {
    std::mt19937 rng(1234 + t);
    for (int i = 0; i < 300; ++i) {
      {
        Ring0Scope ring0;
        uint32_t delay = 1 + rng() % 200;
        ArmTimeout(delay);
        if (platform::ArmedTimeoutCount() > 1) failed.Add("two time-outs armed");
        // The armed time-out fires no later than the delay just asked for
        // (it may be overdue, waiting for the processor to fire).
        int32_t untilExpiry = static_cast<int32_t>(driverState.timeoutExpiry - TickCount());
        if (driverState.timeoutHandle == 0 || untilExpiry > static_cast<int32_t>(delay)) {
          failed.Add("armed later than asked");
        }
      }
      if (rng() % 8 == 0) platform::AdvanceClock(rng() % 50);
    }
  });
  platform::WaitForDueTimeouts();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_LE(platform::ArmedTimeoutCount(), 1u);
}

}  // namespace
}  // namespace vaultix
