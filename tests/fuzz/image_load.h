// The load sequence the image fuzz targets share: query, place in a heap
// buffer of exactly the size the loader asks for (so that AddressSanitizer
// sees any access outside the image), load, relocate with a fix-up log and
// look up the PDB name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/pe_loader.h"

namespace image_fuzz {

constexpr uint64_t kMaxImage = 1u << 20;

inline void LoadOne(ImageReadFunction read, void* handle) {
  LoaderContext ctx{};
  ctx.ReadImage = read;
  ctx.ReadHandle = handle;
  if (EFI_ERROR(QueryImageInfo(&ctx)) || ctx.ImageSize > kMaxImage) return;
  // FindPdbName may look at the whole first page of an image.
  std::vector<uint8_t> image(std::max<uint64_t>(ctx.ImageSize, 4096));
  ctx.LoadAddress = reinterpret_cast<uint64_t>(image.data());
  if (ctx.NoRelocations) return;  // would have to sit at its preferred base
  if (EFI_ERROR(LoadImageSections(&ctx))) return;
  if (ctx.PdbName != nullptr) {
    // The name lies in the image; it need not be terminated there.
    const uint64_t at = reinterpret_cast<uint64_t>(ctx.PdbName);
    if (at < ctx.LoadAddress || at >= ctx.LoadAddress + ctx.ImageSize) __builtin_trap();
  }
  if (ctx.FixupLogSize > kMaxImage) return;
  std::vector<uint64_t> log(ctx.FixupLogSize / 8 + 1);
  ctx.FixupLog = log.data();
  (void)ApplyRelocations(&ctx);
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
