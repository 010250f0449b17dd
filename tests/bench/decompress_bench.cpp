// Decode throughput of the core's decoder against zlib's uncompress, both on
// the same ~4 MiB of x86-64 machine code (zlib at level 9). The ratio
// counter "vs_zlib" is our bytes per second over zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "fv/decompress.h"
#include "tools/compress/uefi_compress.h"

namespace {

struct Corpus {
  std::vector<uint8_t> Plain, Ours, Zlib;
  double ZlibSeconds = 0;
};

std::vector<uint8_t> MachineCode() {
  std::vector<uint8_t> out;
  for (const char* path : {"/usr/bin/7zz", "/usr/bin/cmake", "/usr/bin/ls"}) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.insert(out.end(), v.begin(), v.end());
    if (out.size() >= (4u << 20)) break;
  }
  out.resize(std::min<size_t>(out.size(), 4u << 20));
  return out;
}

Corpus& Data() {
  static Corpus c = [] {
    Corpus k;
    k.Plain = MachineCode();
    k.Ours = uefi_compress::Compress(k.Plain.data(), k.Plain.size());
    uLongf n = compressBound(uLong(k.Plain.size()));
    k.Zlib.resize(n);
    compress2(k.Zlib.data(), &n, k.Plain.data(), uLong(k.Plain.size()), 9);
    k.Zlib.resize(n);
    return k;
  }();
  return c;
}

void BM_ZlibUncompress(benchmark::State& state) {
  Corpus& c = Data();
  std::vector<uint8_t> out(c.Plain.size());
  for (auto _ : state) {
    uLongf n = uLong(out.size());
    if (uncompress(out.data(), &n, c.Zlib.data(), uLong(c.Zlib.size())) != Z_OK) state.SkipWithError("zlib");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.Plain.size()));
  state.counters["compressed"] = double(c.Zlib.size());
}

void BM_UefiDecompress(benchmark::State& state) {
  Corpus& c = Data();
  std::vector<uint8_t> out(c.Plain.size()), scratch(kDecompressScratchSize);
  for (auto _ : state) {
    EFI_STATUS s = Decompress(&DecompressInstance, c.Ours.data(), UINT32(c.Ours.size()), out.data(),
                              UINT32(out.size()), scratch.data(), kDecompressScratchSize);
    if (EFI_ERROR(s)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.Plain.size()));
  state.counters["compressed"] = double(c.Ours.size());
}

// Both decoders timed back to back in one run; reports our throughput
// divided by zlib's.
void BM_UefiDecompressVsZlib(benchmark::State& state) {
  Corpus& c = Data();
  std::vector<uint8_t> out(c.Plain.size()), scratch(kDecompressScratchSize);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)Decompress(&DecompressInstance, c.Ours.data(), UINT32(c.Ours.size()), out.data(), UINT32(out.size()),
                     scratch.data(), kDecompressScratchSize);
    auto t1 = std::chrono::steady_clock::now();
    uLongf n = uLong(out.size());
    (void)uncompress(out.data(), &n, c.Zlib.data(), uLong(c.Zlib.size()));
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["vs_zlib"] = theirs / ours;  // > 1: faster than zlib
}

}  // namespace

BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UefiDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UefiDecompressVsZlib)->Unit(benchmark::kMillisecond);
