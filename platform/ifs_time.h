// The IFS manager's clock services: the network time (seconds since
// 1970-01-01 UTC) and its conversion to a Win32 file time. Both read the
// platform's clock (platform/clock.h) and do not wait.
#pragma once

#include <cstdint>

namespace vaultix::vmm {

// Seconds since 1970-01-01 00:00 UTC.
uint32_t IFSMgr_Get_NetTime();

// The Win32 file time of a network time, as low and high words.
void IFSMgr_NetToWin32Time(uint32_t netTime, uint32_t* low, uint32_t* high);

}  // namespace vaultix::vmm
