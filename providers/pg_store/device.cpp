// The VXPg95 device: its descriptor, control procedure and service 0.
#include "platform/processor.h"
#include "platform/vxd.h"
#include "providers/pg_store/pg_store.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = false;
  switch (message) {
    case vxd::Sys_Dynamic_Device_Init:
      // libpq needs nothing set up before the first connection.
      regs->carry = PQisthreadsafe() == 0;
      break;
    case vxd::Sys_Dynamic_Device_Exit: {
      // An open volume's connection belongs to this module.
      if (OpenVolumeCount() != 0) {
        regs->carry = true;
        break;
      }
      platform::ProcessorReleased released;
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

const vxd::DeviceDescriptor VXPg95_DDB = {
    0,       // next
    0x0400,  // interface level
    kDeviceId,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'V', 'X', 'P', 'G', '9', '5', ' ', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices,
    sizeof kServices / sizeof kServices[0],
};

}  // namespace

const vxd::DeviceDescriptor& DeviceDescriptor() { return VXPg95_DDB; }

}  // namespace vaultix::pgstore
