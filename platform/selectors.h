// Protected-mode selectors for ring-3 memory in the flat region, and the
// VMM's Map_Flat that turns a client's selector:offset into a flat
// address. A selector names a base and a limit; Map_Flat refuses an offset
// beyond the limit. Thread-safe; nothing waits.
#pragma once

#include <cstdint>

#include "platform/flat_memory.h"

namespace vaultix::platform {

// A selector whose base is `base` (a flat address) and whose last valid
// offset is `limit`; 0 when the table is full or base is 0.
uint16_t AllocateSelector(FlatAddress base, uint32_t limit);
void FreeSelector(uint16_t selector);

}  // namespace vaultix::platform

namespace vaultix::vmm {

// The flat address of selector:offset, or 0xFFFFFFFF when the selector is
// unknown or the offset is beyond its limit.
uint32_t Map_Flat(uint16_t selector, uint32_t offset);

}  // namespace vaultix::vmm
