// The driver's one static record of global state. Everything is zero at
// load except where an initial value is given here.
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"
#include "platform/threads.h"
#include "platform/timeouts.h"

namespace vaultix {

// The threads currently inside the driver: bit i of freeMask set means slot
// i is free; handles[i] names the holder while the bit is clear (a released
// slot keeps its stale handle).
struct ThreadSlots {
  uint32_t freeMask = 0xFFFFFFFF;
  vmm::ThreadHandle handles[32] = {};
};

struct DriverState {
  // The cell holding the previous hook's entry, from installing the hook;
  // requests are passed on through it.
  ifs::FileSystemApiHookFunc* prevHook = nullptr;
  // Install directory found at start; owned for the driver's whole life.
  char* installDir = nullptr;
  // The ring-0 worker thread; the hook never handles its requests.
  vmm::ThreadHandle workerThread = 0;
  // Offset of the open-mode word in a ring-0 file handle object; 0x26 on
  // VMM 4.10 and later.
  uint32_t handleModeOffset = 0x22;
  // When the armed wake-up time-out fires (ms of system time), and the
  // armed time-out itself, 0 when none.
  uint32_t timeoutExpiry = 0;
  vmm::TimeoutHandle timeoutHandle = 0;
  // A fired time-out left the waiting items to be looked at on a thread.
  uint32_t timeoutWorkPending = 0;
  // Wakes the thread that runs the time-out's work; must not wait.
  void (*timeoutHandOff)() = nullptr;
  // Watched operations are handled only while this is non-zero.
  uint32_t enabled = 0;
  // Threads inside the driver.
  ThreadSlots threadSlots;
  // File names of the directory provider (type 1) and the volume provider
  // (type 2), indexed by type − 1.
  const char* companionFileNames[2] = {"VXDir95.VXD", "VXVol95.VXD"};
  // Scan context of the virus scanner; 0 means no scanning.
  uint32_t scannerContext = 0;
  // The 16384-byte content buffer for store copies; never freed.
  uint8_t* copyBuffer = nullptr;
};

extern DriverState driverState;

}  // namespace vaultix
