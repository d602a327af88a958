// ZPENG32, the scanner's signature engine (device 0x3FA2): databases
// loaded from signature files, matched against byte windows on request of
// ZPCORE. Services and errors: scanner/scanner.h.
#pragma once

#include "platform/vxd.h"
#include "scanner/scanner.h"
#include "scanner/signatures.h"

namespace vaultix::scanner {

// The device descriptor. Sys_Dynamic_Device_Init answers carry clear;
// Sys_Dynamic_Device_Exit is refused (carry set) while a database is
// loaded, since ZPCORE's contexts name them.
extern const vxd::DeviceDescriptor ZPENG32_DDB;

// The loaded database `handle` names, or nullptr. For tests and the
// services; read while holding the processor.
const Database* FindDatabase(uint32_t handle);

}  // namespace vaultix::scanner
