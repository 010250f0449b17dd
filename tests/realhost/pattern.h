// Test bytes that differ from one position to the next (a linear
// congruential sequence), so that a misplaced block shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace realhost_test {

inline std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  return bytes;
}

}  // namespace realhost_test
