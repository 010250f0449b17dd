// Fuzzes the LZMA glue: the input is the data of an LZMA section
// (properties, dictionary size, decoded size, stream), decoded by
// LzmaDecompress into an exactly sized output behind which a guard lies,
// with exactly 64 KiB of scratch, and again through LzmaGetInfo and
// LzmaDecode inside a GUID-defined section with the small or large header.
//
// The result must be the reference's: the same SDK decoder with an
// unlimited allocator (fvtool's), which succeeds exactly where the glue
// does, except that the glue refuses what needs more than its scratch
// (lc + lp above 5). Nothing outside the buffers is touched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fv/lzma.h"
#include "fv/section_format.h"
#include "tools/fvtool/fvtool.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Decoding stays fast at this size; no check depends on it.
constexpr uint64_t kLargestOutput = 1u << 20;
constexpr size_t kGuard = 32;

bool FitsScratch(uint8_t properties) {
  if (properties >= 225) return false;
  const unsigned lc = properties % 9, lp = (properties / 9) % 5;
  return lc + lp <= 5;
}

std::vector<uint8_t> Section(const uint8_t* data, size_t size, bool large) {
  const uint32_t header = large ? 28 : 24;
  const uint32_t total = uint32_t(header + size);
  std::vector<uint8_t> s(header, 0);
  if (large) {
    s[0] = s[1] = s[2] = 0xFF;
    for (int i = 0; i < 4; ++i) s[4 + i] = uint8_t(total >> (8 * i));
  } else {
    s[0] = uint8_t(total), s[1] = uint8_t(total >> 8), s[2] = uint8_t(total >> 16);
  }
  s[3] = EFI_SECTION_GUID_DEFINED;
  std::memcpy(s.data() + header - 20, &kLzmaCustomDecompressGuid, 16);
  s[header - 4] = uint8_t(header);
  s[header - 2] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  s.insert(s.end(), data, data + size);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<uint8_t[]> source(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(source.get(), data, size);
  const uint64_t decoded = size >= kLzmaDataHeaderSize ? ReadLe64(data + 5) : 0;
  if (decoded > kLargestOutput) {
    // Refused or too slow to decode here: only the refusal of 4 GiB is checked.
    if (decoded > 0xFFFFFFFFu) {
      std::vector<uint8_t> scratch(kLzmaScratchSize);
      uint8_t out = 0;
      Require(LzmaDecompress(source.get(), size, &out, scratch.data()) == EFI_INVALID_PARAMETER);
    }
    return 0;
  }

  std::unique_ptr<uint8_t[]> output(new uint8_t[decoded + kGuard]);
  std::memset(output.get(), 0xA5, decoded + kGuard);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kLzmaScratchSize]);
  const EFI_STATUS status = LzmaDecompress(source.get(), size, output.get(), scratch.get());
  Require(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < kGuard; ++i) Require(output[decoded + i] == 0xA5);

  std::vector<uint8_t> reference;
  const bool expected = size >= kLzmaMinimumData && FitsScratch(data[0]) &&
                        fvtool::LzmaDecompress(data, size, &reference);
  Require((status == EFI_SUCCESS) == expected);
  if (expected) {
    Require(reference.size() == decoded);
    Require(decoded == 0 || std::memcmp(reference.data(), output.get(), decoded) == 0);
  }

  // The same data as a section, through the row's two functions.
  const std::vector<uint8_t> section = Section(data, size, size & 1);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[section.size()]);
  std::memcpy(exact.get(), section.data(), section.size());
  UINT32 output_size = 0, scratch_size = 0;
  UINT16 attributes = 0;
  const EFI_STATUS info = LzmaGetInfo(exact.get(), &output_size, &scratch_size, &attributes);
  Require(info == (size >= kLzmaMinimumData ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
  if (info != EFI_SUCCESS) return 0;
  Require(output_size == decoded && scratch_size == kLzmaScratchSize &&
          attributes == EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  std::unique_ptr<uint8_t[]> second(new uint8_t[decoded + kGuard]);
  std::memset(second.get(), 0xA5, decoded + kGuard);
  VOID* buffer = second.get();
  UINT32 authentication = 0xFF;
  const EFI_STATUS decode = LzmaDecode(exact.get(), &buffer, scratch.get(), &authentication);
  Require(decode == status && buffer == second.get() && authentication == 0);
  for (size_t i = 0; i < kGuard; ++i) Require(second[decoded + i] == 0xA5);
  if (decode == EFI_SUCCESS && decoded != 0) Require(std::memcmp(second.get(), output.get(), decoded) == 0);
  return 0;
}
