#include "engine/control/version_control.h"

#include "engine/background/versions.h"
#include "engine/control/caller_memory.h"
#include "platform/win32_errors.h"

namespace vaultix {

uint32_t CtlVersionSettings(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < VERSION_SETTINGS_INPUT) return ERROR_BAD_LENGTH;
  const auto* in = static_cast<const uint8_t*>(CallerBytes(params->lpvInBuffer, VERSION_SETTINGS_INPUT));
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t handle = ReadCallerDword(in);
  uint32_t on = ReadCallerDword(in + 4);
  uint32_t quietSeconds = ReadCallerDword(in + 8);
  if (on > 1) return ERROR_INVALID_PARAMETER;
  return SetVolumeVersions(handle, on, quietSeconds);
}

}  // namespace vaultix
