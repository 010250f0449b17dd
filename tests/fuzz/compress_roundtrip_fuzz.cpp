// Compress any input, decode it with the core's decoder: the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/compress/uefi_compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks block size and chain depth, so that small inputs
  // still reach block boundaries and the constant code sets.
  uefi_compress::Options options;
  if (size > 0) {
    options.BlockSymbols = 1u + (data[0] & 0x3F) * 97u;
    options.ChainLimit = 1u + (data[0] >> 6) * 64u;
  }
  std::vector<uint8_t> packed = uefi_compress::Compress(data, size, options);
  std::vector<uint8_t> back;
  if (!uefi_compress::Decompress(packed.data(), packed.size(), &back)) std::abort();
  if (back.size() != size || (size && std::memcmp(back.data(), data, size) != 0)) std::abort();
  return 0;
}
