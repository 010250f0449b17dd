// Any bytes as compressed data: the decoder returns a status and never
// touches memory outside the exactly sized source, destination and scratch.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fv/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::unique_ptr<uint8_t[]> source(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(source.get(), data, size);
  UINT32 decoded = 0, scratchSize = 0;
  if (EFI_ERROR(GetInfo(&DecompressInstance, source.get(), UINT32(size), &decoded, &scratchSize))) return 0;
  if (decoded > (1u << 17)) return 0;  // keep runs fast; the checks do not depend on the size
  std::unique_ptr<uint8_t[]> dest(new uint8_t[decoded ? decoded : 1]);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[scratchSize]);
  (void)Decompress(&DecompressInstance, source.get(), UINT32(size), dest.get(), decoded, scratch.get(), scratchSize);
  return 0;
}
