/*
 * Checks the rules by which threads share the one ring-0 processor: a Ring0Scope takes it, and a
 * waiting call such as ProcessorReleased, BlockOnId or YieldProcessor gives it up for a time. The
 * tests run real threads against each other and use Eventually to wait for a state that the
 * processor's counters or an atomic reveal, so that a check is not made before the other thread
 * has got there. The death tests cover misuse that stops the process, such as waiting inside a
 * time-out callback.
 */
#include "platform/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vaultix::platform {
namespace {

using namespace std::chrono_literals;

// Polls `condition` for up to ten seconds; a hang becomes a failure.
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(Processor, OnlyOneThreadRunsRing0CodeBetweenWaitingCalls) {
  // Plain (non-atomic) shared state, changed in steps that a second thread
  // inside ring 0 at the same time would see torn.
  struct Shared {
    int inside = 0;
    uint64_t x = 0;
    uint64_t y = 0;
    int torn = 0;
  } shared;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Ring0Scope ring0;
      for (int i = 0; i < kRounds; ++i) {
        // x and y differ only between the two increments below, so a mismatch or a non-zero
        // `inside` means another thread entered in the middle of a round.
        if (shared.inside != 0 || shared.x != shared.y) ++shared.torn;
        ++shared.inside;
        ++shared.x;
        std::this_thread::yield();  // invite a switch between the two steps
        ++shared.y;
        --shared.inside;
        ProcessorReleased waiting;  // a waiting call: others may run now
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.torn, 0);
  // 8 threads times 2000 rounds make 16000; a lost increment would leave less.
  EXPECT_EQ(shared.x, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(shared.y, shared.x);
}

TEST(Processor, WaitingCallLetsAnotherThreadIn) {
  Ring0Scope ring0;
  std::atomic<bool> otherRan{false};
  std::thread other([&] {
    Ring0Scope theirs;
    otherRan = true;
  });
  // Once the other thread is counted as a waiter it is known to be queued, so a false otherRan
  // means it was held out and not merely slow to start.
  ASSERT_TRUE(Eventually([] { return ProcessorWaiterCount() == 1; }));
  EXPECT_FALSE(otherRan.load()) << "another thread ran ring-0 code while this one held the processor";
  {
    ProcessorReleased waiting;
    EXPECT_FALSE(HoldsProcessor());
    EXPECT_TRUE(Eventually([&] { return otherRan.load(); }));
  }
  EXPECT_TRUE(HoldsProcessor());
  other.join();
}

TEST(Processor, ScopesNestAndReleaseRestoresTheNesting) {
  EXPECT_FALSE(HoldsProcessor());
  {
    Ring0Scope outer;
    {
      Ring0Scope inner;
      {
        // Releases both nested scopes at once, and its end must restore both: the processor is
        // still held after `inner` closes.
        ProcessorReleased waiting;
        EXPECT_FALSE(HoldsProcessor());
      }
      EXPECT_TRUE(HoldsProcessor());
    }
    EXPECT_TRUE(HoldsProcessor()) << "leaving the inner scope gave the processor up";
  }
  EXPECT_FALSE(HoldsProcessor());
  ProcessorReleased outsideRing0;  // harmless without the processor
  EXPECT_FALSE(HoldsProcessor());
}

TEST(Processor, BlockOnIdSleepsUntilThatIdIsSignalled) {
  std::atomic<int> stage{0};
  std::thread sleeper([&] {
    Ring0Scope ring0;
    stage = 1;
    BlockOnId(0x1234);
    EXPECT_TRUE(HoldsProcessor());
    stage = 2;
  });
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1; }));
  {
    Ring0Scope ring0;  // the sleeper gave the processor up while blocked
    // The result is the number of threads woken. Taking the scope at all also proves that the
    // sleeper let go of the processor.
    EXPECT_EQ(SignalId(0x9999), 0u) << "a different identifier woke the sleeper";
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stage.load(), 1);
  {
    Ring0Scope ring0;
    EXPECT_TRUE(Eventually([] { return GetProcessorStats().blocks > 0; }));
    uint32_t woken = 0;
    // Retried because a signal sent before the sleeper has blocked is lost. The sum is then
    // checked to be exactly 1.
    ASSERT_TRUE(Eventually([&] {
      woken += SignalId(0x1234);
      return woken != 0;
    }));
    EXPECT_EQ(woken, 1u);
    std::this_thread::sleep_for(5ms);
    // Being woken only makes the sleeper ready; it has to regain the processor, which this scope
    // still holds.
    EXPECT_EQ(stage.load(), 1) << "the woken thread ran before the signaller gave the processor up";
  }
  sleeper.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST(Processor, SignalBeforeBlockIsNotRemembered) {
  std::atomic<bool> woke{false};
  std::atomic<bool> started{false};
  {
    Ring0Scope ring0;
    EXPECT_EQ(SignalId(0x77), 0u);  // nobody blocked: the signal is lost
  }
  // The counter covers the whole process, including earlier tests, so only a rise above this value
  // shows that the sleeper has blocked.
  uint64_t blocksBefore = GetProcessorStats().blocks;
  std::thread sleeper([&] {
    Ring0Scope theirs;
    started = true;
    BlockOnId(0x77);
    woke = true;
  });
  ASSERT_TRUE(Eventually([&] { return started.load() && GetProcessorStats().blocks > blocksBefore; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load()) << "an earlier signal was remembered";
  {
    Ring0Scope ring0;
    EXPECT_EQ(SignalId(0x77), 1u);
  }
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(Processor, SignalWakesEveryThreadBlockedOnTheId) {
  constexpr int kSleepers = 4;
  std::atomic<int> awake{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      Ring0Scope ring0;
      BlockOnId(0xABC);
      ++awake;
    });
  }
  uint32_t woken = 0;
  ASSERT_TRUE(Eventually([&] {
    Ring0Scope ring0;
    // The sleepers may block at different times, so one signal can wake only some of them, for
    // example 1 and then 3. The sum must reach 4.
    woken += SignalId(0xABC);
    return woken == kSleepers;
  }));
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(awake.load(), kSleepers);
}

TEST(Processor, YieldLetsEveryWaitingThreadRunFirst) {
  Ring0Scope ring0;
  std::vector<int> order;  // changed only while holding the processor
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&order, i] {
      Ring0Scope theirs;
      order.push_back(i);
    });
    // The next thread starts only when this one is queued, which fixes the arrival order as 1, 2,
    // 3.
    ASSERT_TRUE(Eventually([i] { return ProcessorWaiterCount() == static_cast<uint32_t>(i); }));
  }
  YieldProcessor();
  order.push_back(0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0})) << "the yielder did not go behind every waiting thread";
  // The processor is given up before the joins, so a waiter that still needs it can finish.
  ProcessorReleased waiting;
  for (auto& t : waiters) t.join();
}

TEST(ProcessorDeathTest, WaitingInsideATimeoutCallbackStopsTheProcess) {
  // This style runs the statement in a freshly started copy of the test program, which suits a
  // process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Ring0Scope ring0;
        TimeoutCallbackScope callback;
        ProcessorReleased waiting;
      },
      "a time-out callback must not wait");
  EXPECT_DEATH(
      {
        Ring0Scope ring0;
        TimeoutCallbackScope callback;
        BlockOnId(1);
      },
      "a time-out callback must not wait");
}

TEST(Processor, ServicesThatNeverWaitMayKeepTheProcessorInACallback) {
  Ring0Scope ring0;
  TimeoutCallbackScope callback;
  {
    // KeepProcessor turns the release into a no-op inside a callback, where the plain form would
    // stop the process.
    ProcessorReleased keep(InTimeoutCallbackThen::KeepProcessor);
    EXPECT_TRUE(HoldsProcessor());
  }
  EXPECT_TRUE(HoldsProcessor());
}

TEST(ProcessorDeathTest, NestedExecutionNeedsItsBracket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Ring0Scope ring0;
        vmm::Resume_Exec();
      },
      "Resume_Exec outside nested execution");
}

}  // namespace
}  // namespace vaultix::platform
