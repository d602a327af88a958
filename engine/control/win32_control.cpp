#include "engine/control/win32_control.h"

#include "engine/core/driver_state.h"
#include "platform/flat_memory.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The caller's buffer of `size` bytes at a flat address, or nullptr.
void* CallerBuffer(uint32_t address, uint32_t size) { return platform::FlatPointer(address, size); }

uint32_t ReadDword(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

void WriteDword(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

}  // namespace

uint32_t CtlGetSignature(const vxd::DIOCParams* params) {
  if (params->cbOutBuffer < 8) return ERROR_BAD_LENGTH;
  auto* out = static_cast<uint8_t*>(CallerBuffer(params->lpvOutBuffer, 8));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  WriteDword(out, SIGNATURE_VERSION);
  WriteDword(out + 4, SIGNATURE_VALUE);
  return ERROR_SUCCESS;
}

uint32_t CtlEnable(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < 4) return ERROR_INVALID_PARAMETER;
  void* in = CallerBuffer(params->lpvInBuffer, 4);
  void* out = CallerBuffer(params->lpvOutBuffer, 4);
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  auto request = static_cast<int32_t>(ReadDword(in));
  if (request < -1 || request > 1) return ERROR_INVALID_PARAMETER;
  if (request >= 0) driverState.enabled = static_cast<uint32_t>(request);
  WriteDword(out, driverState.enabled);
  return ERROR_SUCCESS;
}

uint32_t CtlScannerOff(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4) return ERROR_INVALID_PARAMETER;
  void* in = CallerBuffer(params->lpvInBuffer, 4);
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  if (ReadDword(in) != 0) return ERROR_INVALID_FUNCTION;
  driverState.scannerContext = 0;
  return ERROR_SUCCESS;
}

uint32_t DispatchControlCode(const vxd::DIOCParams* params) {
  switch (static_cast<int32_t>(params->dwIoControlCode)) {
    case -1:  // DIOC_CLOSEHANDLE
    case 0:   // DIOC_OPEN: the device may be opened
      return ERROR_SUCCESS;
    case 1: return CtlGetSignature(params);
    case 10: return CtlEnable(params);
    case 11: return CtlScannerOff(params);
    default:
      // Volumes, the provider gateway, exclusions and the file services
      // answer "invalid function" until the driver offers them.
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace vaultix
