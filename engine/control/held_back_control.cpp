// CONTROL_HELD_BACK_FILES (engine_stats.h): the scanner's held-back record
// for ring 3.
#include "engine/capture/held_back_files.h"
#include "engine/control/caller_memory.h"
#include "engine/control/engine_stats.h"
#include "engine/core/driver_state.h"
#include "platform/win32_errors.h"

namespace vaultix {

uint32_t CtlHeldBackFiles(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < HELD_BACK_HEADER) return ERROR_BAD_LENGTH;
  const void* in = CallerBytes(params->lpvInBuffer, 4);
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t after = ReadCallerDword(in);
  uint32_t room = (params->cbOutBuffer - HELD_BACK_HEADER) / HELD_BACK_RECORD_SIZE;
  if (room > HELD_BACK_RING) room = HELD_BACK_RING;
  // One entry at a time; nothing below waits, so they are one moment.
  uint32_t oldest = 0, n = 0;
  HeldBackFile entry{};
  while (n < room && ReadHeldBack(after, &entry, 1, &oldest) == 1) {
    __builtin_memcpy(out + HELD_BACK_HEADER + n * HELD_BACK_RECORD_SIZE, &entry, HELD_BACK_RECORD_SIZE);
    after = entry.sequence;
    ++n;
  }
  ReadHeldBack(after, &entry, 0, &oldest);
  WriteCallerDword(out, LastHeldBackSequence());
  WriteCallerDword(out + 4, oldest);
  WriteCallerDword(out + 8, n);
  WriteCallerDword(out + 12, HeldBackNow());
  WriteCallerDword(out + 16, HeldBackCount());
  WriteCallerDword(out + 20, driverState.scannerContext != 0 ? 1 : 0);
  return ERROR_SUCCESS;
}

}  // namespace vaultix
