// The seeded scheduler: a test switch that makes every hand-over of the
// processor a decision taken from a seeded random generator, so that one
// seed replays one interleaving of the engine's threads.
//
// While it is on, the scheduler runs exactly one of the threads it knows
// at any moment (the others wait on their own condition variables) and
// lets a thread go only at a scheduling point:
//   - taking the processor from outside (the outermost Ring0Scope, the end
//     of a ProcessorReleased) and giving it up again (the end of the
//     outermost Ring0Scope, the start of a ProcessorReleased);
//   - BlockOnId (the thread waits until an identifier is signalled) and
//     YieldProcessor (another runnable thread, if any, goes first);
//   - ScheduledSleep (the thread waits for virtual time), joins of
//     scheduled threads, and a thread's end.
// At each point the next thread is chosen among the runnable ones by the
// generator. The body of a ProcessorReleased (the host I/O of a waiting
// service) runs as one step on its thread: nested Ring0Scopes and heap
// calls inside it are no scheduling points, because the host locks that
// such bodies take (a store's mutex, the name-space lock) must not be held
// by a thread that is switched away. When no thread can run, the manual
// clock is advanced to the earliest armed time-out or sleeper's wake-up;
// a due time-out is one more runnable "thread", the time-out thread, which
// fires one callback per turn. When nothing is armed and every thread
// waits, the run is deadlocked: the scheduler prints every thread's state
// and the seed, and stops the process.
//
// What one seed reproduces: the order in which the scheduled threads take
// and give up the processor, block, wake and sleep, and with it every
// decision of the engine that depends on that order, the virtual times at
// which time-outs fire, and (given the same work from each thread) the
// host files written. What it does not reproduce:
//   - anything a thread does not route through the platform's primitives:
//     a host mutex or condition variable waited on directly, a real sleep,
//     work on a thread the scheduler does not know (such a thread that uses
//     the processor stops the process with a platform assertion);
//   - interleavings inside one ProcessorReleased body: the host I/O of one
//     waiting call never overlaps another thread's code, so races between
//     two threads' host I/O (or between host I/O and ring-0 code) that need
//     true parallelism are not explored;
//   - values that differ between processes or between runs in one process
//     (host descriptor numbers, heap addresses, thread and ring-0 handles
//     handed out from process-wide counters); the engine only compares
//     them, so its decisions do not change, but a log that prints them
//     does;
//   - the free-running processor's hand-over order: a yield lets one other
//     runnable thread (chosen by the seed) go first, not every waiting one
//     in turn, and waiting threads get the processor in the seed's order,
//     not first come, first served;
//   - time-outs left armed by an earlier machine in the same process: they
//     are part of the starting state (cancel them between runs with
//     CancelAllTimeouts).
//
// Use: switch to the manual clock, EnableSeededScheduling on the test's
// thread before any other thread of the run exists, start the run's
// threads as ScheduledThread (ring-0 threads that the platform creates
// meanwhile are scheduled on their own), join them, stop the machine (its
// ring-0 threads end and are joined under the scheduler), then
// DisableSeededScheduling on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/processor.h"

