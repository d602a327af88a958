// ZPCORE, the scanner device 0x3FA1 that other drivers call: parameter
// blocks, scan contexts, and the scan of a file in chunks through ring-0
// file I/O, each chunk matched by the engine device ZPENG32. Services and
// errors: scanner/scanner.h.
#pragma once

#include "platform/vxd.h"
#include "scanner/scanner.h"

namespace vaultix::scanner {

// The device descriptor. Sys_Dynamic_Device_Init answers carry clear;
// Sys_Dynamic_Device_Exit is refused (carry set) while a context is open.
extern const vxd::DeviceDescriptor ZPCORE_DDB;

}  // namespace vaultix::scanner
