// Fuzz target of the loader's TE path and of its reads: the input's image
// always carries the TE signature, so that mutations stay in TE headers, and
// the read function may fail or deliver short counts past a chosen offset.
//
// Input: a mode byte, a 32-bit offset, then the image. Mode 0 reads
// exactly; 1 fails every read that reaches the offset; 2 delivers only the
// bytes before it; 3 claims the count an exact read would deliver but copies
// only the bytes before the offset (the rest of the destination keeps what
// it held).
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_load.h"

namespace {

struct FlakyFile {
  ImageFileRecord File;
  UINT8 Mode;
  UINT64 Cut;
};

EFI_STATUS EFIAPI FlakyRead(VOID* handle, UINT64 offset, UINT64* count, VOID* destination) {
  auto* f = static_cast<FlakyFile*>(handle);
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 want = *count;
  if (f->Mode == 0 || offset + want <= f->Cut) return ReadFromImageBuffer(&f->File, offset, count, destination);
  if (f->Mode == 1) {
    *count = 0;
    return EFI_DEVICE_ERROR;
  }
  UINT64 part = offset < f->Cut ? f->Cut - offset : 0;
  const EFI_STATUS status = ReadFromImageBuffer(&f->File, offset, &part, destination);
  if (f->Mode == 2) {
    *count = part;
  } else {
    // Honest about the file's size, so that walks over the file still end
    // at its end: what is claimed is what an exact read would deliver.
    const UINT64 size = f->File.SourceLength;
    *count = offset >= size ? 0 : (want < size - offset ? want : size - offset);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 + 2) return 0;
  FlakyFile f{};
  f.Mode = data[0] & 3;
  f.Cut = UINT64(data[1]) | UINT64(data[2]) << 8 | UINT64(data[3]) << 16 | UINT64(data[4]) << 24;
  std::vector<uint8_t> image(data + 5, data + size);
  image[0] = 'V';
  image[1] = 'Z';
  f.File = {kImageFileRecordTag, 0, image.data(), image.size()};
  image_fuzz::LoadOne(FlakyRead, &f);
  return 0;
}
