// The device VXDir95: its control procedure and its one service, which
// hands out the method table.
#include "platform/vxd.h"
#include "providers/dir_store/dir_store.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  // An unload would leave the engine's handles pointing into a module that
  // is gone: refused while any handle is open.
  regs->carry = message == vxd::Sys_Dynamic_Device_Exit && OpenHandleCount() != 0;
}

void GetVersion(vxd::ServiceRegisters* regs) {
  regs->eax = PROVIDER_INTERFACE_VERSION;
  regs->edx = reinterpret_cast<uintptr_t>(DirStoreTable());
  regs->carry = false;
}

const vxd::ServiceFunction kServices[] = {GetVersion};

}  // namespace

const vxd::DeviceDescriptor VXDir95_DDB = {
    0,       // next
    0x0400,  // interface level
    kDeviceId,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'V', 'X', 'D', 'I', 'R', '9', '5', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices,
    sizeof kServices / sizeof kServices[0],
};

}  // namespace vaultix::dirstore
