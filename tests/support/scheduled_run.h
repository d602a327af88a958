// The seeded scheduler (platform/sim_scheduler.h) for one scope of a test:
// on the manual clock, switched on at construction and off at destruction,
// so that a test can start ScheduledThreads and know where each stands.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/sim_scheduler.h"
#include "platform/timeouts.h"

namespace vaultix::testing {

class ScheduledRun {
 public:
  // The calling thread must not hold the processor.
  explicit ScheduledRun(uint64_t seed) {
    platform::CancelAllTimeouts();
    platform::UseManualClock(kStartMs, platform::kFileTimeUnixEpoch);
    platform::EnableSeededScheduling(seed);
  }
  ~ScheduledRun() { Finish(); }
  ScheduledRun(const ScheduledRun&) = delete;
  ScheduledRun& operator=(const ScheduledRun&) = delete;

  // Switches the scheduler off (every thread started under it has ended)
  // and goes back to the real clock. Done by the destructor otherwise.
  void Finish() {
    if (!platform::SeededSchedulingActive()) return;
    platform::DisableSeededScheduling();
    platform::UseRealClock();
  }

  // Lets the other scheduled threads run until every one of them waits
  // (blocked, sleeping or joining) or has ended: then none can move until
  // the caller acts. Answers false when they never came to rest.
  static bool WaitUntilOthersStandStill() {
    for (int i = 0; i < 10000; ++i) {
      if (platform::OtherScheduledThreadsIdle()) return true;
      platform::ScheduledSleep(0);
    }
    return false;
  }

  static constexpr uint64_t kStartMs = 100000;
};

}  // namespace vaultix::testing
