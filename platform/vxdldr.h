// VXDLDR, the device loader, and the service dispatcher between devices.
//
// A loadable module is a shared object that exports a pointer to its
// device descriptor under vxd::kDescriptorExport. The loader reads the
// module file by its DOS path through ring-0 file I/O (so the read travels
// the drive table and the hook chain like any file request), maps the bytes
// from an anonymous memory file and registers the device. Each load maps a
// fresh copy of the module: a module's static state starts anew with every
// load, also when a later machine in the same process loads the same file.
//
// The device registry is read and changed only while holding the processor;
// every call here that is not marked otherwise takes it for that (nesting
// when the caller is ring-0 code already) and gives it up where it waits.
#pragma once

#include <cstdint>

#include "platform/win32_errors.h"

#include "platform/vxd.h"

// Exports a module's device descriptor. Modules are built with hidden
// visibility; this is the one symbol they export.
#define VAULTIX_EXPORT_DEVICE(descriptor)                                                                         \
  extern "C" __attribute__((visibility("default"))) const ::vaultix::vxd::DeviceDescriptor* const VxD_Ordinal_1 = \
      &(descriptor)

namespace vaultix::vmm {

// Flag of VXDLDR_LoadDevice: send the device Sys_Dynamic_Device_Init after
// loading it.
constexpr uint32_t VXDLDR_INIT_DEVICE = 0x1;

// A load whose device answers Sys_Dynamic_Device_Init with the carry flag
// set fails with ERROR_DLL_INIT_FAILED (platform/win32_errors.h).

// Loads the module at `dosPath` ("C:\VAULTIX\VXDIR95.VXD") and registers its
// device; with VXDLDR_INIT_DEVICE sends it Sys_Dynamic_Device_Init. On
// success answers 0 and stores the descriptor in *descriptor (when
// non-null); it stays valid while the device is loaded.
// A device with the same ID (or, for ID 0, the same name) that is loaded
// already is not loaded a second time: the answer is 0 with the existing
// descriptor and no message is sent. A path that names the file of a loaded
// device answers the same way without reading the file again.
// Failures (*descriptor = nullptr when non-null; nothing stays registered
// or mapped):
//   2 no such file, 3 no such directory, 15 drive not mounted, or another
//     code of the ring-0 file request that failed, passed through;
//   87 the file is empty, is no shared object, or exports no descriptor
//     (or a descriptor without a control procedure);
//   8 no host memory for the module's copy;
//   ERROR_DLL_INIT_FAILED the device answered Sys_Dynamic_Device_Init with
//     carry set; it was unloaded again.
// LastLoadErrorText() tells the reason in words. Can wait.
uint32_t VXDLDR_LoadDevice(const char* dosPath, uint32_t flags, const vxd::DeviceDescriptor** descriptor);

// Unloads the device `deviceId` (or, when it is 0, the device named `name`,
// compared as OpenDevice compares names): sends Sys_Dynamic_Device_Exit;
// a device that answers with carry set refuses and stays loaded. Answers 0
// (the device is gone; its module is unmapped once no call into it is
// running), 2 when no such device is loaded, 5 when the device refused.
// Can wait.
uint32_t VXDLDR_UnloadDevice(uint16_t deviceId, const char* name);

// Calls service `service` of the device `deviceId` with `regs`, holding the
// processor. Carry set (registers otherwise untouched) when the device is
// not loaded or has no such service; otherwise carry is cleared and the
// service sets the results. Waits only where the service does.
void VxDCall(uint16_t deviceId, uint16_t service, vxd::ServiceRegisters* regs);

}  // namespace vaultix::vmm

namespace vaultix::platform {

// The VM handle that control messages and DeviceIoControl calls carry (EBX
// of the messages that name a VM, vmHandle of a DIOCParams): the system VM,
// the only one there is.
constexpr uint32_t kSystemVmHandle = 0xC0000100;

// Registers a device that is linked into the program (tests, tools) as if
// it had been loaded; with VXDLDR_INIT_DEVICE it is sent
// Sys_Dynamic_Device_Init too. Answers 0; 87 for a null descriptor or one
// without a control procedure; 183 when a device with the same ID (or, for
// ID 0, the same name) is loaded; ERROR_DLL_INIT_FAILED when the device
// refuses the init (it is not registered then). The descriptor must stay
// valid until the device is unloaded or forgotten.
uint32_t RegisterStaticDevice(const vxd::DeviceDescriptor* descriptor, uint32_t flags = 0);

// Identifies one loaded instance of a device; a later load of the same
// device gets a new one, and 0 is never one.
using DeviceInstance = uint32_t;

// The instance of a loaded device, or 0. Names compare without regard to
// ASCII case with the descriptor's blank-filled name, trailing blanks
// ignored ("VAULTIX" finds "Vaultix ").
DeviceInstance FindDeviceById(uint16_t deviceId);
DeviceInstance FindDeviceByName(const char* name);
// The instance whose descriptor is `ddb` (from VXDLDR_LoadDevice), or 0.
DeviceInstance FindDeviceByDescriptor(const vxd::DeviceDescriptor* ddb);

// The descriptor of a loaded instance, or nullptr once it is gone.
const vxd::DeviceDescriptor* DeviceDescriptorOf(DeviceInstance instance);

// Sends `message` to one device's control procedure, holding the
// processor. Answers false (and sets carry) when the device is not loaded;
// otherwise true with the device's answer in *regs. Waits only where the
// device does.
bool SendControlMessage(uint16_t deviceId, uint32_t message, vxd::ControlRegisters* regs);
bool SendControlMessageTo(DeviceInstance instance, uint32_t message, vxd::ControlRegisters* regs);

// Sends `message` to every loaded device in load order, each with its own
// copy of `regs` (carry cleared); a device unloaded meanwhile is skipped,
// one loaded meanwhile is not reached. Answers the number of devices that
// answered with carry set.
uint32_t BroadcastControlMessage(uint32_t message, const vxd::ControlRegisters& regs);

// Calls the protected-mode API entry of device `deviceId` (what a ring-3
// program obtains with the kernel's get-entry-point call) with the client
// registers, holding the processor. Answers false, with the client's carry
// set, when the device is not loaded or offers no such entry. Can wait.
bool CallProtectedModeApi(uint16_t deviceId, vxd::ClientRegisters* client);

// Number of loaded devices.
uint32_t LoadedDeviceCount();

// Drops every device from the registry without sending it anything (the
// machine's teardown; the devices were told Kernel32_Shutdown). Their
// modules stay mapped until the process ends (each keeps one host file
// descriptor): a driver never removes its hook or cancels what it armed, so
// its code must stay callable.
void ForgetAllDevices();

// Why the calling thread's last failed VXDLDR_LoadDevice failed, in words
// ("C:\X.VXD: no descriptor export VxD_Ordinal_1"); "" when it succeeded.
const char* LastLoadErrorText();

}  // namespace vaultix::platform
