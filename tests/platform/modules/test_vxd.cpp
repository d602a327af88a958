// TESTVXD: a device that records what the platform delivers to it and
// answers service calls and DeviceIoControl calls in the simplest way, so
// that tests of the loader, VWIN32 and the machine can see each delivery.

#include "tests/platform/modules/test_vxd.h"

#include <cstring>

#include "platform/flat_memory.h"
#include "platform/processor.h"
#include "platform/profile.h"
#include "platform/threads.h"
#include "platform/vmm_info.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"

namespace vaultix::testvxd {
namespace {

// Zero at load, and each mapped copy of the module has its own. GetLog hands out its address, so
// it must stay at one place while the module is mapped.
Log g_log;
bool g_refuseExit = false;

// A full log keeps its first kLogCapacity entries and only counts later ones as dropped. `params`
// is null for messages other than W32_DeviceIoControl, whose two fields are then stored as 0.
void Record(uint32_t message, const vxd::ControlRegisters* regs, const vxd::DIOCParams* params) {
  if (g_log.count == kLogCapacity) {
    ++g_log.dropped;
    return;
  }
  LogEntry& e = g_log.entries[g_log.count++];
  e.message = message;
  e.initState = vmm::VMM_GetSystemInitState();
  e.edi = regs->edi;
  e.ioControlCode = params != nullptr ? params->dwIoControlCode : 0;
  e.hDevice = params != nullptr ? params->hDevice : 0;
  e.heldProcessor = platform::HoldsProcessor() ? 1 : 0;
}

// Reads leading decimal digits and stops at the first other character: "5" gives 5, "12x" gives
// 12. A missing setting gives 0, which the callers treat as success or as not refusing.
uint32_t SettingNumber(const char* key) {
  const char* text = vmm::Get_Profile_String(kSettingsSection, key);
  uint32_t n = 0;
  for (const char* p = text; p != nullptr && *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
  return n;
}

uint32_t Echo(const vxd::DIOCParams& p) {
  // An empty buffer is not resolved, so its address may be anything. A sized buffer that cannot be
  // resolved, or a bad count address, fails the call before anything is written.
  const void* in = p.cbInBuffer != 0 ? platform::FlatPointer(p.lpvInBuffer, p.cbInBuffer) : nullptr;
  void* out = p.cbOutBuffer != 0 ? platform::FlatPointer(p.lpvOutBuffer, p.cbOutBuffer) : nullptr;
  auto* count = static_cast<uint32_t*>(platform::FlatPointer(p.lpcbBytesReturned, sizeof(uint32_t)));
  if ((p.cbInBuffer != 0 && in == nullptr) || (p.cbOutBuffer != 0 && out == nullptr) || count == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // With 6 bytes in and room for 4, n is 4: the rest is left out and the call still succeeds.
  uint32_t n = p.cbInBuffer < p.cbOutBuffer ? p.cbInBuffer : p.cbOutBuffer;
  if (n != 0) std::memcpy(out, in, n);
  *count = n;
  return ERROR_SUCCESS;
}

// Needs room for all 4 bytes and leaves the returned-bytes word untouched.
uint32_t ThreadHandle(const vxd::DIOCParams& p) {
  auto* out = static_cast<uint32_t*>(platform::FlatPointer(p.lpvOutBuffer, sizeof(uint32_t)));
  if (p.cbOutBuffer < sizeof(uint32_t) || out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = vmm::Get_Cur_Thread_Handle();
  return ERROR_SUCCESS;
}

uint32_t DeviceIoControl(const vxd::DIOCParams& p) {
  switch (p.dwIoControlCode) {
    case vxd::DIOC_OPEN:
      return SettingNumber("OpenResult");
    case vxd::DIOC_CLOSEHANDLE:
      return ERROR_SUCCESS;
    case kIoEcho:
      return Echo(p);
    case kIoThreadHandle:
      return ThreadHandle(p);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  // ESI is read as a DIOCParams pointer for this one message only; for others it is not
  // interpreted.
  const vxd::DIOCParams* params =
      message == vxd::W32_DeviceIoControl ? reinterpret_cast<const vxd::DIOCParams*>(regs->esi) : nullptr;
  // Recorded before the message is handled, so refused messages are logged too.
  Record(message, regs, params);
  regs->carry = false;
  switch (message) {
    case vxd::Sys_Dynamic_Device_Init:
      regs->carry = SettingNumber("RefuseInit") != 0;
      break;
    case vxd::Sys_Dynamic_Device_Exit:
      regs->carry = g_refuseExit;
      break;
    case vxd::W32_DeviceIoControl:
      // Copied by value because the caller's block is freed after the call.
      g_log.lastParams = *params;
      g_log.lastParamsFlat = platform::FlatAddressOf(params);
      regs->eax = DeviceIoControl(*params);
      break;
    default:
      break;
  }
}

void GetVersion(vxd::ServiceRegisters* regs) {
  regs->eax = kVersion;
  regs->carry = false;
}

void GetLog(vxd::ServiceRegisters* regs) {
  regs->edx = reinterpret_cast<uintptr_t>(&g_log);
  regs->carry = false;
}

void RefuseExit(vxd::ServiceRegisters* regs) {
  g_refuseExit = regs->ebx != 0;
  regs->carry = false;
}

// The position is the service number, so the order must match the kService constants.
const vxd::ServiceFunction kServices[kServiceCount] = {GetVersion, GetLog, RefuseExit};

const vxd::DeviceDescriptor TestVxd_DDB = {
    0,       // next
    0x0400,  // interface level
    kDeviceId,
    1,  // major version
    5,  // minor version
    0,  // flags
    {'T', 'E', 'S', 'T', 'V', 'X', 'D', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices,
    kServiceCount,
};

}  // namespace
}  // namespace vaultix::testvxd

VAULTIX_EXPORT_DEVICE(vaultix::testvxd::TestVxd_DDB);
