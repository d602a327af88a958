// The protected-mode interface: version, volume list, attach and detach
// for programs that call the driver's protected-mode entry with a function
// number in AX. Results are Win32 codes in AX; carry is set only for an
// unknown function.
#pragma once

#include "platform/vxd.h"

namespace vaultix {

// The entry named in the device descriptor. Can wait.
void ProtectedModeEntry(vxd::ClientRegisters* client);

}  // namespace vaultix
