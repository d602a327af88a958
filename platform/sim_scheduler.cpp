/*
 * Runs registered threads one at a time, in an order drawn from a seed, over the manual clock. A
 * thread at a scheduling point stores in its state what it waits for, hands the turn on under the
 * mutex, and sleeps on its own condition variable until it is granted a turn again. The time-out
 * thread takes part through a separate record that is a candidate only when a time-out is due.
 * Scheduling must be on before the threads that take part are created, and they must be joined
 * before the enabling thread switches it off.
 */
#include "platform/sim_scheduler.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/platform_assert.h"
#include "platform/thread_safety.h"
#include "platform/threads.h"
#include "platform/timeouts.h"

namespace vaultix::platform {

std::atomic<bool> g_seededScheduling{false};

// kTimerWait belongs to the time-out thread's record alone; the records in the live list use the
// other states.
enum class RunState { kRunnable, kRunning, kBlocked, kSleeping, kJoining, kTimerWait, kEnded };

// One thread's place in the schedule, guarded by the scheduler's mutex once shared. The thread
// that joins deletes the record, not the thread that ends, because the joiner still reads its
// state; the enabling thread's record is deleted when scheduling is switched off.
struct ScheduledThreadRecord {
  uint32_t number = 0;  // place in the order of registration
  RunState state = RunState::kRunnable;
  BlockId blockedOn = 0;
  uint64_t wakeAtMs = 0;
  ScheduledThreadRecord* joining = nullptr;
  bool granted = false;  // chosen to run; its thread has not noticed yet
  bool timer = false;
  // One condition variable per record, so a hand-over wakes just the chosen thread.
  std::condition_variable cv;
};

namespace {

constexpr uint32_t kTimerNumber = 0xFFFFFFFFu;

struct Scheduler {
  Mutex mutex;
  std::vector<ScheduledThreadRecord*> live GUARDED_BY(mutex);  // not ended, in registration order
  ScheduledThreadRecord timer GUARDED_BY(mutex);               // the time-out thread's turn
  ScheduledThreadRecord* running GUARDED_BY(mutex) = nullptr;
  ScheduledThreadRecord* enabler GUARDED_BY(mutex) = nullptr;
  uint64_t rng GUARDED_BY(mutex) = 0;
  uint32_t stickiness GUARDED_BY(mutex) = 0;  // percent of points at which a runnable thread keeps running
  uint32_t nextNumber GUARDED_BY(mutex) = 0;
  // Virtual times are counted from here, so the hash and the limit do not depend on where the
  // manual clock stood at the start.
  uint64_t startMs GUARDED_BY(mutex) = 0;
  SeededSchedulingLimits limits GUARDED_BY(mutex);
  SeededScheduleTrace trace GUARDED_BY(mutex){};
};

Scheduler& State() {
  static Scheduler* s = new Scheduler;  // outlives every thread
  return *s;
}

ScheduledObserver g_observer = nullptr;  // set while no other thread runs
void* g_observerContext = nullptr;

thread_local ScheduledThreadRecord* t_self = nullptr;
// While this is above 0, ScheduledPoint returns without a hand-over and the observer is not
// called.
thread_local uint32_t t_step = 0;  // scheduled-step nesting of this thread

// Advances the generator state in place and scrambles the result. Unsigned overflow wraps by
// definition, so a seed gives the same sequence everywhere.
uint64_t SplitMix(uint64_t* x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Folds a value into the running hash. The old hash takes part in each step, so the order of the
// values counts, not just their set.
void Mix(Scheduler& s, uint64_t value) REQUIRES(s.mutex) {
  s.trace.hash ^= value + 0x9E3779B97F4A7C15ull + (s.trace.hash << 6) + (s.trace.hash >> 2);
}

const char* StateName(RunState state) {
  switch (state) {
    case RunState::kRunnable:
      return "runnable";
    case RunState::kRunning:
      return "running";
    case RunState::kBlocked:
      return "blocked on an identifier";
    case RunState::kSleeping:
      return "sleeping";
    case RunState::kJoining:
      return "joining a thread";
    case RunState::kTimerWait:
      return "time-out thread, nothing due";
    case RunState::kEnded:
      return "ended";
  }
  return "?";
}

// Prints where each live thread stands and ends the process. The output is flushed before the
// assertion, which does not return.
[[noreturn]] void StopRun(Scheduler& s, const char* why) REQUIRES(s.mutex) {
  std::fprintf(stderr, "seeded scheduler, seed %llu, after %llu decisions at virtual %llu ms: %s\n",
               static_cast<unsigned long long>(s.trace.seed), static_cast<unsigned long long>(s.trace.decisions),
               static_cast<unsigned long long>(s.trace.virtualMs), why);
  for (ScheduledThreadRecord* r : s.live) {
    std::fprintf(stderr, "  thread %u: %s", r->number, StateName(r->state));
    if (r->state == RunState::kBlocked) std::fprintf(stderr, " 0x%llx", static_cast<unsigned long long>(r->blockedOn));
    if (r->state == RunState::kJoining && r->joining != nullptr) std::fprintf(stderr, " %u", r->joining->number);
    if (r->state == RunState::kSleeping) {
      std::fprintf(stderr, " until %llu ms", static_cast<unsigned long long>(r->wakeAtMs));
    }
    std::fprintf(stderr, "\n");
  }
  std::fflush(stderr);
  PlatformAssertFailed(why, __FILE__, __LINE__);
}

bool TimeoutDue() {
  uint64_t expiry = 0;
  return EarliestTimeoutExpiry(&expiry) && expiry <= ClockMs();
}

// Chooses the thread that runs next, advancing the manual clock when no
// thread can run. `exclude` is left out unless it is the only one that
// can run (a yield). Answers null when nothing can run at any time.
// Mutex held.
ScheduledThreadRecord* ChooseLocked(Scheduler& s, ScheduledThreadRecord* self, ScheduledThreadRecord* exclude)
    REQUIRES(s.mutex) {
  std::vector<ScheduledThreadRecord*> candidates;
  for (;;) {
    candidates.clear();
    for (ScheduledThreadRecord* r : s.live) {
      if (r->state == RunState::kRunnable && r != exclude) candidates.push_back(r);
    }
    // The time-out thread competes with the runnable threads once a time-out is due, so a callback
    // may come late but never early.
    if (s.timer.state == RunState::kTimerWait && TimeoutDue()) candidates.push_back(&s.timer);
    // A yielding thread goes on at once when it is the only one able to run; the clock is not
    // moved to find it company.
    if (candidates.empty() && exclude != nullptr && exclude->state == RunState::kRunnable)
      candidates.push_back(exclude);
    if (!candidates.empty()) break;

    // Nothing can run now: on to the next moment at which something can.
    uint64_t next = UINT64_MAX;
    for (ScheduledThreadRecord* r : s.live) {
      if (r->state == RunState::kSleeping && r->wakeAtMs < next) next = r->wakeAtMs;
    }
    uint64_t expiry = 0;
    // The earlier of the next wake-up and the next expiry wins. With the clock at 200, a sleeper
    // due at 500 and a time-out at 300, the clock moves by 100 and the time-out thread becomes the
    // candidate.
    if (s.timer.state == RunState::kTimerWait && EarliestTimeoutExpiry(&expiry) && expiry < next) next = expiry;
    if (next == UINT64_MAX) return nullptr;
    uint64_t now = ClockMs();
    // The next moment may already have passed if the clock was moved elsewhere; then nothing is
    // advanced, but the sleepers below must still be woken.
    if (next > now) {
      AdvanceClock(next - now);
      now = next;
      ++s.trace.clockAdvances;
      Mix(s, next - s.startMs);
    }
    s.trace.virtualMs = now - s.startMs;
    if (s.trace.virtualMs > s.limits.maxVirtualMs) StopRun(s, "the run used up its virtual time: a livelock");
    // Sleepers turn runnable only here, that is, once no other thread can run, even if their wake
    // time has passed before.
    for (ScheduledThreadRecord* r : s.live) {
      if (r->state == RunState::kSleeping && r->wakeAtMs <= now) r->state = RunState::kRunnable;
    }
  }
  ++s.trace.decisions;
  ScheduledThreadRecord* chosen = candidates.front();
  // The generator is drawn from only when there is a real choice. Adding or removing a draw shifts
  // every later decision and so changes what a given seed replays.
  if (candidates.size() > 1) {
    bool stays = self != nullptr && self->state == RunState::kRunnable && self != exclude &&
                 SplitMix(&s.rng) % 100 < s.stickiness;
    chosen = stays ? self : candidates[SplitMix(&s.rng) % candidates.size()];
  }
  // Candidate count in the high half, chosen number in the low half: thread 2 picked out of 3
  // mixes in 0x300000002.
  Mix(s, (uint64_t{static_cast<uint32_t>(candidates.size())} << 32) | chosen->number);
  return chosen;
}

// Chooses the next thread and hands it the turn (the same thread included).
// Stops the process when nothing can ever run while threads remain.
void HandOnLocked(Scheduler& s, ScheduledThreadRecord* self, ScheduledThreadRecord* exclude) REQUIRES(s.mutex) {
  ScheduledThreadRecord* next = ChooseLocked(s, self, exclude);
  if (next == nullptr) {
    s.running = nullptr;
    if (!s.live.empty()) StopRun(s, "every scheduled thread waits and no time-out is armed: a deadlock");
    return;
  }
  if (next != self) ++s.trace.switches;
  s.running = next;
  next->state = RunState::kRunning;
  // The flag, not the notification, carries the turn. A thread chosen before it starts to wait, or
  // one that chooses itself, finds the flag set and does not sleep.
  next->granted = true;
  next->cv.notify_one();
  if (next->timer) TimeoutsClockChanged();  // it may still be waiting as the unscheduled timer does
}

// Waits until the calling thread is handed the turn. Mutex held by `lock`.
void AwaitTurnLocked(UniqueMutexLock& lock, ScheduledThreadRecord* self) {
  // Waiting gives up the mutex, which lets the chosen thread get through its own wait.
  self->cv.wait(lock.native(), [&] { return self->granted; });
  self->granted = false;
}

// A scheduling point of the running thread `self`, whose state the caller
// has set to what it waits for.
void SwitchLocked(Scheduler& s, UniqueMutexLock& lock, ScheduledThreadRecord* self, ScheduledThreadRecord* exclude)
    REQUIRES(s.mutex) {
  HandOnLocked(s, self, exclude);
  AwaitTurnLocked(lock, self);
}

ScheduledThreadRecord* Self(const char* what) {
  ScheduledThreadRecord* self = t_self;
  VX_PLATFORM_ASSERT(self != nullptr, what);
  return self;
}

constexpr const char* kUnknownThread = "a thread the seeded scheduler does not know uses the processor";

// Runs the observer as a scheduled step, so a scheduling point reached inside it does not hand
// over or call it again. Callers do this before they lock the mutex, which lets the observer use
// the functions here that lock it.
void Observe() {
  if (g_observer == nullptr) return;
  ++t_step;
  g_observer(g_observerContext);
  --t_step;
}

}  // namespace

// Makes the calling thread number 0 and the holder of the turn, and resets the generator, trace
// and time-out record. Due time-outs are waited for first, so that leftovers from before the start
// do not enter the schedule.
void EnableSeededScheduling(uint64_t seed, SeededSchedulingLimits limits) {
  VX_PLATFORM_ASSERT(!SeededSchedulingActive(), "the seeded scheduler is on already");
  VX_PLATFORM_ASSERT(!HoldsProcessor(), "switching the seeded scheduler on while holding the processor");
  VX_PLATFORM_ASSERT(ManualClockInUse(), "the seeded scheduler needs the manual clock");
  WaitForDueTimeouts();
  VX_PLATFORM_ASSERT(ProcessorWaiterCount() == 0 && BlockedOnIdCount() == 0,
                     "the seeded scheduler must start before any thread waits for the processor");
  Scheduler& s = State();
  {
    MutexLock lock(s.mutex);
    s.live.clear();
    s.rng = seed;
    s.stickiness = static_cast<uint32_t>(SplitMix(&s.rng) % 3) * 45;  // 0, 45 or 90: short or long runs
    s.nextNumber = 1;
    s.startMs = ClockMs();
    s.limits = limits;
    s.trace = {};
    s.trace.seed = seed;
    s.trace.hash = seed;
    s.timer.number = kTimerNumber;
    s.timer.timer = true;
    s.timer.state = RunState::kTimerWait;
    s.timer.granted = false;
    auto* self = new ScheduledThreadRecord;
    self->number = 0;
    self->state = RunState::kRunning;
    s.live.push_back(self);
    s.running = self;
    s.enabler = self;
    t_self = self;
    g_seededScheduling.store(true, std::memory_order_release);
  }
  TimeoutsClockChanged();  // the time-out thread now waits for its turns
}

// Needs the live list to hold just the enabling thread. Ended threads must have been joined as
// well: this clears t_self, and AwaitScheduledThread asserts that its caller has a record.
void DisableSeededScheduling() {
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  VX_PLATFORM_ASSERT(SeededSchedulingActive() && t_self != nullptr && t_self == s.enabler,
                     "the seeded scheduler is switched off by the thread that switched it on");
  if (s.live.size() != 1) StopRun(s, "the seeded scheduler is switched off while scheduled threads remain");
  g_seededScheduling.store(false, std::memory_order_release);
  delete s.enabler;
  s.enabler = nullptr;
  s.live.clear();
  s.running = nullptr;
  t_self = nullptr;
  s.timer.cv.notify_all();  // the time-out thread goes back to the clock
}

SeededScheduleTrace GetSeededScheduleTrace() {
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  return s.trace;
}

int32_t ScheduledThreadNumber() {
  ScheduledThreadRecord* self = t_self;
  return self == nullptr || self->timer ? -1 : static_cast<int32_t>(self->number);
}

// An ordinary scheduling point: the caller stays runnable and may be chosen again at once. Inside
// a step it does nothing, which keeps the step in one piece.
void ScheduledPoint() {
  ScheduledThreadRecord* self = Self(kUnknownThread);
  if (t_step != 0) return;
  Observe();
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  self->state = RunState::kRunnable;
  SwitchLocked(s, lock, self, nullptr);
}

void BeginScheduledStep() { ++t_step; }
void EndScheduledStep() { --t_step; }

// Hands the turn on even inside a step, since the thread cannot continue; the step only suppresses
// the observer.
void ScheduledBlock(BlockId id) {
  ScheduledThreadRecord* self = Self(kUnknownThread);
  if (t_step == 0) Observe();
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  self->state = RunState::kBlocked;
  self->blockedOn = id;
  SwitchLocked(s, lock, self, nullptr);
}

// Only marks the matching threads runnable. The caller keeps the turn, and they run when a later
// decision picks them; with none blocked on the identifier the signal is lost and the answer is 0.
uint32_t ScheduledSignal(BlockId id) {
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  uint32_t released = 0;
  for (ScheduledThreadRecord* r : s.live) {
    if (r->state == RunState::kBlocked && r->blockedOn == id) {
      r->state = RunState::kRunnable;
      ++released;
    }
  }
  return released;
}

// Unlike ScheduledPoint, passes itself as the thread to leave out, so any other candidate goes
// first.
void ScheduledYield() {
  ScheduledThreadRecord* self = Self(kUnknownThread);
  if (t_step == 0) Observe();
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  self->state = RunState::kRunnable;
  SwitchLocked(s, lock, self, self);
}

// Blocked, sleeping and joining threads count as idle, but a time-out that is already due does
// not.
bool OtherScheduledThreadsIdle() {
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  for (ScheduledThreadRecord* r : s.live) {
    if (r != t_self && (r->state == RunState::kRunnable || r->state == RunState::kRunning)) return false;
  }
  return !TimeoutDue();
}

void SetScheduledObserver(ScheduledObserver observer, void* context) {
  g_observer = observer;
  g_observerContext = context;
}

// A sleep of 0 ms is a plain scheduling point. A longer one ends at the first decision that finds
// nothing else to run at or after the wake time.
void ScheduledSleep(uint32_t ms) {
  if (!SeededSchedulingActive()) return;
  VX_PLATFORM_ASSERT(!HoldsProcessor(), "a scheduled sleep while holding the processor");
  ScheduledThreadRecord* self = Self("a thread the seeded scheduler does not know sleeps");
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  self->state = ms == 0 ? RunState::kRunnable : RunState::kSleeping;
  self->wakeAtMs = ClockMs() + ms;
  SwitchLocked(s, lock, self, nullptr);
}

// Runs on the creating thread, which holds the turn, so numbers follow the order of creation and
// not the order in which the host starts the threads.
ScheduledThreadRecord* RegisterScheduledThread() {
  if (!SeededSchedulingActive()) return nullptr;
  Self("a thread the seeded scheduler does not know starts a thread");
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  auto* record = new ScheduledThreadRecord;
  record->number = s.nextNumber++;
  record->state = RunState::kRunnable;
  s.live.push_back(record);
  return record;
}

// First call on the new thread. It may have been chosen before it got here; the grant is kept in
// the record, so the wait then ends at once.
void AttachScheduledThread(ScheduledThreadRecord* record) {
  t_self = record;
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  AwaitTurnLocked(lock, record);
}

void DetachScheduledThread() {
  ScheduledThreadRecord* self = Self("a thread the seeded scheduler does not know leaves it");
  VX_PLATFORM_ASSERT(!HoldsProcessor(), "a scheduled thread ends holding the processor");
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  self->state = RunState::kEnded;
  for (size_t i = 0; i < s.live.size(); ++i) {
    if (s.live[i] == self) {
      s.live.erase(s.live.begin() + static_cast<long>(i));
      break;
    }
  }
  // Joiners must become runnable before the hand-over below, or a last remaining joiner would be
  // reported as a deadlock.
  for (ScheduledThreadRecord* r : s.live) {
    if (r->state == RunState::kJoining && r->joining == self) r->state = RunState::kRunnable;
  }
  t_self = nullptr;
  // The thread leaves without waiting for another turn. It must not touch its record once the
  // mutex is released, as the joiner may delete it.
  HandOnLocked(s, nullptr, nullptr);
}

void AwaitScheduledThread(ScheduledThreadRecord* record) {
  ScheduledThreadRecord* self = Self("a thread the seeded scheduler does not know joins a scheduled thread");
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  if (record->state != RunState::kEnded) {
    self->state = RunState::kJoining;
    self->joining = record;
    SwitchLocked(s, lock, self, nullptr);
    self->joining = nullptr;
  }
  delete record;
}

// Waits for the time-out thread's turn. After true, the caller runs its callback and must call
// ScheduledTimerDone, which passes the turn on; false means that scheduling is off.
bool ScheduledTimerTurn() {
  Scheduler& s = State();
  UniqueMutexLock lock(s.mutex);
  s.timer.cv.wait(lock.native(), [&]() REQUIRES(s.mutex) { return s.timer.granted || !SeededSchedulingActive(); });
  if (!s.timer.granted) {
    t_self = nullptr;
    return false;
  }
  s.timer.granted = false;
  t_self = &s.timer;
  ++t_step;  // one callback is one step
  return true;
}

// Sets the waiting state before handing on, so the time-out thread can be chosen again straight
// away if another time-out is due.
void ScheduledTimerDone() {
  --t_step;
  Scheduler& s = State();
  MutexLock lock(s.mutex);
  s.timer.state = RunState::kTimerWait;
  HandOnLocked(s, &s.timer, nullptr);  // its next turn, if it is chosen again, is waited for by ScheduledTimerTurn
}

// The record is registered before the host thread starts, and the body captures a copy of the
// pointer because Join clears the member. With scheduling off the record is null and this is a
// plain thread.
ScheduledThread::ScheduledThread(std::function<void()> body) : record_(RegisterScheduledThread()) {
  ScheduledThreadRecord* record = record_;
  host_ = std::thread([record, body = std::move(body)] {
    if (record != nullptr) AttachScheduledThread(record);
    body();
    if (record != nullptr) {
      FinishCurrentThread();
      DetachScheduledThread();
    }
  });
}

ScheduledThread::~ScheduledThread() {
  if (host_.joinable()) Join();
}

// The scheduled join comes first because it gives up the turn. Joining the host thread directly
// would keep the turn, and the thread waited for could never run to its end.
void ScheduledThread::Join() {
  if (record_ != nullptr) {
    AwaitScheduledThread(record_);
    record_ = nullptr;
  }
  host_.join();
}

}  // namespace vaultix::platform
