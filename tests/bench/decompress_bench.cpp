// Decode throughput of the core's decoder against zlib's uncompress and
// libdeflate, on the same ~4 MiB of x86-64 machine code. zlib and libdeflate
// decode the same zlib stream (zlib at level 9). Every decoder's output is
// compared with the input. "vs_zlib" and "vs_libdeflate" are our bytes per
// second over theirs, timed back to back in the same run.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "fv/decompress.h"
#include "tools/compress/uefi_compress.h"

namespace {

struct Corpus {
  std::vector<uint8_t> Plain, Ours, Zlib;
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

// The three decoders, each into its own buffer; true when it succeeded.
struct Decoders {
  Corpus& C = Data();
  std::vector<uint8_t> Out = std::vector<uint8_t>(C.Plain.size());
  std::vector<uint8_t> Scratch = std::vector<uint8_t>(kDecompressScratchSize);
  libdeflate_decompressor* Deflate = libdeflate_alloc_decompressor();

  ~Decoders() { libdeflate_free_decompressor(Deflate); }

  bool Ours() {
    return Decompress(&DecompressInstance, C.Ours.data(), UINT32(C.Ours.size()), Out.data(), UINT32(Out.size()),
                      Scratch.data(), kDecompressScratchSize) == EFI_SUCCESS;
  }
  bool Zlib() {
    uLongf n = uLong(Out.size());
    return uncompress(Out.data(), &n, C.Zlib.data(), uLong(C.Zlib.size())) == Z_OK && n == Out.size();
  }
  bool Libdeflate() {
    size_t n = 0;
    return libdeflate_zlib_decompress(Deflate, C.Zlib.data(), C.Zlib.size(), Out.data(), Out.size(), &n) ==
               LIBDEFLATE_SUCCESS &&
           n == Out.size();
  }
  // The output equals the input; the buffer is cleared for the next decoder.
  bool Check() {
    bool same = std::memcmp(Out.data(), C.Plain.data(), Out.size()) == 0;
    std::memset(Out.data(), 0, Out.size());
    return same;
  }
};

template <bool (Decoders::*Decode)()>
void Throughput(benchmark::State& state, const std::vector<uint8_t>& input) {
  Decoders d;
  bool ok = true;
  for (auto _ : state) {
    ok &= (d.*Decode)();
    benchmark::DoNotOptimize(d.Out.data());
  }
  if (!ok || !d.Check()) state.SkipWithError("output differs from the input");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.C.Plain.size()));
  state.counters["compressed"] = double(input.size());
}

void BM_ZlibUncompress(benchmark::State& state) { Throughput<&Decoders::Zlib>(state, Data().Zlib); }
void BM_LibdeflateZlibDecompress(benchmark::State& state) { Throughput<&Decoders::Libdeflate>(state, Data().Zlib); }
void BM_UefiDecompress(benchmark::State& state) { Throughput<&Decoders::Ours>(state, Data().Ours); }

// The three decoders timed back to back in every iteration, in turn first,
// each output checked outside the timed spans; reports our throughput
// divided by each of theirs.
void BM_UefiDecompressVsZlibAndLibdeflate(benchmark::State& state) {
  Decoders d;
  using Clock = std::chrono::steady_clock;
  bool (Decoders::*const decoders[3])() = {&Decoders::Ours, &Decoders::Zlib, &Decoders::Libdeflate};
  double seconds[3] = {};
  bool ok = true;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int i = (turn + k) % 3;
      auto t0 = Clock::now();
      ok &= (d.*decoders[i])();
      seconds[i] += std::chrono::duration<double>(Clock::now() - t0).count();
      ok &= d.Check();
    }
    turn = (turn + 1) % 3;
  }
  if (!ok) state.SkipWithError("output differs from the input");
  state.counters["vs_zlib"] = seconds[1] / seconds[0];        // > 1: faster than zlib
  state.counters["vs_libdeflate"] = seconds[2] / seconds[0];  // > 1: faster than libdeflate
}

}  // namespace

BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdeflateZlibDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UefiDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UefiDecompressVsZlibAndLibdeflate)->Unit(benchmark::kMillisecond);
