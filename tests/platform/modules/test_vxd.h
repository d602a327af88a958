// The test device TESTVXD, built as the loadable module TESTVXD.VXD: what
// it answers and how a test reads what it received. It logs every control
// message; its log stays readable through the address service 1 answers
// for as long as the module is mapped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"

namespace vaultix::testvxd {

constexpr uint16_t kDeviceId = 0x7E57;
constexpr char kDeviceName[] = "TESTVXD";
constexpr uint32_t kVersion = 0x0105;  // service 0's answer in EAX

// Services.
constexpr uint16_t kServiceGetVersion = 0;  // -> EAX kVersion
constexpr uint16_t kServiceGetLog = 1;      // -> EDX the address of the module's Log
constexpr uint16_t kServiceRefuseExit = 2;  // EBX non-zero: answer Sys_Dynamic_Device_Exit with carry
constexpr uint16_t kServiceCount = 3;

// DeviceIoControl codes beyond DIOC_OPEN and DIOC_CLOSEHANDLE (both
// answer 0); any other code answers 1.
constexpr uint32_t kIoEcho = 1;          // copies min(in, out) bytes of the in buffer to the out buffer
constexpr uint32_t kIoThreadHandle = 2;  // writes the caller's thread handle (4 bytes) to the out buffer

// SYSTEM.INI settings the device reads, section [TestVxD]:
//   RefuseInit = 1     answer Sys_Dynamic_Device_Init with carry
//   OpenResult = <n>   answer DIOC_OPEN with n (decimal)
constexpr char kSettingsSection[] = "TestVxD";

struct LogEntry {
  uint32_t message;
  uint32_t initState;      // VMM_GetSystemInitState when it arrived
  uint32_t edi;            // Terminate_Thread: the ending thread
  uint32_t ioControlCode;  // W32_DeviceIoControl: the code
  uint32_t hDevice;        // W32_DeviceIoControl: the handle
  uint32_t heldProcessor;  // 1 when the message arrived holding the processor
};

constexpr uint32_t kLogCapacity = 1024;

// Written holding the processor; read it holding the processor too.
struct Log {
  uint32_t count;    // entries written (at most kLogCapacity)
  uint32_t dropped;  // entries that found the log full
  LogEntry entries[kLogCapacity];
  vxd::DIOCParams lastParams;  // the last DIOCParams received, as received
  uint32_t lastParamsFlat;     // its flat address while the call ran, or 0 outside the region
};

// ---- For tests ---------------------------------------------------------------

// The address of the loaded device's log (service 1), or nullptr when the
// device is not loaded. The log stays readable after a machine's Stop: a
// forgotten module stays mapped.
inline const Log* LogAddress() {
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(kDeviceId, kServiceGetLog, &regs);
  return regs.carry ? nullptr : reinterpret_cast<const Log*>(regs.edx);
}

// A copy of the log at `log`, taken holding the processor as the device
// writes it.
inline std::unique_ptr<Log> CopyLog(const Log* log) {
  auto copy = std::make_unique<Log>();
  platform::Ring0Scope ring0;
  *copy = *log;
  return copy;
}

// The entries of `log` for `message`, in order.
inline std::vector<LogEntry> EntriesFor(const Log& log, uint32_t message) {
  std::vector<LogEntry> found;
  for (uint32_t i = 0; i < log.count; ++i) {
    if (log.entries[i].message == message) found.push_back(log.entries[i]);
  }
  return found;
}

}  // namespace vaultix::testvxd
