#include "engine/core/kernel_services.h"

#include "engine/core/driver_state.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/ifs_time.h"
#include "platform/processor.h"
#include "platform/timeouts.h"

namespace vaultix {

void* MemAllocZero(uint32_t size) { return vmm::HeapAllocate(size, vmm::HEAPZEROINIT); }

void* MemAlloc(uint32_t size) { return vmm::HeapAllocate(size, 0); }

void* MemRealloc(void* block, uint32_t size) { return vmm::HeapReAllocate(block, size, vmm::HEAPZEROINIT); }

void MemFree(void* block) { vmm::HeapFree(block, 0); }

void WaitOnId(WaitId id) { vmm::BlockOnID(id, vmm::BLOCK_THREAD_IDLE); }

void WakeId(WaitId id) { vmm::SignalID(id); }

ThreadHandle CurrentThread() { return vmm::Get_Cur_Thread_Handle(); }

void LetEventsRun() {
  vmm::Begin_Nest_Exec();
  vmm::Resume_Exec();
  vmm::End_Nest_Exec();
}

SystemTimeMs TickCount() { return vmm::Get_System_Time(); }

FileTime FileTimeNow() {
  FileTime t;
  vmm::IFSMgr_NetToWin32Time(vmm::IFSMgr_Get_NetTime(), &t.low, &t.high);
  return t;
}

FileTime FileTimeAddSeconds(FileTime t, int32_t s) {
  int64_t delta = int64_t{s} * 10000000;
  return ToFileTime(ToUint64(t) + static_cast<uint64_t>(delta));
}

int32_t Compare64(FileTime a, FileTime b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return 0;
}

// Runs as one unit: nothing between reading and replacing the time-out
// fields can wait, so it never interleaves with another ArmTimeout or with
// TimeoutFired. Expiries are compared by their signed distance, so the
// comparison stays right when the 32-bit system time wraps between them
// (delays are far below 2^31 ms).
void ArmTimeout(uint32_t delayMs) {
  uint32_t expiry = vmm::Get_Last_Updated_System_Time() + delayMs;
  if (driverState.timeoutHandle != 0) {
    if (static_cast<int32_t>(expiry - driverState.timeoutExpiry) >= 0) return;  // the armed one fires in time
    vmm::Cancel_Time_Out(driverState.timeoutHandle);
  }
  driverState.timeoutExpiry = expiry;
  driverState.timeoutHandle = vmm::Set_Global_Time_Out(delayMs, TimeoutFired, 0);
}

// The time-out callback may not wait, and re-examining the waiting items
// opens and closes files, so the work is recorded here and run by a thread.
void TimeoutFired(uintptr_t /*referenceData*/) {
  driverState.timeoutHandle = 0;
  driverState.timeoutWorkPending = 1;
  if (driverState.timeoutHandOff != nullptr) driverState.timeoutHandOff();
}

bool RunPendingTimeoutWork(void (*work)()) {
  if (driverState.timeoutWorkPending == 0) return false;
  driverState.timeoutWorkPending = 0;
  work();
  return true;
}

void SetTimeoutHandOff(void (*wakeThread)()) { driverState.timeoutHandOff = wakeThread; }

}  // namespace vaultix
