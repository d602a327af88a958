/*
 * Turns the platform clock's file time into whole seconds since the Unix epoch, and such seconds
 * back into a file time.
 */
#include "platform/ifs_time.h"

#include "platform/clock.h"

namespace vaultix::vmm {

uint32_t IFSMgr_Get_NetTime() {
  uint64_t ft = platform::ClockFileTime();
  // Tested first because the unsigned subtraction below would wrap.
  if (ft < platform::kFileTimeUnixEpoch) return 0;
  return static_cast<uint32_t>((ft - platform::kFileTimeUnixEpoch) / platform::kFileTimeSecond);
}

void IFSMgr_NetToWin32Time(uint32_t netTime, uint32_t* low, uint32_t* high) {
  uint64_t ft = platform::kFileTimeUnixEpoch + uint64_t{netTime} * platform::kFileTimeSecond;
  *low = static_cast<uint32_t>(ft);
  *high = static_cast<uint32_t>(ft >> 32);
}

}  // namespace vaultix::vmm
