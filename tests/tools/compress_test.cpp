// The compressor against the core's decoder: round trips over machine code,
// text, zeros, random bytes and boundary sizes, and the ratio against zlib.
#include "tools/compress/uefi_compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fv/decompress.h"

namespace {

std::vector<uint8_t> ReadBinary(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This test program itself: real x86-64 machine code and data.
const std::vector<uint8_t>& OwnImage() {
  static const std::vector<uint8_t> image = ReadBinary("/proc/self/exe");
  return image;
}

// mt19937 yields the same sequence on every platform for a given seed, so a failure can be
// repeated; each draw gives one byte, its low 8 bits.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Strings words together from a fixed seed, so repeats are plentiful. The 15 in the index must
// equal the number of words, and resize cuts the last word to give exactly n bytes.
std::vector<uint8_t> Text(size_t n) {
  static const char* words[] = {"firmware ", "volume ", "the ", "driver ", "section ", "of ", "a ", "protocol ",
                                "handle\n", "memory ", "map ", "and ", "image ", "boot ", "services, "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 15];
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Gives exactly n bytes, starting v over when it is shorter: a v of 4 bytes and n = 6 gives all
// four and then the first two. v must not be empty, or the loop could not advance.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, size_t n) {
  std::vector<uint8_t> out;
  while (out.size() < n) out.insert(out.end(), v.begin(), v.begin() + std::min(v.size(), n - out.size()));
  return out;
}

// Make is a function, not the bytes, so an input of several MiB is built only when its test runs.
struct RoundTripCase {
  const char* Name;
  std::vector<uint8_t> (*Make)();
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.Name; }

class CompressRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CompressRoundTrip, DecodesToTheOriginal) {
  const std::vector<uint8_t> input = GetParam().Make();
  std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), input.size());
  ASSERT_GE(packed.size(), 8u);
  uint32_t streamSize, decodedSize;
  // The packed data opens with an 8-byte header, four bytes for the size of the stream behind it
  // and four for the decoded size. An empty input still has it.
  std::memcpy(&streamSize, packed.data(), 4);
  std::memcpy(&decodedSize, packed.data() + 4, 4);
  EXPECT_EQ(streamSize, packed.size() - 8);
  EXPECT_EQ(decodedSize, input.size());

  std::vector<uint8_t> output;
  ASSERT_TRUE(uefi_compress::Decompress(packed.data(), packed.size(), &output));
  ASSERT_EQ(output.size(), input.size());
  // A plain comparison keeps a failure from printing the whole vectors. mismatch is given no end
  // for input, so it relies on the equal sizes asserted above.
  EXPECT_TRUE(output == input) << "first difference at "
                               << (std::mismatch(output.begin(), output.end(), input.begin()).first -
                                   output.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CompressRoundTrip,
    testing::Values(RoundTripCase{"Empty", [] { return std::vector<uint8_t>(); }},
                    RoundTripCase{"OneByte", [] { return std::vector<uint8_t>{0x5A}; }},
                    RoundTripCase{"Size255", [] { return Random(255, 1); }},
                    RoundTripCase{"Size256Zeros", [] { return std::vector<uint8_t>(256, 0); }},
                    RoundTripCase{"Size65536Text", [] { return Text(65536); }},
                    RoundTripCase{"ZerosOneMiB", [] { return std::vector<uint8_t>(1 << 20, 0); }},
                    RoundTripCase{"RandomBytes", [] { return Random(200000, 2); }},
                    RoundTripCase{"MachineCode", [] { return OwnImage(); }},
                    // Several MiB: many blocks of 65,535 symbols.
                    RoundTripCase{"MachineCodeSixMiB", [] { return Prefix(OwnImage(), 6 << 20); }},
                    // Runs of one byte that end exactly at block boundaries.
                    RoundTripCase{"AlternatingRuns",
                                  [] {
                                    std::vector<uint8_t> v;
                                    // Lengths cycle from 3 to 302 and the byte value from 0 to
                                    // 255, so neighbouring runs differ; the 4000 runs come to
                                    // 600,000 bytes.
                                    for (int i = 0; i < 4000; ++i) v.insert(v.end(), size_t(3 + i % 300), uint8_t(i));
                                    return v;
                                  }}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.Name); });

