#include "platform/processor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/platform_assert.h"
#include "platform/sim_scheduler.h"
#include "platform/thread_safety.h"

namespace vaultix::platform {
namespace {

// A thread that wants the processor; woken when it is handed the processor.
struct Waiter {
  std::condition_variable cv;
  bool granted = false;
};

// A thread blocked on an identifier; a signal moves its waiter onto the
// processor queue.
struct Blocked {
  BlockId id;
  Waiter waiter;
  Blocked* prev;
  Blocked* next;
};

// The processor's word: kFree, kHeld (nobody queued) or kHeldQueued (the
// queue may hold threads, so giving up must go through the slow path). An
// uncontended take and give-up is one compare-and-swap each; everything
// else happens under the mutex.
constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kHeldQueued = 3;

struct ProcessorState {
  std::atomic<uint32_t> word{kFree};
  Mutex mutex;
  std::deque<Waiter*> queue GUARDED_BY(mutex);                   // threads waiting for it, first come first
  Blocked blocked GUARDED_BY(mutex){0, {}, &blocked, &blocked};  // ring of blocked threads
  std::atomic<uint64_t> takes{0}, releases{0}, blocks{0}, signals{0};
};

ProcessorState& State() {
  static ProcessorState* state = new ProcessorState;  // outlives every thread
  return *state;
}

thread_local uint32_t t_depth = 0;       // Ring0Scope nesting of this thread
thread_local uint32_t t_inCallback = 0;  // TimeoutCallbackScope nesting
thread_local uint32_t t_nestExec = 0;    // Begin_Nest_Exec nesting

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The one place where the processor changes hands: the holder gives it up
// and the next thread (first come, first served) gets it, or it becomes
// free. Mutex held.
void HandOverLocked(ProcessorState& s) REQUIRES(s.mutex) {
  if (s.queue.empty()) {
    s.word.store(kFree, std::memory_order_release);
    return;
  }
  Waiter* next = s.queue.front();
  s.queue.pop_front();
  s.word.store(s.queue.empty() ? kHeld : kHeldQueued, std::memory_order_release);
  next->granted = true;
  next->cv.notify_one();
}

// Waits, with the state's mutex held by `lock`, until `w` is granted.
void AwaitGrant(UniqueMutexLock& lock, Waiter& w) {
  w.cv.wait(lock.native(), [&] { return w.granted; });
}

// Gets the processor for `w`'s thread: at once when it is free (answers
// true), or by queueing `w` behind the threads already waiting (answers
// false; a later hand-over grants it). Mutex held.
bool TakeOrQueueLocked(ProcessorState& s, Waiter& w) REQUIRES(s.mutex) {
  for (;;) {
    uint32_t word = s.word.load(std::memory_order_relaxed);
    if (word == kFree) {
      if (s.word.compare_exchange_weak(word, kHeld, std::memory_order_acquire)) return true;
      continue;
    }
    if (word == kHeld && !s.word.compare_exchange_weak(word, kHeldQueued, std::memory_order_relaxed)) continue;
    s.queue.push_back(&w);
    return false;
  }
}

// Under the seeded scheduler only the thread that it runs gets here, and a
// thread gives the processor up before every scheduling point, so the
// processor is free whenever it is taken.
void TakeFreeScheduled(ProcessorState& s) {
  uint32_t expected = kFree;
  bool taken = s.word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
  VX_PLATFORM_ASSERT(taken, "under the seeded scheduler the processor is free whenever a thread takes it");
  Count(s.takes);
}

// A scheduling point, then the take.
[[gnu::noinline]] void TakeScheduled() {
  ScheduledPoint();
  TakeFreeScheduled(State());
}

// Gives the processor up, then a scheduling point.
[[gnu::noinline]] void GiveUpScheduled() {
  ProcessorState& s = State();
  Count(s.releases);
  s.word.store(kFree, std::memory_order_release);
  ScheduledPoint();
}

void TakeFromOutside() {
  if (SeededSchedulingActive()) [[unlikely]] {
    TakeScheduled();
    return;
  }
  ProcessorState& s = State();
  uint32_t expected = kFree;
  if (!s.word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) {
    UniqueMutexLock lock(s.mutex);
    Waiter w;
    if (!TakeOrQueueLocked(s, w)) AwaitGrant(lock, w);
  }
  Count(s.takes);
}

void GiveUp() {
  if (SeededSchedulingActive()) [[unlikely]] {
    GiveUpScheduled();
    return;
  }
  ProcessorState& s = State();
  Count(s.releases);
  uint32_t expected = kHeld;
  if (s.word.compare_exchange_strong(expected, kFree, std::memory_order_release)) return;
  MutexLock lock(s.mutex);
  HandOverLocked(s);
}

}  // namespace

bool HoldsProcessor() { return t_depth != 0; }

Ring0Scope::Ring0Scope() {
  if (t_depth++ == 0) TakeFromOutside();
}

Ring0Scope::~Ring0Scope() {
  if (--t_depth == 0) GiveUp();
}

ProcessorReleased::ProcessorReleased(InTimeoutCallbackThen rule) : savedDepth_(0), scheduledStep_(false) {
  if (t_inCallback != 0) {
    VX_PLATFORM_ASSERT(rule == InTimeoutCallbackThen::KeepProcessor, "a time-out callback must not wait");
    return;
  }
  if (t_depth == 0) return;
  savedDepth_ = t_depth;
  t_depth = 0;
  GiveUp();
  // Under the seeded scheduler the body (host I/O under host locks) is one
  // step: the scheduling points are the give-up above and the retake.
  if (SeededSchedulingActive()) [[unlikely]] {
    scheduledStep_ = true;
    BeginScheduledStep();
  }
}

ProcessorReleased::~ProcessorReleased() {
  if (savedDepth_ == 0) return;
  if (scheduledStep_) [[unlikely]]
    EndScheduledStep();
  TakeFromOutside();
  t_depth = savedDepth_;
}

void BlockOnId(BlockId id) {
  VX_PLATFORM_ASSERT(t_inCallback == 0, "a time-out callback must not wait");
  VX_PLATFORM_ASSERT(t_depth != 0, "blocking on an identifier needs the processor");
  ProcessorState& s = State();
  uint32_t depth = t_depth;
  t_depth = 0;
  if (SeededSchedulingActive()) [[unlikely]] {
    Count(s.blocks);
    Count(s.releases);
    s.word.store(kFree, std::memory_order_release);
    ScheduledBlock(id);
    TakeFreeScheduled(s);
    t_depth = depth;
    return;
  }
  {
    UniqueMutexLock lock(s.mutex);
    Blocked b{id, {}, s.blocked.prev, &s.blocked};
    s.blocked.prev->next = &b;
    s.blocked.prev = &b;
    Count(s.blocks);
    Count(s.releases);
    HandOverLocked(s);
    AwaitGrant(lock, b.waiter);  // a signal queues the waiter, a hand-over grants it
    Count(s.takes);
  }
  t_depth = depth;
}

uint32_t SignalId(BlockId id) {
  ProcessorState& s = State();
  if (SeededSchedulingActive()) [[unlikely]] {
    uint32_t released = ScheduledSignal(id);
    s.signals.fetch_add(released, std::memory_order_relaxed);
    return released;
  }
  MutexLock lock(s.mutex);
  uint32_t released = 0;
  for (Blocked* b = s.blocked.next; b != &s.blocked;) {
    Blocked* next = b->next;
    if (b->id == id) {
      b->prev->next = b->next;
      b->next->prev = b->prev;
      if (TakeOrQueueLocked(s, b->waiter)) {  // the processor was free: it is the sleeper's now
        b->waiter.granted = true;
        b->waiter.cv.notify_one();
      }
      ++released;
    }
    b = next;
  }
  s.signals.fetch_add(released, std::memory_order_relaxed);
  return released;
}

void YieldProcessor() {
  VX_PLATFORM_ASSERT(t_inCallback == 0, "a time-out callback must not wait");
  VX_PLATFORM_ASSERT(t_depth != 0, "yielding needs the processor");
  ProcessorState& s = State();
  if (SeededSchedulingActive()) [[unlikely]] {
    uint32_t depth = t_depth;
    t_depth = 0;
    Count(s.releases);
    s.word.store(kFree, std::memory_order_release);
    ScheduledYield();
    TakeFreeScheduled(s);
    t_depth = depth;
    return;
  }
  UniqueMutexLock lock(s.mutex);
  if (s.queue.empty()) return;  // nobody is waiting: nothing to let run
  Waiter w;
  s.queue.push_back(&w);  // behind everyone who waits now
  Count(s.releases);
  HandOverLocked(s);
  AwaitGrant(lock, w);
  Count(s.takes);
}

TimeoutCallbackScope::TimeoutCallbackScope() { ++t_inCallback; }
TimeoutCallbackScope::~TimeoutCallbackScope() { --t_inCallback; }

bool InTimeoutCallback() { return t_inCallback != 0; }

ProcessorStats GetProcessorStats() {
  ProcessorState& s = State();
  return {s.takes.load(), s.releases.load(), s.blocks.load(), s.signals.load()};
}

uint32_t ProcessorWaiterCount() {
  ProcessorState& s = State();
  MutexLock lock(s.mutex);
  return static_cast<uint32_t>(s.queue.size());
}

uint32_t BlockedOnIdCount() {
  ProcessorState& s = State();
  MutexLock lock(s.mutex);
  uint32_t count = 0;
  for (Blocked* b = s.blocked.next; b != &s.blocked; b = b->next) ++count;
  return count;
}

}  // namespace vaultix::platform

namespace vaultix::vmm {

void BlockOnID(platform::BlockId id, uint32_t /*flags*/) { platform::BlockOnId(id); }

void SignalID(platform::BlockId id) { platform::SignalId(id); }

void Begin_Nest_Exec() { ++platform::t_nestExec; }

void Resume_Exec() {
  VX_PLATFORM_ASSERT(platform::t_nestExec != 0, "Resume_Exec outside nested execution");
  platform::YieldProcessor();
}

void End_Nest_Exec() {
  VX_PLATFORM_ASSERT(platform::t_nestExec != 0, "End_Nest_Exec without Begin_Nest_Exec");
  --platform::t_nestExec;
}

}  // namespace vaultix::vmm
