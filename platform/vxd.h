// Virtual device drivers as the platform loads and talks to them: the
// device descriptor a module exports, the system control messages, the
// DeviceIoControl parameter record and service calls between devices.
#pragma once

#include <cstdint>

namespace vaultix::vxd {

// System control messages (the first argument of a control procedure).
constexpr uint32_t Sys_Dynamic_Device_Init = 0x1B;
constexpr uint32_t Sys_Dynamic_Device_Exit = 0x1C;
constexpr uint32_t Terminate_Thread = 0x1F;
constexpr uint32_t W32_DeviceIoControl = 0x23;
constexpr uint32_t Kernel32_Initialized = 0x31;
constexpr uint32_t Kernel32_Shutdown = 0x32;

// Registers of a control message. Terminate_Thread: EDI = the ending
// thread's handle. W32_DeviceIoControl: ESI = address of the DIOCParams;
// the answer (EAX) is the call's Win32 result. Carry set = failure.
struct ControlRegisters {
  uint32_t eax, ebx, ecx, edx, edi;
  uintptr_t esi;
  bool carry;
};

using ControlProcedure = void (*)(uint32_t message, ControlRegisters* regs);

// Client registers of a protected-mode API call (16-bit registers in the
// low words; carry is bit 0 of eflags).
struct ClientRegisters {
  uint32_t eax, ebx, ecx, edx, esi, edi;
  uint16_t es, ds;
  uint32_t eflags;
};
constexpr uint32_t CF_MASK = 0x1;

using ProtectedModeApi = void (*)(ClientRegisters* client);

// Registers of a service call from one device to another. Pointer
// arguments travel in the pointer-wide registers.
struct ServiceRegisters {
  uintptr_t eax, ebx, ecx, edx, esi, edi;
  bool carry;
};

using ServiceFunction = void (*)(ServiceRegisters* regs);

// A device descriptor. Name blank-filled to eight characters.
struct DeviceDescriptor {
  uint32_t next;            // 0
  uint16_t interfaceLevel;  // 0x0400
  uint16_t deviceId;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint16_t flags;
  char name[8];
  uint32_t initOrder;
  ControlProcedure control;
  ServiceFunction v86Api;           // nullptr: none
  ProtectedModeApi pmApi;           // nullptr: none
  const ServiceFunction* services;  // service table, or nullptr
  uint32_t serviceCount;
};

// A loadable module exports its descriptor through this C symbol (the
// module's export by ordinal 1): a pointer to the descriptor.
constexpr const char* kDescriptorExport = "VxD_Ordinal_1";

// DeviceIoControl parameters as the ring-3 side hands them to a device.
// Buffer fields hold 32-bit flat addresses of the caller's memory (or, for
// some codes, a value in place of an address); the device checks every
// address before it touches it.
struct DIOCParams {
  uint32_t internal1;
  uint32_t vmHandle;
  uint32_t internal2;
  uint32_t dwIoControlCode;
  uint32_t lpvInBuffer;
  uint32_t cbInBuffer;
  uint32_t lpvOutBuffer;
  uint32_t cbOutBuffer;
  uint32_t lpcbBytesReturned;
  uint32_t lpoOverlapped;
  uint32_t hDevice;
  uint32_t tagProcess;
};

// Codes every device answers for the opening and closing of its handle.
constexpr uint32_t DIOC_OPEN = 0;
constexpr uint32_t DIOC_CLOSEHANDLE = 0xFFFFFFFF;

}  // namespace vaultix::vxd
