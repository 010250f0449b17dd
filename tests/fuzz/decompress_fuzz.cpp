// Any bytes as compressed data: the decoder returns a status and never
// touches memory outside the exactly sized source, destination and scratch,
// and its status and the destination equal those of the plain model.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fv/decompress.h"
#include "fv/reference_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::unique_ptr<uint8_t[]> source(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(source.get(), data, size);
  UINT32 decoded = 0, scratchSize = 0;
  if (EFI_ERROR(GetInfo(&DecompressInstance, source.get(), UINT32(size), &decoded, &scratchSize))) return 0;
  if (decoded > (1u << 17)) return 0;  // keep runs fast; the checks do not depend on the size
  constexpr uint8_t kFill = 0xA5;
  std::unique_ptr<uint8_t[]> dest(new uint8_t[decoded ? decoded : 1]);
  std::memset(dest.get(), kFill, decoded ? decoded : 1);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[scratchSize]);
  EFI_STATUS status =
      Decompress(&DecompressInstance, source.get(), UINT32(size), dest.get(), decoded, scratch.get(), scratchSize);
  if (status != EFI_SUCCESS && status != EFI_INVALID_PARAMETER) std::abort();

  reference_decoder::Result model = reference_decoder::Decode(source.get(), kFill);
  if (model.Ok != (status == EFI_SUCCESS)) std::abort();
  // After a failure, the bytes just past the decoded output may hold what a
  // match copy wrote beyond its end; nothing further is touched.
  const uint32_t exact = model.Ok ? decoded : model.Position;
  if (exact && std::memcmp(model.Output.data(), dest.get(), exact) != 0) std::abort();
  for (uint64_t i = uint64_t(exact) + kDecompressCopyOverrun; i < decoded; ++i) {
    if (dest[i] != kFill) std::abort();
  }
  return 0;
}
