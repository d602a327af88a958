// The Win32 control interface: DeviceIoControl codes sent to the driver,
// delivered as the W32_DeviceIoControl message on the caller's thread.
// Every buffer address is a 32-bit flat address checked before use; a bad
// one answers 87 and nothing is written.
#pragma once

#include <cstdint>

#include "platform/vxd.h"

namespace vaultix {

// The signature record of code 1.
constexpr uint32_t SIGNATURE_VERSION = 0x100;
constexpr uint32_t SIGNATURE_VALUE = 0x56583935;

// Dispatches one control code; answers its Win32 result.
uint32_t DispatchControlCode(const vxd::DIOCParams* params);

uint32_t CtlGetSignature(const vxd::DIOCParams* params);
uint32_t CtlEnable(const vxd::DIOCParams* params);
uint32_t CtlScannerOff(const vxd::DIOCParams* params);

}  // namespace vaultix
