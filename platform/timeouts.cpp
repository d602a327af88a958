#include "platform/timeouts.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/platform_assert.h"
#include "platform/processor.h"
#include "platform/sim_scheduler.h"
#include "platform/thread_safety.h"

namespace vaultix::platform {
namespace {

struct Armed {
  vmm::TimeoutHandle handle;
  vmm::TimeoutCallback callback;
  uintptr_t referenceData;
};

struct TimerState {
  Mutex mutex;
  std::condition_variable changed;                            // armed set or clock changed: the timer looks again
  std::condition_variable idle;                               // nothing due any more, for WaitForDueTimeouts
  std::multimap<uint64_t, Armed> byExpiry GUARDED_BY(mutex);  // expiry in 64-bit clock ms
  std::unordered_map<vmm::TimeoutHandle, std::multimap<uint64_t, Armed>::iterator> byHandle GUARDED_BY(mutex);
  vmm::TimeoutHandle nextHandle GUARDED_BY(mutex) = 1;
  bool running GUARDED_BY(mutex) = false;  // a callback is being run
  bool threadStarted GUARDED_BY(mutex) = false;
  uint64_t fired GUARDED_BY(mutex) = 0;
};

TimerState& State() {
  static TimerState* state = new TimerState;  // outlives the timer thread
  return *state;
}

bool DueLocked(TimerState& s) REQUIRES(s.mutex) {
  return !s.byExpiry.empty() && s.byExpiry.begin()->first <= ClockMs();
}

// Fires the earliest time-out if it is still due: takes the processor and
// only then removes the entry, so that a Cancel_Time_Out made by a ring-0
// thread either removed it already or is ordered after the callback.
// Called with the mutex held (by the caller's lock); holds it again on
// return.
void FireDueLocked(TimerState& s) REQUIRES(s.mutex) {
  s.running = true;
  s.mutex.unlock();
  {
    Ring0Scope ring0;
    s.mutex.lock();
    Armed due{0, nullptr, 0};
    if (DueLocked(s)) {
      auto it = s.byExpiry.begin();
      due = it->second;
      s.byHandle.erase(due.handle);
      s.byExpiry.erase(it);
      ++s.fired;
    }
    s.mutex.unlock();
    if (due.callback != nullptr) {
      TimeoutCallbackScope callbackContext;
      due.callback(due.referenceData);
    }
  }
  s.mutex.lock();
  s.running = false;
}

// The timer thread: waits (without the processor) until the earliest
// time-out is due, then fires it. Under the seeded scheduler it fires
// one time-out whenever the scheduler gives it a turn instead.
void TimerThread() {
  TimerState& s = State();
  UniqueMutexLock lock(s.mutex);
  for (;;) {
    if (SeededSchedulingActive()) {
      lock.unlock();
      while (ScheduledTimerTurn()) {
        lock.lock();
        FireDueLocked(s);
        lock.unlock();
        ScheduledTimerDone();
      }
      lock.lock();
      continue;
    }
    if (!DueLocked(s)) {
      s.idle.notify_all();
      if (s.byExpiry.empty() || ManualClockInUse()) {
        s.changed.wait(lock.native());
      } else {
        uint64_t now = ClockMs();
        uint64_t expiry = s.byExpiry.begin()->first;
        uint64_t wait = expiry > now ? expiry - now : 0;
        s.changed.wait_for(lock.native(), std::chrono::milliseconds(wait));
      }
      continue;
    }
    FireDueLocked(s);
  }
}

void StartTimerThreadLocked(TimerState& s) REQUIRES(s.mutex) {
  if (s.threadStarted) return;
  s.threadStarted = true;
  std::thread(TimerThread).detach();  // lives as long as the process
}

}  // namespace

uint32_t ArmedTimeoutCount() {
  TimerState& s = State();
  MutexLock lock(s.mutex);
  return static_cast<uint32_t>(s.byExpiry.size());
}

uint64_t FiredTimeoutCount() {
  TimerState& s = State();
  MutexLock lock(s.mutex);
  return s.fired;
}

void TimeoutsClockChanged() {
  TimerState& s = State();
  MutexLock lock(s.mutex);
  s.changed.notify_all();
}

bool EarliestTimeoutExpiry(uint64_t* expiry) {
  TimerState& s = State();
  MutexLock lock(s.mutex);
  if (s.byExpiry.empty()) return false;
  *expiry = s.byExpiry.begin()->first;
  return true;
}

uint32_t CancelAllTimeouts() {
  TimerState& s = State();
  MutexLock lock(s.mutex);
  auto n = static_cast<uint32_t>(s.byExpiry.size());
  s.byExpiry.clear();
  s.byHandle.clear();
  s.changed.notify_all();
  return n;
}

void WaitForDueTimeouts() {
  VX_PLATFORM_ASSERT(!HoldsProcessor(), "waiting for time-outs while holding the processor deadlocks");
  TimerState& s = State();
  if (SeededSchedulingActive()) {
    // The time-out thread runs only when chosen: let the others run until
    // nothing is due any more.
    for (;;) {
      {
        MutexLock lock(s.mutex);
        if (!DueLocked(s)) return;
      }
      ScheduledSleep(0);
    }
  }
  UniqueMutexLock lock(s.mutex);
  if (!s.threadStarted) return;
  s.changed.notify_all();
  s.idle.wait(lock.native(), [&]() REQUIRES(s.mutex) { return !s.running && !DueLocked(s); });
}

}  // namespace vaultix::platform

namespace vaultix::vmm {

TimeoutHandle Set_Global_Time_Out(uint32_t ms, TimeoutCallback callback, uintptr_t referenceData) {
  using namespace platform;
  TimerState& s = State();
  MutexLock lock(s.mutex);
  TimeoutHandle handle;
  do {
    handle = s.nextHandle++;
  } while (handle == 0 || s.byHandle.count(handle) != 0);
  auto it = s.byExpiry.emplace(ClockMs() + ms, Armed{handle, callback, referenceData});
  s.byHandle.emplace(handle, it);
  StartTimerThreadLocked(s);
  s.changed.notify_all();
  return handle;
}

void Cancel_Time_Out(TimeoutHandle handle) {
  using namespace platform;
  if (handle == 0) return;
  TimerState& s = State();
  MutexLock lock(s.mutex);
  auto found = s.byHandle.find(handle);
  if (found == s.byHandle.end()) return;
  s.byExpiry.erase(found->second);
  s.byHandle.erase(found);
  s.changed.notify_all();
}

}  // namespace vaultix::vmm
