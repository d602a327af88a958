// The platform's clock: system time (milliseconds since the machine
// started) and the date (Win32 file time, 100-ns units since 1601). Tests
// replace it with a manual clock that only moves when they advance it; the
// time-out thread follows whichever clock is in use. Thread-safe.
#pragma once

#include <cstdint>

namespace vaultix::platform {

// Milliseconds since start as a 64-bit count; the kernel's 32-bit system
// time is its low word, so a manual clock may start near 2^32 to test the
// wrap.
uint64_t ClockMs();

// The current date as a Win32 file time.
uint64_t ClockFileTime();

// Switches to a manual clock standing at `startMs` and `startFileTime`.
void UseManualClock(uint64_t startMs, uint64_t startFileTime);

// Moves the manual clock forward by `ms` on both scales and lets the
// time-out thread fire what is due. Ignored while the real clock is in use.
void AdvanceClock(uint64_t ms);

// Back to the real clock (steady time since the first use, wall date).
void UseRealClock();

bool ManualClockInUse();

// File time of 1970-01-01 00:00 UTC (the Unix epoch) and of one second.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeSecond = 10000000ull;

}  // namespace vaultix::platform

namespace vaultix::vmm {

// System time in milliseconds (32 bits, wraps). Does not wait.
uint32_t Get_System_Time();

// The system time as of the last timer tick; on this platform the same as
// Get_System_Time. Does not wait.
uint32_t Get_Last_Updated_System_Time();

}  // namespace vaultix::vmm
