// Ring-3 memory as the control interfaces see it: 32-bit flat addresses
// that must be checked before they are touched. Each helper answers null
// (or false) for an address that is 0 or not inside one live block of the
// flat region with room for what is asked. None waits.
#pragma once

#include <cstdint>

#include "platform/flat_memory.h"

namespace vaultix {

// `size` bytes of caller memory at `address`.
inline void* CallerBytes(uint32_t address, uint32_t size) { return platform::FlatPointer(address, size); }

// A NUL-terminated caller text at `address` that ends inside its block and
// within `maxLength` characters; null otherwise.
inline const char* CallerText(uint32_t address, uint32_t maxLength) {
  uint32_t room = platform::FlatRoom(address);
  auto* text = static_cast<const char*>(platform::FlatPointer(address, 1));
  if (text == nullptr) return nullptr;
  for (uint32_t i = 0; i < room && i <= maxLength; ++i) {
    if (text[i] == 0) return text;
  }
  return nullptr;
}

inline uint32_t ReadCallerDword(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

inline void WriteCallerDword(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

}  // namespace vaultix