TEST(CompressOptions, SmallBlocksAndShortChainsStillRoundTrip) {
  // One-symbol blocks exercise the constant code sets in every block.
  const std::vector<uint8_t> input = Text(5000);
  // Decompress is given no options, so the stream alone must carry what decoding needs. With 65535
  // the 5000 bytes fit one block; with 1 each symbol has its own.
  for (uint32_t blockSymbols : {1u, 2u, 300u, 65535u}) {
    uefi_compress::Options options;
    options.BlockSymbols = blockSymbols;
    options.ChainLimit = 4;
    std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), input.size(), options);
    std::vector<uint8_t> output;
    ASSERT_TRUE(uefi_compress::Decompress(packed.data(), packed.size(), &output)) << blockSymbols;
    EXPECT_TRUE(output == input) << blockSymbols;
  }
}

TEST(CompressOptions, NarrowWindowFindsNoMatchBeyond8KiB) {
  // Random bytes repeated at a distance of 12,000: only the wide window
  // reaches the copy.
  std::vector<uint8_t> block = Random(12000, 4);
  std::vector<uint8_t> input = block;
  input.insert(input.end(), block.begin(), block.end());
  uefi_compress::Options narrow;
  narrow.NarrowWindow = true;
  std::vector<uint8_t> wide = uefi_compress::Compress(input.data(), input.size());
  std::vector<uint8_t> small = uefi_compress::Compress(input.data(), input.size(), narrow);
  // The first 12,000 random bytes cannot shrink, so about 12,000 is the floor: the wide stream
  // adds little for the second copy, while the narrow one must spell out both, near 24,000.
  EXPECT_LT(wide.size(), 13000u);
  EXPECT_GT(small.size(), 23000u);
  for (const auto* packed : {&wide, &small}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(uefi_compress::Decompress(packed->data(), packed->size(), &out));
    EXPECT_TRUE(out == input);
  }
}

TEST(CompressRatio, ReleaseMachineCodeAtLeastAsSmallAsZlibLevel6) {
  // Optimised x86-64 programs stand in for firmware images; the debug build
  // of this test carries mostly debug information, which is not typical.
  size_t ours = 0, zlib = 0;
  for (const char* path : {"/usr/bin/ls", "/usr/bin/7zz"}) {
    std::vector<uint8_t> input = ReadBinary(path);
    ASSERT_FALSE(input.empty()) << path;
    uLongf zsize = compressBound(uLong(input.size()));
    std::vector<uint8_t> z(zsize);
    ASSERT_EQ(compress2(z.data(), &zsize, input.data(), uLong(input.size()), 6), Z_OK);
    std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), input.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(uefi_compress::Decompress(packed.data(), packed.size(), &back));
    EXPECT_TRUE(back == input) << path;
    ours += packed.size();
    zlib += zsize;
    // Index 9 is the first letter after "/usr/bin/": 'l' for ls, '7' for 7zz.
    RecordProperty(std::string("ratio_") + (path[9] == 'l' ? "ls" : "7zz"),
                   std::to_string(double(packed.size()) / double(zsize)));
  }
  // Only the totals are compared, so one program may pack worse than zlib if the other makes up
  // for it.
  EXPECT_LE(ours, zlib) << "ours " << ours << ", zlib -6 " << zlib;
}

TEST(CompressDecoder, CorruptedOutputOfTheCompressorNeverEscapesItsBuffers) {
  // Flip bits all over a real stream: every result is a status, and the
  // exactly sized buffers (checked by the sanitizer) are never overrun.
  std::vector<uint8_t> input = Prefix(OwnImage(), 40000);
  std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), input.size());
  std::mt19937 rng(3);
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bad = packed;
    // Starting at byte 8 leaves the header whole, so the decoded size is still the true one; the
    // size check below depends on that, and it holds Decompress to it even when decoding fails.
    for (int k = 0; k < 4; ++k) bad[8 + rng() % (bad.size() - 8)] ^= uint8_t(1u << (rng() % 8));
    std::vector<uint8_t> out;
    if (!uefi_compress::Decompress(bad.data(), bad.size(), &out)) ++failures;
    EXPECT_EQ(out.size(), input.size());
  }
  // Not every round need fail: a flipped bit can still leave a well-formed stream that decodes to
  // other bytes.
  EXPECT_GT(failures, 0);
}

}  // namespace