namespace vaultix::platform {

// The scheduler's record of one thread; opaque outside sim_scheduler.cpp.
struct ScheduledThreadRecord;

// Set while the scheduler is on. Read on the processor's hot paths, so a
// plain flag: off, every hook costs one predictable branch.
extern std::atomic<bool> g_seededScheduling;
inline bool SeededSchedulingActive() { return g_seededScheduling.load(std::memory_order_relaxed); }

struct SeededSchedulingLimits {
  // Virtual time the run may use; beyond it the run is taken for a livelock
  // (say, a periodic time-out firing while every thread waits forever) and
  // stops the process like a deadlock.
  uint64_t maxVirtualMs = 7ull * 24 * 3600 * 1000;
};

// Switches the scheduler on with `seed`; the calling thread becomes
// scheduled thread 0 and runs. The caller must not hold the processor, the
// manual clock must be in use, and no thread may wait for the processor or
// be blocked on an identifier (platform assertions). Waits for due
// time-outs to finish first.
void EnableSeededScheduling(uint64_t seed, SeededSchedulingLimits limits = {});

// Switches it off. Called by the thread that switched it on, once every
// other thread started under it has ended (platform assertion otherwise).
void DisableSeededScheduling();

// What the run decided so far: the count of decisions, of hand-overs to
// another thread and of clock advances, the virtual time used, and a hash
// of every decision (which threads could run, which one ran) and every
// clock advance. Two runs with the same seed and the same work answer the
// same values.
struct SeededScheduleTrace {
  uint64_t seed;
  uint64_t decisions;
  uint64_t switches;
  uint64_t clockAdvances;
  uint64_t virtualMs;
  uint64_t hash;
};
SeededScheduleTrace GetSeededScheduleTrace();

// A host thread that runs `body` under the scheduler: registered when it is
// constructed (so its place in the order does not depend on the host), it
// first runs when the scheduler chooses it, and at its end delivers its
// thread end (platform/threads.h) before it leaves the scheduler. With the
// scheduler off it is a plain thread. Construct and join it on a scheduled
// thread while the scheduler is on.
class ScheduledThread {
 public:
  explicit ScheduledThread(std::function<void()> body);
  ~ScheduledThread();  // joins when not joined yet
  ScheduledThread(const ScheduledThread&) = delete;
  ScheduledThread& operator=(const ScheduledThread&) = delete;
  // Waits (as a scheduled wait, letting others run) until the thread ended.
  void Join();

 private:
  ScheduledThreadRecord* record_;
  std::thread host_;
};

// Sleeps the calling scheduled thread for `ms` of virtual time: it waits
// until the scheduler has advanced the clock that far, which it does only
// when no thread can run. 0 is a plain scheduling point. Does nothing when
// the scheduler is off. The caller must not hold the processor.
void ScheduledSleep(uint32_t ms);

// The number of the calling thread in the scheduler's order, or -1.
int32_t ScheduledThreadNumber();

// True when every scheduled thread but the caller waits (blocked, sleeping
// or joining) and no time-out is due: nothing would run if the caller
// stopped now. A test reads it to know that the engine has come to rest.
bool OtherScheduledThreadsIdle();

// Called at every scheduling point of a scheduled thread outside a step
// (ScheduledPoint, ScheduledBlock, ScheduledYield), on that thread, after
// it gave the processor up and before the scheduler chooses: at that
// moment every scheduled thread stands at a scheduling point, which is
// where the engine's records must be consistent. The observer runs as a
// step (it may take the processor; nothing in it is a scheduling point)
// and must not wait otherwise, nor draw on the scheduler's choices. One
// observer; nullptr removes it. Set it only while no other thread runs.
using ScheduledObserver = void (*)(void* context);
void SetScheduledObserver(ScheduledObserver observer, void* context);

// ---- hooks for the platform's own primitives (processor, threads, time-outs)

// A scheduling point of the calling thread, which does not hold the
// processor: it may be switched away here. Nothing inside a scheduled step
// (a ProcessorReleased body, a time-out thread's turn).
void ScheduledPoint();
// A ProcessorReleased body begins or ends: no scheduling points inside.
void BeginScheduledStep();
void EndScheduledStep();
// BlockOnId, SignalId and YieldProcessor under the scheduler; the caller of
// ScheduledBlock and ScheduledYield has given up the processor.
void ScheduledBlock(BlockId id);
uint32_t ScheduledSignal(BlockId id);
void ScheduledYield();

// A thread that the calling scheduled thread is about to start: registered
// now, runnable at once. Answers null when the scheduler is off.
ScheduledThreadRecord* RegisterScheduledThread();
// The new thread's first act: waits until it is chosen to run.
void AttachScheduledThread(ScheduledThreadRecord* record);
// The thread's last act: leaves the scheduler and lets the next one run.
void DetachScheduledThread();
// A scheduled wait until `record`'s thread has left the scheduler; frees
// the record.
void AwaitScheduledThread(ScheduledThreadRecord* record);

// The time-out thread's turn: waits until the scheduler lets it fire one
// due time-out (answers true; its firing is one scheduled step) or the
// scheduler is switched off (false). After firing, ScheduledTimerDone.
bool ScheduledTimerTurn();
void ScheduledTimerDone();

}  // namespace vaultix::platform
