// The seeded scheduler on its own: one thread at a time, the order a seed
// chooses and replays, ring-0 sequences without a waiting call kept whole,
// blocked threads woken by signals, virtual time advanced to the next
// time-out or sleeper when nothing can run, and a run that can never go
// on stopped with its seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/processor.h"
#include "platform/sim_scheduler.h"
#include "platform/timeouts.h"

namespace vaultix::platform {
namespace {

constexpr uint64_t kStartMs = 100000;
constexpr uint64_t kStartFileTime = kFileTimeUnixEpoch;

// Switches the scheduler on for the life of the scope, on the manual clock.
class ScheduledRun {
 public:
  explicit ScheduledRun(uint64_t seed) {
    CancelAllTimeouts();
    UseManualClock(kStartMs, kStartFileTime);
    EnableSeededScheduling(seed);
  }
  ~ScheduledRun() {
    if (SeededSchedulingActive()) DisableSeededScheduling();
  }
  SeededScheduleTrace Finish() {
    SeededScheduleTrace trace = GetSeededScheduleTrace();
    DisableSeededScheduling();
    return trace;
  }
};

struct OrderRun {
  std::vector<int> events;
  SeededScheduleTrace trace;
};

// Three threads, each entering ring 0 a few times; inside, two events with
// no waiting call between them, then a release (host I/O) and one more.
// The events vector is written without a lock: the scheduler runs one
// thread at a time (the thread sanitizer would see a race otherwise).
OrderRun RunThreeThreads(uint64_t seed) {
  OrderRun run;
  ScheduledRun scheduled(seed);
  {
    std::vector<std::unique_ptr<ScheduledThread>> threads;
    for (int t = 0; t < 3; ++t) {
      threads.push_back(std::make_unique<ScheduledThread>([t, &run] {
        for (int i = 0; i < 6; ++i) {
          Ring0Scope ring0;
          run.events.push_back(t * 10 + 1);
          run.events.push_back(t * 10 + 2);
          { ProcessorReleased released; }
          run.events.push_back(t * 10 + 3);
        }
      }));
    }
    for (auto& t : threads) t->Join();
  }
  run.trace = scheduled.Finish();
  return run;
}

TEST(SeededScheduler, OneSeedReplaysTheSameOrderOfThreads) {
  OrderRun a = RunThreeThreads(42);
  OrderRun b = RunThreeThreads(42);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.trace.hash, b.trace.hash);
  EXPECT_EQ(a.trace.decisions, b.trace.decisions);
  EXPECT_EQ(a.trace.switches, b.trace.switches);
  EXPECT_GT(a.trace.switches, 3u) << "the threads never changed places";
}

TEST(SeededScheduler, SeedsChooseDifferentInterleavingsThatKeepEachStepWhole) {
  std::set<std::vector<int>> orders;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    OrderRun run = RunThreeThreads(seed);
    ASSERT_EQ(run.events.size(), 3u * 6 * 3);
    orders.insert(run.events);
    // Between the first two events of a ring-0 visit nothing can wait, so
    // no other thread's event comes between them.
    for (size_t i = 0; i < run.events.size(); ++i) {
      if (run.events[i] % 10 == 1) {
        ASSERT_LT(i + 1, run.events.size());
        EXPECT_EQ(run.events[i + 1], run.events[i] + 1) << "seed " << seed << ", event " << i;
      }
    }
  }
  EXPECT_GT(orders.size(), 4u) << "eight seeds chose " << orders.size() << " orders";
}

void SignalFromTimeout(uintptr_t id) { SignalId(id); }

TEST(SeededScheduler, WhenEveryThreadWaitsTheClockJumpsToTheNextTimeout) {
  ScheduledRun scheduled(5);
  uint64_t wokeAt = 0;
  uint64_t firedBefore = FiredTimeoutCount();
  static int wakeWord;
  const BlockId id = reinterpret_cast<BlockId>(&wakeWord);
  ScheduledThread sleeper([&] {
    Ring0Scope ring0;
    BlockOnId(id);
    wokeAt = ClockMs();
  });
  {
    Ring0Scope ring0;
    vmm::Set_Global_Time_Out(750, SignalFromTimeout, id);
  }
  sleeper.Join();
  SeededScheduleTrace trace = scheduled.Finish();
  EXPECT_EQ(wokeAt, kStartMs + 750);
  EXPECT_EQ(FiredTimeoutCount(), firedBefore + 1);
  EXPECT_EQ(trace.clockAdvances, 1u);
  EXPECT_EQ(trace.virtualMs, 750u);
}

TEST(SeededScheduler, SleepersWakeInTheOrderOfTheirVirtualTimes) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    ScheduledRun scheduled(seed);
    std::vector<std::pair<int, uint64_t>> woke;
    {
      std::vector<std::unique_ptr<ScheduledThread>> threads;
      for (int t : {30, 10, 20}) {
        threads.push_back(std::make_unique<ScheduledThread>([t, &woke] {
          ScheduledSleep(static_cast<uint32_t>(t));
          woke.emplace_back(t, ClockMs() - kStartMs);
        }));
      }
      for (auto& t : threads) t->Join();
    }
    scheduled.Finish();
    std::vector<std::pair<int, uint64_t>> expected = {{10, 10}, {20, 20}, {30, 30}};
    EXPECT_EQ(woke, expected) << "seed " << seed;
  }
}

TEST(SeededScheduler, AYieldLetsAnotherRunnableThreadGoFirst) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    ScheduledRun scheduled(seed);
    bool busyDone = false;
    int yieldsWithBusyRunnable = 0;
    int yieldsThatKeptTheProcessor = 0;
    // The busy thread never waits, so until it is done it is runnable at
    // every scheduling point of the other.
    ScheduledThread busy([&] {
      for (int i = 0; i < 40; ++i) {
        Ring0Scope ring0;
      }
      busyDone = true;
    });
    ScheduledThread yielder([&] {
      for (int i = 0; i < 10; ++i) {
        Ring0Scope ring0;
        bool busyRunnable = !busyDone;
        uint64_t switches = GetSeededScheduleTrace().switches;
        YieldProcessor();
        if (!busyRunnable) continue;
        ++yieldsWithBusyRunnable;
        if (GetSeededScheduleTrace().switches == switches) ++yieldsThatKeptTheProcessor;
      }
    });
    busy.Join();
    yielder.Join();
    scheduled.Finish();
    EXPECT_EQ(yieldsThatKeptTheProcessor, 0) << "seed " << seed << ": of " << yieldsWithBusyRunnable
                                             << " yields, some came back without another thread running";
  }
}

TEST(SeededSchedulerDeathTest, ADeadlockStopsTheRunWithItsSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScheduledRun scheduled(77);
        static int never;
        ScheduledThread stuck([] {
          Ring0Scope ring0;
          BlockOnId(reinterpret_cast<BlockId>(&never));
        });
        stuck.Join();
      },
      "seed 77.*deadlock");
}

TEST(SeededSchedulerDeathTest, AThreadItDoesNotKnowMayNotTakeTheProcessor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScheduledRun scheduled(3);
        std::thread stranger([] { Ring0Scope ring0; });
        stranger.join();
      },
      "does not know");
}

}  // namespace
}  // namespace vaultix::platform
