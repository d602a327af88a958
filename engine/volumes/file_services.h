// Ring-3 file services: finding every stored copy of a path and copying a
// store entry out to an ordinary file.
#pragma once

#include <cstdint>

namespace vaultix {}  // namespace vaultix
