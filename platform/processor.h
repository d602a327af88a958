// The one processor.
//
// Ring-0 code (a request in the hook chain, a DeviceIoControl dispatch, a
// control message, a ring-0 thread's body, a time-out callback) runs only on
// the thread that holds the processor, so a short sequence of ring-0 code
// without a waiting call is atomic with respect to every other thread, as
// the driver expects of its kernel. Platform services that can wait give
// the processor up for their duration through ProcessorReleased, the single
// release-and-retake primitive, and take it back before they return.
//
// Hand-over order: threads that want the processor get it first come, first
// served. Every hand-over is made in one function of processor.cpp, or,
// while the seeded scheduler of platform/sim_scheduler.h is on, by that
// scheduler: each take, give-up, block and yield is then one of its
// scheduling points, and it chooses which thread runs next.
#pragma once

#include <cstdint>

namespace vaultix::platform {

// True when the calling thread holds the processor.
bool HoldsProcessor();

// Runs ring-0 code for the life of the scope: takes the processor, waiting
// until it is free, unless the calling thread already holds it (scopes nest,
// as when a ring-0 file request re-enters the hook chain). Thread-safe.
class Ring0Scope {
 public:
  Ring0Scope();
  ~Ring0Scope();
  Ring0Scope(const Ring0Scope&) = delete;
  Ring0Scope& operator=(const Ring0Scope&) = delete;
};

// The release-and-retake primitive. When the calling thread holds the
// processor, the constructor gives it up entirely (whatever the nesting) and
// the destructor waits to take it back with the same nesting; when it does
// not, both do nothing. Waiting inside a time-out callback breaks the
// platform's rules and stops the process (platform assertion), unless the
// service never really waits and asks to keep the processor there instead
// (the heap does: the engine's records may be touched from a callback).
enum class InTimeoutCallbackThen { Assert, KeepProcessor };

class ProcessorReleased {
 public:
  explicit ProcessorReleased(InTimeoutCallbackThen rule = InTimeoutCallbackThen::Assert);
  ~ProcessorReleased();
  ProcessorReleased(const ProcessorReleased&) = delete;
  ProcessorReleased& operator=(const ProcessorReleased&) = delete;

 private:
  uint32_t savedDepth_;
  bool scheduledStep_;  // the body is one step of the seeded scheduler
};

// Identifier-based blocking (the kernel's block-on-ID and signal-ID pair).
// An identifier is any word; the engine uses record addresses, so it is
// pointer-wide.
using BlockId = uintptr_t;

// Blocks the calling thread until another thread signals `id`. The caller
// must hold the processor; it is released while blocked and held again on
// return. A signal that arrives before the block is not remembered, so the
// caller tests its condition and blocks with no waiting call in between.
// Counts as a wait (asserts inside a time-out callback).
void BlockOnId(BlockId id);

// Makes every thread blocked on `id` runnable; they run once they get the
// processor. Does not wait; callable from a time-out callback. Returns the
// number of threads released.
uint32_t SignalId(BlockId id);

// Gives the processor to every thread that is waiting for it right now and
// takes it back after them (the platform's nested execution: pending events
// and callbacks get serviced). The caller must hold the processor.
void YieldProcessor();

// Marks the calling thread as running a time-out callback for the life of
// the scope; while marked, ProcessorReleased and BlockOnId assert.
class TimeoutCallbackScope {
 public:
  TimeoutCallbackScope();
  ~TimeoutCallbackScope();
  TimeoutCallbackScope(const TimeoutCallbackScope&) = delete;
  TimeoutCallbackScope& operator=(const TimeoutCallbackScope&) = delete;
};

// True while the calling thread runs a time-out callback.
bool InTimeoutCallback();

// Counters of the processor's hand-overs, for tests and benchmarks.
struct ProcessorStats {
  uint64_t takes;     // times a thread took the processor from free
  uint64_t releases;  // times ProcessorReleased or a block gave it up
  uint64_t blocks;    // BlockOnId calls
  uint64_t signals;   // threads released by SignalId
};
ProcessorStats GetProcessorStats();

// Threads waiting for the processor right now (not those blocked on an
// identifier), for tests that need a thread to be queued first.
uint32_t ProcessorWaiterCount();

// Threads blocked on an identifier right now, for tests and for the seeded
// scheduler's start.
uint32_t BlockedOnIdCount();

}  // namespace vaultix::platform

namespace vaultix::vmm {

// Flag of BlockOnID: the blocked thread counts as idle.
constexpr uint32_t BLOCK_THREAD_IDLE = 0x10;

// The kernel's block-on-ID: platform::BlockOnId, flags recorded only.
void BlockOnID(platform::BlockId id, uint32_t flags);
// The kernel's signal-ID: platform::SignalId.
void SignalID(platform::BlockId id);

// Nested execution: Begin_Nest_Exec and End_Nest_Exec bracket one or more
// Resume_Exec calls, each of which lets pending events and every thread that
// waits for the processor run once (platform::YieldProcessor). Resume_Exec
// outside a bracket breaks the kernel's rules (platform assertion).
void Begin_Nest_Exec();
void Resume_Exec();
void End_Nest_Exec();

}  // namespace vaultix::vmm
