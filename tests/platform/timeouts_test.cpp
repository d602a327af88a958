#include "platform/timeouts.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/processor.h"

namespace vaultix::platform {
namespace {

// A manual clock for each test; time-outs left armed are cancelled.
class TimeoutsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseManualClock(1000, kFileTimeUnixEpoch); }
  void TearDown() override {
    {
      // Time-outs are cancelled while holding the processor, which keeps the timer from running a
      // callback in between. The inner block gives it back before the real clock returns.
      Ring0Scope ring0;
      for (vmm::TimeoutHandle h : armed_) vmm::Cancel_Time_Out(h);
    }
    UseRealClock();
  }

  vmm::TimeoutHandle Arm(uint32_t ms, uintptr_t tag) {
    // Ends with the function, so the processor is free again when Advance waits for callbacks that
    // need it.
    Ring0Scope ring0;
    vmm::TimeoutHandle h = vmm::Set_Global_Time_Out(ms, Record, tag);
    armed_.push_back(h);
    return h;
  }

  void Advance(uint64_t ms) {
    AdvanceClock(ms);
    // Without this wait a test could look at the list before the timer thread has run the
    // callbacks.
    WaitForDueTimeouts();
  }

  struct Firing {
    uintptr_t tag;
    bool heldProcessor;
    bool inCallback;
    uint64_t at;
  };
  // The list is static and outlives a single test, so a test that reads it clears it first.
  static std::vector<Firing>& Fired() {
    static std::vector<Firing> fired;
    return fired;
  }
  static void Record(uintptr_t tag) { Fired().push_back({tag, HoldsProcessor(), InTimeoutCallback(), ClockMs()}); }

  std::vector<vmm::TimeoutHandle> armed_;
};

TEST_F(TimeoutsTest, FiresInOrderOfExpiryAndOnlyWhenDue) {
  Fired().clear();
  Arm(100, 1);
  Arm(50, 2);
  Arm(200, 3);
  EXPECT_EQ(ArmedTimeoutCount(), 3u);
  // The clock starts at 1000, so the expiries are 1100, 1050 and 1200. Time 1049 fires nothing,
  // 1050 fires tag 2, and the step to 1250 makes both others due at once, where tag 1 must still
  // come before tag 3.
  Advance(49);
  EXPECT_TRUE(Fired().empty()) << "a time-out fired before its expiry";
  Advance(1);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].tag, 2u);
  Advance(200);
  ASSERT_EQ(Fired().size(), 3u);
  EXPECT_EQ(Fired()[1].tag, 1u);
  EXPECT_EQ(Fired()[2].tag, 3u);
  EXPECT_EQ(ArmedTimeoutCount(), 0u);
}

TEST_F(TimeoutsTest, CallbackRunsHoldingTheProcessorInCallbackContext) {
  Fired().clear();
  Arm(10, 7);
  Advance(10);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_TRUE(Fired()[0].heldProcessor);
  EXPECT_TRUE(Fired()[0].inCallback);
  EXPECT_FALSE(InTimeoutCallback()) << "the callback context leaked into the test thread";
}

TEST_F(TimeoutsTest, CancelledTimeoutNeverFires) {
  Fired().clear();
  vmm::TimeoutHandle h = Arm(10, 1);
  Arm(20, 2);
  {
    Ring0Scope ring0;
    vmm::Cancel_Time_Out(h);
    vmm::Cancel_Time_Out(h);  // twice is harmless
    vmm::Cancel_Time_Out(0);
  }
  // At 30 ms both expiries have passed, so a cancelled time-out that was still armed would show up
  // as a second entry.
  Advance(30);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].tag, 2u);
}

TEST_F(TimeoutsTest, CancelWhileHoldingTheProcessorWinsAgainstADueTimeout) {
  // The time-out is due while a ring-0 thread holds the processor; the
  // timer thread must not run the callback after that thread cancelled it.
  Fired().clear();
  {
    Ring0Scope ring0;
    vmm::TimeoutHandle h = vmm::Set_Global_Time_Out(5, Record, 9);
    AdvanceClock(10);  // due now; the timer waits for the processor
    vmm::Cancel_Time_Out(h);
  }
  WaitForDueTimeouts();
  EXPECT_TRUE(Fired().empty());
}

TEST_F(TimeoutsTest, SystemTimeWrapsAndTimeoutsStillFire) {
  // The system time shows the low 32 bits of the clock. 0xFFFFFFF0 + 0x20 is 0x100000010, which
  // reads as 0x10; one millisecond earlier the counter has already wrapped, yet the time-out must
  // not fire.
  UseManualClock(0xFFFFFFF0ull, kFileTimeUnixEpoch);
  Fired().clear();
  EXPECT_EQ(vmm::Get_System_Time(), 0xFFFFFFF0u);
  Arm(0x20, 1);
  Advance(0x1F);
  EXPECT_TRUE(Fired().empty());
  Advance(1);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(vmm::Get_System_Time(), 0x10u);
}

TEST_F(TimeoutsTest, ManualClockMovesBothScales) {
  uint64_t ft = ClockFileTime();
  uint32_t ms = vmm::Get_System_Time();
  AdvanceClock(1500);
  EXPECT_EQ(vmm::Get_System_Time() - ms, 1500u);
  // File time counts units of 100 nanoseconds, 10000 to a millisecond, so 1500 ms move it by
  // 15000000.
  EXPECT_EQ(ClockFileTime() - ft, 1500u * 10000u);
}

TEST(TimeoutsDeathTest, CallbackThatWaitsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UseManualClock(0, kFileTimeUnixEpoch);
        {
          Ring0Scope ring0;
          vmm::Set_Global_Time_Out(
              1, [](uintptr_t) { ProcessorReleased waiting; }, 0);
        }
        AdvanceClock(1);
        WaitForDueTimeouts();
      },
      "a time-out callback must not wait");
}

}  // namespace
}  // namespace vaultix::platform
