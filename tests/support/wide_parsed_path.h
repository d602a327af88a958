// A parsed path made straight from UTF-16 elements, for tests that hand the
// engine or the platform characters no code page conversion produced.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ifs/ioreq.h"

namespace vaultix::testing {

struct WideParsedPath {
  alignas(4) uint8_t bytes[ifs::kMaxParsedPathBytes] = {};
  ifs::ParsedPath* path() { return reinterpret_cast<ifs::ParsedPath*>(bytes); }
};

// Fills `out` with the elements in order (no drive prefix of its own: the
// prefix is the 4-byte header).
inline void BuildWideParsedPath(const std::vector<std::u16string>& elements, WideParsedPath* out) {
  uint32_t at = 4;
  for (const std::u16string& e : elements) {
    uint16_t length = static_cast<uint16_t>(2 + e.size() * 2);
    std::memcpy(out->bytes + at, &length, 2);
    std::memcpy(out->bytes + at + 2, e.data(), e.size() * 2);
    at += length;
  }
  out->path()->pp_totalLength = static_cast<uint16_t>(at);
  out->path()->pp_prefixLength = 4;
}

}  // namespace vaultix::testing
