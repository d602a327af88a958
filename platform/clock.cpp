/*
 * Answers two time scales, a millisecond count and a file time, from either the real clocks or a
 * pair of manual values. One state under a mutex holds the mode and both values, and the readers
 * check the mode first. The functions that change it release the mutex before they call
 * TimeoutsClockChanged.
 */
#include "platform/clock.h"

#include <chrono>
#include <mutex>

#include "platform/thread_safety.h"
#include "platform/timeouts.h"

namespace vaultix::platform {
namespace {

struct ClockState {
  Mutex mutex;
  bool manual GUARDED_BY(mutex) = false;
  uint64_t manualMs GUARDED_BY(mutex) = 0;
  uint64_t manualFileTime GUARDED_BY(mutex) = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

ClockState& State() {
  static ClockState* state = new ClockState;  // outlives every thread
  return *state;
}

}  // namespace

uint64_t ClockMs() {
  ClockState& s = State();
  MutexLock lock(s.mutex);
  if (s.manual) return s.manualMs;
  auto elapsed = std::chrono::steady_clock::now() - s.start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint64_t ClockFileTime() {
  ClockState& s = State();
  {
    MutexLock lock(s.mutex);
    if (s.manual) return s.manualFileTime;
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto units = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since).count();
  return kFileTimeUnixEpoch + static_cast<uint64_t>(units);
}

void UseManualClock(uint64_t startMs, uint64_t startFileTime) {
  {
    ClockState& s = State();
    MutexLock lock(s.mutex);
    s.manual = true;
    s.manualMs = startMs;
    s.manualFileTime = startFileTime;
  }
  TimeoutsClockChanged();
}

void AdvanceClock(uint64_t ms) {
  {
    ClockState& s = State();
    MutexLock lock(s.mutex);
    if (!s.manual) return;
    s.manualMs += ms;
    // A file time unit is 100 ns, so advancing by 1500 ms adds 1500 above and 15000000 here.
    s.manualFileTime += ms * 10000;
  }
  TimeoutsClockChanged();
}

void UseRealClock() {
  {
    ClockState& s = State();
    MutexLock lock(s.mutex);
    // The start point is untouched, so the millisecond count resumes as if the manual clock had
    // never run.
    s.manual = false;
  }
  TimeoutsClockChanged();
}

bool ManualClockInUse() {
  ClockState& s = State();
  MutexLock lock(s.mutex);
  return s.manual;
}

}  // namespace vaultix::platform

namespace vaultix::vmm {

// The cast keeps the low 32 bits: a count of 0x100000005 answers 5.
uint32_t Get_System_Time() { return static_cast<uint32_t>(platform::ClockMs()); }

uint32_t Get_Last_Updated_System_Time() { return static_cast<uint32_t>(platform::ClockMs()); }

}  // namespace vaultix::vmm
