// The kernel service layer: the only way the rest of the engine reaches the
// kernel's heap, blocking, threads, nested execution, clocks and the one
// global wake-up time-out, so that the choice of flags lives in one place.
//
// "Can wait" below means the call may let other threads run engine code
// before it returns; everything else runs as a unit with the code around it.
#pragma once

#include <cstdint>

#include "platform/threads.h"

namespace vaultix {

using vmm::ThreadHandle;

// A 32-bit system time in milliseconds since start; wraps.
using SystemTimeMs = uint32_t;

// A Win32 file time (100-ns units since 1601), kept as an unsigned pair of
// 32-bit words, low word first.
struct FileTime {
  uint32_t low;
  uint32_t high;
};

inline uint64_t ToUint64(FileTime t) { return (uint64_t{t.high} << 32) | t.low; }
inline FileTime ToFileTime(uint64_t v) { return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Heap memory from the fixed system heap (any thread, the time-out callback
// too). All can wait.

// A zero-filled block of `size` bytes, or nullptr when no memory.
void* MemAllocZero(uint32_t size);
// A block of `size` bytes with undefined content, or nullptr.
void* MemAlloc(uint32_t size);
// `block` resized to `size` (it may move; bytes beyond the old size are
// zero), or nullptr with the old block still valid and owned by the caller.
void* MemRealloc(void* block, uint32_t size);
// Returns `block` to the heap.
void MemFree(void* block);

// Identifier of a sleeping thread: a record's address or a thread handle.
using WaitId = uintptr_t;

// Sleeps, counted as idle, until another thread wakes `id`. A wake that
// came before the sleep is not remembered: test the condition and call this
// with no waiting call in between, and test again after it returns. Can wait
// (that is its purpose).
void WaitOnId(WaitId id);
// Makes every thread sleeping on `id` runnable. Does not wait.
void WakeId(WaitId id);

// Handle of the calling thread. Does not wait.
ThreadHandle CurrentThread();

// Lets pending system events and other threads run once (nested
// execution), then continues. Can wait.
void LetEventsRun();

// System time in milliseconds (32 bits, wraps). Does not wait.
SystemTimeMs TickCount();

// The current time as a file time, with one-second resolution. Does not wait.
FileTime FileTimeNow();

// t + s × 10000000, with the product taken as a signed 64-bit value, so a
// negative s moves the time backwards.
FileTime FileTimeAddSeconds(FileTime t, int32_t s);

// −1, 0 or 1 as a < b, a = b, a > b, comparing unsigned, high words first.
int32_t Compare64(FileTime a, FileTime b);

// Makes the wake-up time-out fire no later than `delayMs` from now: an armed
// time-out that fires in time is kept, a later one is replaced. Does not wait.
void ArmTimeout(uint32_t delayMs);

// The time-out's callback. It runs where waiting is not allowed, so it only
// forgets the fired time-out, records that the waiting items need a look,
// and hands that work to a thread through the hand-off set below.
void TimeoutFired(uintptr_t referenceData);

// The thread-side half of the hand-off: when a fired time-out left work
// behind, clears the record and runs `work` on the calling thread; answers
// whether it ran. The worker thread calls it on every pass.
bool RunPendingTimeoutWork(void (*work)());

// The function that TimeoutFired calls to wake the thread that runs the
// pending work (the worker's wake-up); it must not wait. nullptr: none.
void SetTimeoutHandOff(void (*wakeThread)());

}  // namespace vaultix
