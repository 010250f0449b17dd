// The load sequence the image fuzz targets share: query, place in a heap
// buffer of exactly the size the loader asks for (so that AddressSanitizer
// sees any access outside the image), load, relocate with a fix-up log and
// look up the PDB name; after loading and after relocating, the headers in
// memory must still be the file's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/pe_loader.h"

namespace image_fuzz {

constexpr uint64_t kMaxImage = 1u << 20;

// The headers in memory must stay the bytes the read function delivered for
// them: the checks vetted those, and FindPdbName trusts them later. The only
// fields the loader itself may change are SizeOfImage (when file-only
// CodeView data grows a PE image) and ImageBase (when it rebases).
inline void CheckHeadersKept(const LoaderContext& ctx, const std::vector<uint8_t>& file_headers,
                             const uint8_t* memory) {
  std::vector<uint8_t> kept(memory, memory + file_headers.size());
  auto unmask = [&](uint64_t offset, uint64_t width) {
    if (offset + width <= kept.size()) std::memcpy(kept.data() + offset, file_headers.data() + offset, width);
  };
  if (ctx.FromTeHeader) {
    unmask(offsetof(EFI_TE_IMAGE_HEADER, ImageBase), 8);
  } else {
    const uint64_t nt = ctx.NtHeaderOffset;
    unmask(nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage), 4);
    uint16_t magic = 0;
    const uint64_t at_magic = nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic);
    if (at_magic + 2 <= file_headers.size()) std::memcpy(&magic, file_headers.data() + at_magic, 2);
    if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      unmask(nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase), 8);
    } else {
      unmask(nt + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase), 4);
    }
  }
  if (kept != file_headers) __builtin_trap();
}

inline void LoadOne(ImageReadFunction read, void* handle) {
  LoaderContext ctx{};
  ctx.ReadImage = read;
  ctx.ReadHandle = handle;
  if (EFI_ERROR(QueryImageInfo(&ctx)) || ctx.ImageSize > kMaxImage) return;
  // FindPdbName may look at the whole first page of an image.
  std::vector<uint8_t> image(std::max<uint64_t>(ctx.ImageSize, 4096));
  ctx.LoadAddress = reinterpret_cast<uint64_t>(image.data());
  if (ctx.NoRelocations) return;  // would have to sit at its preferred base
  // What the loader will copy as headers, read the same way it reads them.
  std::vector<uint8_t> file_headers(ctx.HeadersSize);
  UINT64 count = file_headers.size();
  const bool headers_read = !EFI_ERROR(read(handle, 0, &count, file_headers.data())) && count == file_headers.size();
  if (EFI_ERROR(LoadImageSections(&ctx))) return;
  if (headers_read) CheckHeadersKept(ctx, file_headers, image.data());
  if (ctx.PdbName != nullptr) {
    // The name lies in the image; it need not be terminated there.
    const uint64_t at = reinterpret_cast<uint64_t>(ctx.PdbName);
    if (at < ctx.LoadAddress || at >= ctx.LoadAddress + ctx.ImageSize) __builtin_trap();
  }
  if (ctx.FixupLogSize > kMaxImage) return;
  std::vector<uint64_t> log(ctx.FixupLogSize / 8 + 1);
  ctx.FixupLog = log.data();
  (void)ApplyRelocations(&ctx);
  if (headers_read) CheckHeadersKept(ctx, file_headers, image.data());
  // A name that is found must end inside the image (ASan checks the walk).
  const CHAR8* name = FindPdbName(image.data());
  if (name != nullptr) {
    volatile size_t length = std::strlen(name);
    (void)length;
  }
}

// An image file held in memory, read through ReadFromImageBuffer.
inline void LoadOne(const uint8_t* data, size_t size) {
  ImageFileRecord file{kImageFileRecordTag, 0, data, size};
  LoadOne(ReadFromImageBuffer, &file);
}

}  // namespace image_fuzz
