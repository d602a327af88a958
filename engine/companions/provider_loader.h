// Finding the companion provider of a volume type: asks the running device
// (0xCAF0 + type) for its table, loading VXDir95.VXD or VXVol95.VXD from the
// install directory once when it is not running.
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"

namespace vaultix {

constexpr uint16_t PROVIDER_DEVICE_BASE = 0xCAF0;

// The provider table for `type`, or null (wrong version, no such device,
// file missing). Can wait (loads a driver).
const StorageProvider* LoadProvider(uint32_t type);

}  // namespace vaultix
