// CONTROL_VERSION_SETTINGS (control_codes.h), this product's own vendor
// control code: turns versions of
// in-place edits (engine/background/versions.h) on or off for one attached
// volume. Input buffer, little-endian, 12 bytes:
//   0  u32 volume handle
//   4  u32 on (0 or 1)
//   8  u32 quiet period in seconds (a change after this long without one
//      opens a new version; ignored when off)
// No output. Answers 0, 24 (ERROR_BAD_LENGTH) for a short input, 6 for a
// volume that is not attached, 87 for an unreadable buffer or an on other
// than 0 and 1, 8 when no room is left for another volume's setting.
#pragma once

#include <cstdint>

#include "engine/control/control_codes.h"
#include "platform/vxd.h"

namespace vaultix {

constexpr uint32_t VERSION_SETTINGS_INPUT = 12;

uint32_t CtlVersionSettings(const vxd::DIOCParams* params);

}  // namespace vaultix
