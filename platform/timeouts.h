// Global time-outs. One timer thread fires them in order of expiry; each
// callback runs holding the processor, marked as a time-out callback, so
// any attempt to wait inside it stops the process (platform assertion).
#pragma once

#include <cstdint>

namespace vaultix::vmm {

// A time-out handle; 0 is never a time-out.
using TimeoutHandle = uint32_t;
using TimeoutCallback = void (*)(uintptr_t referenceData);

// Arms a time-out that calls `callback(referenceData)` once, `ms`
// milliseconds of system time from now. Answers its handle, never 0. The
// caller holds the processor (so a callback never races the caller's view
// of what is armed). Does not wait.
TimeoutHandle Set_Global_Time_Out(uint32_t ms, TimeoutCallback callback, uintptr_t referenceData);

// Cancels an armed time-out; a handle that fired, was cancelled or is 0 is
// ignored. When called holding the processor, the callback of a cancelled
// time-out is guaranteed never to run. Does not wait.
void Cancel_Time_Out(TimeoutHandle handle);

}  // namespace vaultix::vmm

namespace vaultix::platform {

// Number of armed time-outs, for tests.
uint32_t ArmedTimeoutCount();

// Number of callbacks run since start, for tests.
uint64_t FiredTimeoutCount();

// Called by the clock whenever its time changes discontinuously (manual
// clock advanced, clock replaced), so the timer thread looks again.
void TimeoutsClockChanged();

// Blocks the calling thread, which must not hold the processor, until no
// armed time-out is due by the current clock (every due callback has run).
// Tests call it after advancing a manual clock. Under the seeded scheduler
// it is a series of scheduling points instead.
void WaitForDueTimeouts();

// The expiry (64-bit clock ms) of the earliest armed time-out; false, with
// `*expiry` unchanged, when none is armed. For the seeded scheduler, which
// advances the manual clock to it. Does not wait.
bool EarliestTimeoutExpiry(uint64_t* expiry);

// Forgets every armed time-out without running it; answers how many there
// were. For tests between two machines, so that a machine's leftovers do
// not fire into the next one's run. Does not wait.
uint32_t CancelAllTimeouts();

}  // namespace vaultix::platform
