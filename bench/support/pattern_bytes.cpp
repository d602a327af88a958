/*
 * Fills a buffer by shift-and-xor steps; a state of 0 would stay 0 and yield only zeros.
 */
#include "bench/support/pattern_bytes.h"

namespace vaultix::bench {

std::vector<char> PatternBytes(size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  uint32_t x = seed;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace vaultix::bench
