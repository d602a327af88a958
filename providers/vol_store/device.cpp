// The VXVol95 device: its descriptor, control procedure and service 0.
#include "platform/processor.h"
#include "platform/vxd.h"
#include "providers/vol_store/vfs.h"
#include "providers/vol_store/vol_store.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
namespace {

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = false;
  switch (message) {
    case vxd::Sys_Dynamic_Device_Init: {
      platform::ProcessorReleased released;
      regs->carry = RegisterRing0Vfs() != 0;
      break;
    }
    case vxd::Sys_Dynamic_Device_Exit: {
      // An open volume's connection runs through this module's VFS.
      if (OpenVolumeCount() != 0) {
        regs->carry = true;
        break;
      }
      platform::ProcessorReleased released;
      UnregisterRing0Vfs();
      ReleaseHandleState();
      break;
    }
    default:
      break;
  }
}

// Service 0 (Get_Version): the interface version and the method table.
void GetVersion(vxd::ServiceRegisters* regs) {
  regs->eax = PROVIDER_INTERFACE_VERSION;
  regs->edx = reinterpret_cast<uintptr_t>(&ProviderTable());
  regs->carry = false;
}

const vxd::ServiceFunction kServices[] = {GetVersion};

const vxd::DeviceDescriptor VXVol95_DDB = {
    0,       // next
    0x0400,  // interface level
    kDeviceId,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'V', 'X', 'V', 'O', 'L', '9', '5', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices,
    sizeof kServices / sizeof kServices[0],
};

}  // namespace

const vxd::DeviceDescriptor& DeviceDescriptor() { return VXVol95_DDB; }

}  // namespace vaultix::volstore
