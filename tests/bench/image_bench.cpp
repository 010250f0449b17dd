// Placing and rebasing a 1 MiB PE32+ image whose data is one dense table of
// 64-bit pointers (131072 DIR64 fixups), against memcpy of the same file
// bytes measured in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/arena.h"
#include "image/pe_loader.h"

namespace {

// A file that cannot be opened yields an empty vector, which the caller tests before it maps the
// arena.
std::vector<uint8_t> BigImage() {
  std::ifstream in(TEST_IMAGE_BIG, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_LoadAndRelocate1MiBImage(benchmark::State& state) {
  const std::vector<uint8_t> file = BigImage();
  if (file.empty() || !host::MapArena()) {
    state.SkipWithError("no test image or arena");
    return;
  }
  ImageFileRecord record{kImageFileRecordTag, 0, file.data(), file.size()};
  // The image goes 16 MiB into the arena and the plain copy 8 MiB after it, so a placed image must
  // stay under 8 MiB or the two would overlap.
  uint8_t* destination = reinterpret_cast<uint8_t*>(host::ArenaBase() + (16u << 20));
  uint8_t* copy = destination + (8u << 20);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A fresh context each time keeps the header parsing inside the measured span.
    LoaderContext ctx{};
    ctx.ReadImage = ReadFromImageBuffer;
    ctx.ReadHandle = &record;
    if (EFI_ERROR(QueryImageInfo(&ctx))) {
      state.SkipWithError("query failed");
      return;
    }
    ctx.LoadAddress = reinterpret_cast<uint64_t>(destination);
    // Fixups patch the sections where they were placed, so placing comes first.
    if (EFI_ERROR(LoadImageSections(&ctx)) || EFI_ERROR(ApplyRelocations(&ctx))) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(destination[ctx.ImageSize - 1]);
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(copy, file.data(), file.size());
    benchmark::DoNotOptimize(copy[file.size() - 1]);
    // Nothing reads the whole copy back, so this keeps the compiler from dropping its stores.
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  // The library's own time spans load and copy together; only the ratio below separates them.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
  // A ratio of sums: loads of 300 and 100 us against copies of 100 and 50 us give 400 / 150, about
  // 2.67.
  state.counters["vs_memcpy"] = ours / theirs;  // times slower than copying the file
}
BENCHMARK(BM_LoadAndRelocate1MiBImage)->Unit(benchmark::kMicrosecond);

}  // namespace
