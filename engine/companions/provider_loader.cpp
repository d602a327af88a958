#include "engine/companions/provider_loader.h"

#include "engine/core/driver.h"
#include "engine/core/driver_state.h"
#include "engine/volumes/strings.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"

namespace vaultix {

// The platform dispatches every service call by device ID afresh, so there
// is no call site to restore before each call: an absent device answers
// with the carry flag set every time.
const StorageProvider* LoadProvider(uint32_t type) {
  bool loadAttempted = false;
  for (;;) {
    vxd::ServiceRegisters regs{};
    vmm::VxDCall(static_cast<uint16_t>(PROVIDER_DEVICE_BASE + type), 0, &regs);
    if (!regs.carry) {
      if (static_cast<uint32_t>(regs.eax) != PROVIDER_INTERFACE_VERSION) return nullptr;
      return reinterpret_cast<const StorageProvider*>(regs.edx);
    }
    if (loadAttempted || (type != 1 && type != 2) || driverState.installDir == nullptr) return nullptr;
    char path[PATH_BUFFER_SIZE];
    StringCopyBounded(path, driverState.installDir, PATH_BUFFER_SIZE - 1);
    JoinPath(path, driverState.companionFileNames[type - 1]);
    const vxd::DeviceDescriptor* loaded = nullptr;
    if (vmm::VXDLDR_LoadDevice(path, vmm::VXDLDR_INIT_DEVICE, &loaded) != 0) return nullptr;
    loadAttempted = true;
  }
}

}  // namespace vaultix
