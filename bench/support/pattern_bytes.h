// Filler bytes for the benchmarks' files: a xorshift sequence, so that
// bytes differ from block to block and nothing is written twice in the
// same place by chance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaultix::bench {

// `size` bytes of the xorshift32 sequence started at `seed` (not 0), each
// the top byte of the next state.
std::vector<char> PatternBytes(size_t size, uint32_t seed);

}  // namespace vaultix::bench
