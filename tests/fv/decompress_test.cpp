// The decoder on hand-built streams: argument checks, the table builds, the
// match checks and the end of output. Streams are written bit by bit here so
// that each case shows exactly the bits the decoder meets.
#include "fv/decompress.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Writes bits most significant first, as the decoder reads them.
class Bits {
 public:
  Bits& Put(uint32_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
      ++bits_;
    }
    return *this;
  }
  // Header plus stream; `compressedSize` overrides the stream length.
  std::vector<uint8_t> Framed(uint32_t decodedSize, int64_t compressedSize = -1) const {
    uint32_t cs = compressedSize < 0 ? uint32_t(bytes_.size()) : uint32_t(compressedSize);
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &cs, 4);
    std::memcpy(out.data() + 4, &decodedSize, 4);
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t bits_ = 0;
};

// Block prologue with two character symbols, the literal 'A' (code 0) and the
// match of length 3 (code 1), and a constant position symbol.
//   T set: symbols 0..3 with 2-bit codes (T2 = long zero run, T3 = length 1).
Bits TwoSymbolBlock(uint32_t blockSymbols, uint32_t positionSymbol) {
  Bits b;
  b.Put(blockSymbols, 16);
  b.Put(4, 5).Put(2, 3).Put(2, 3).Put(2, 3).Put(0, 2).Put(2, 3);  // T count 4, lengths 2 2 2 [run 0] 2
  b.Put(257, 9);                                                   // character lengths 0..256
  b.Put(2, 2).Put(65 - 20, 9);                                     // 65 zeros
  b.Put(3, 2);                                                     // 'A': length 1
  b.Put(2, 2).Put(190 - 20, 9);                                    // 190 zeros
  b.Put(3, 2);                                                     // symbol 256: length 1
  b.Put(0, 4).Put(positionSymbol, 4);                              // constant position symbol
  return b;
}

struct Decoded {
  EFI_STATUS Status;
  std::vector<uint8_t> Output;
};

// Runs the decoder with exactly sized heap buffers, so that the sanitizer
// catches any access outside them.
Decoded DecodeAll(const std::vector<uint8_t>& framed, uint32_t decodedSize) {
  std::unique_ptr<uint8_t[]> source(new uint8_t[framed.size()]);
  std::memcpy(source.get(), framed.data(), framed.size());
  std::unique_ptr<uint8_t[]> dest(new uint8_t[decodedSize ? decodedSize : 1]);
  std::memset(dest.get(), 0xEE, decodedSize ? decodedSize : 1);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDecompressScratchSize]);
  EFI_STATUS s = Decompress(&DecompressInstance, source.get(), uint32_t(framed.size()), dest.get(), decodedSize,
                            scratch.get(), kDecompressScratchSize);
  return {s, std::vector<uint8_t>(dest.get(), dest.get() + decodedSize)};
}

TEST(DecompressArguments, GetInfoChecks) {
  uint8_t header[16] = {0, 0, 0, 0, 0x34, 0x12, 0, 0};
  UINT32 dest = 0, scratch = 0;
  ASSERT_EQ(GetInfo(&DecompressInstance, header, 8, &dest, &scratch), EFI_SUCCESS);
  EXPECT_EQ(dest, 0x1234u);
  EXPECT_EQ(scratch, 13376u);

  EXPECT_EQ(GetInfo(&DecompressInstance, nullptr, 8, &dest, &scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetInfo(&DecompressInstance, header, 8, nullptr, &scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetInfo(&DecompressInstance, header, 8, &dest, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetInfo(&DecompressInstance, header, 7, &dest, &scratch), EFI_INVALID_PARAMETER);

  // The source must hold CompressedSize bytes behind the header.
  header[0] = 8;
  EXPECT_EQ(GetInfo(&DecompressInstance, header, 15, &dest, &scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetInfo(&DecompressInstance, header, 16, &dest, &scratch), EFI_SUCCESS);
}

TEST(DecompressArguments, CompressedSizeThatWouldOverflowFailsWhateverTheSourceSize) {
  uint8_t header[8] = {0xF8, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  UINT32 dest = 0, scratch = 0;
  for (uint32_t sourceSize : {8u, 0x10000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(GetInfo(&DecompressInstance, header, sourceSize, &dest, &scratch), EFI_INVALID_PARAMETER)
        << sourceSize;
  }
  uint8_t out[1], work[kDecompressScratchSize];
  EXPECT_EQ(Decompress(&DecompressInstance, header, 0xFFFFFFFFu, out, 1, work, sizeof work), EFI_INVALID_PARAMETER);
}

TEST(DecompressArguments, BuffersTooSmallOrMissing) {
  std::vector<uint8_t> src = TwoSymbolBlock(2, 0).Put(0, 1).Put(0, 1).Framed(2);
  std::vector<uint8_t> out(2), work(kDecompressScratchSize);
  auto call = [&](VOID* s, VOID* d, UINT32 dsize, VOID* w, UINT32 wsize) {
    return Decompress(&DecompressInstance, s, uint32_t(src.size()), d, dsize, w, wsize);
  };
  EXPECT_EQ(call(src.data(), out.data(), 2, work.data(), 13375), EFI_INVALID_PARAMETER);
  EXPECT_EQ(call(src.data(), out.data(), 1, work.data(), 13376), EFI_INVALID_PARAMETER);
  EXPECT_EQ(call(nullptr, out.data(), 2, work.data(), 13376), EFI_INVALID_PARAMETER);
  EXPECT_EQ(call(src.data(), nullptr, 2, work.data(), 13376), EFI_INVALID_PARAMETER);
  EXPECT_EQ(call(src.data(), out.data(), 2, nullptr, 13376), EFI_INVALID_PARAMETER);
  EXPECT_EQ(call(src.data(), out.data(), 2, work.data(), 13376), EFI_SUCCESS);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AA");
}

TEST(DecompressArguments, DecodedSizeZeroTouchesNothing) {
  // Whatever follows the header is not looked at.
  uint8_t src[12] = {4, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t out[4] = {1, 2, 3, 4};
  std::vector<uint8_t> work(kDecompressScratchSize, 0x5A);
  EXPECT_EQ(Decompress(&DecompressInstance, src, sizeof src, out, 4, work.data(), kDecompressScratchSize),
            EFI_SUCCESS);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(work[0], 0x5A);
}

TEST(DecompressArguments, UnalignedScratchOfExactSize) {
  std::vector<uint8_t> src = TwoSymbolBlock(3, 0).Put(0, 1).Put(1, 1).Framed(4);
  std::unique_ptr<uint8_t[]> block(new uint8_t[kDecompressScratchSize + 1]);
  uint8_t out[4];
  EXPECT_EQ(Decompress(&DecompressInstance, src.data(), uint32_t(src.size()), out, 4, block.get() + 1,
                       kDecompressScratchSize),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(out, out + 4), "AAAA");
}

TEST(DecompressStream, ConstantTSymbolFillsTheTable) {
  // T count 0: every T symbol is 10 (length 8), read with no bits. 256
  // literals of length 8 then code each byte as itself.
  Bits b;
  b.Put(5, 16);
  b.Put(0, 5).Put(10, 5);
  b.Put(256, 9);
  b.Put(0, 4).Put(0, 4);
  const char text[] = "firmw";
  for (int i = 0; i < 5; ++i) b.Put(uint8_t(text[i]), 8);
  Decoded d = DecodeAll(b.Framed(5), 5);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(d.Output.begin(), d.Output.end()), "firmw");
}

TEST(DecompressStream, EmptyStreamDecodesAsZeroBits) {
  // All-zero bits mean constant sets of symbol 0: literal zero bytes.
  Decoded d = DecodeAll(Bits().Framed(6, 0), 6);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(d.Output, std::vector<uint8_t>(6, 0));
}

TEST(DecompressStream, TruncatedStreamContinuesWithZeroBits) {
  // A match as the first symbol is invalid. With the byte that holds it cut
  // off, the zero bits that stand in for it decode as 'A' literals (code 0).
  std::vector<uint8_t> full = TwoSymbolBlock(8, 0).Put(1, 1).Framed(8);
  ASSERT_EQ(DecodeAll(full, 8).Status, EFI_INVALID_PARAMETER);

  std::vector<uint8_t> cut(full.begin(), full.end() - 1);
  uint32_t streamBytes = uint32_t(cut.size() - 8);
  std::memcpy(cut.data(), &streamBytes, 4);
  Decoded t = DecodeAll(cut, 8);
  ASSERT_EQ(t.Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(t.Output.begin(), t.Output.end()), "AAAAAAAA");
}

struct MatchCase {
  const char* Name;
  uint32_t Literals;        // 'A's before the match
  uint32_t PositionSymbol;  // constant position symbol (distance = symbol for 0 and 1)
  uint32_t DecodedSize;
  EFI_STATUS Expected;
  const char* Output;       // expected output on success
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.Name; }

class DecompressMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(DecompressMatch, ChecksAndCopies) {
  const MatchCase& c = GetParam();
  Bits b = TwoSymbolBlock(c.Literals + 1, c.PositionSymbol);
  for (uint32_t i = 0; i < c.Literals; ++i) b.Put(0, 1);
  b.Put(1, 1);  // the match; the position symbol needs no bits
  Decoded d = DecodeAll(b.Framed(c.DecodedSize), c.DecodedSize);
  EXPECT_EQ(d.Status, c.Expected);
  if (c.Expected == EFI_SUCCESS) {
    EXPECT_EQ(std::string(d.Output.begin(), d.Output.end()), c.Output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressMatch,
    testing::Values(
        MatchCase{"FirstSymbolIsAMatch", 0, 0, 3, EFI_INVALID_PARAMETER, ""},
        // Position symbol 2 is distance 2 plus one extra bit (0 here).
        MatchCase{"ReachesOneBeforeTheStart", 2, 2, 5, EFI_INVALID_PARAMETER, ""},
        MatchCase{"ReachesTheFirstByte", 3, 2, 6, EFI_SUCCESS, "AAAAAA"},
        MatchCase{"OverlappingCopyRepeatsOutput", 1, 0, 4, EFI_SUCCESS, "AAAA"},
        MatchCase{"DistanceOneFromTwoLiterals", 2, 1, 5, EFI_SUCCESS, "AAAAA"},
        MatchCase{"EndsInTheMiddleOfTheMatch", 1, 0, 3, EFI_SUCCESS, "AAA"},
        MatchCase{"RunsTwoPastTheEnd", 1, 0, 2, EFI_INVALID_PARAMETER, ""}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.Name); });

TEST(DecompressMatch, ReachingBeforeTheStartFailsForADestinationNear4GiB) {
  // With DecodedSize 0xFFFFFFFF the wrapped source position of a match that
  // reaches before the first byte stays below DecodedSize. The destination
  // is a lazily backed mapping whose byte at index DecodedSize is an
  // inaccessible page: distance 3 would read it, distance 4 would copy bytes
  // never written.
  const uint64_t span = (uint64_t(1) << 32) + 4096;
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(map);
  ASSERT_EQ(mprotect(base + (uint64_t(1) << 32), 4096, PROT_NONE), 0);
  uint8_t* out = base + 1;
  const uint32_t size = 0xFFFFFFFFu;
  std::vector<uint8_t> work(kDecompressScratchSize);
  struct Far {
    uint32_t Symbol, ExtraBits, Extra, Distance;
  };
  for (const Far& f : {Far{2, 1, 1, 3}, Far{3, 2, 0, 4}}) {
    SCOPED_TRACE(f.Distance);
    // 'A', the match, then a block with an incomplete T set, so that a
    // decoder that let the match through still stops at once.
    Bits b = TwoSymbolBlock(2, f.Symbol);
    b.Put(0, 1).Put(1, 1).Put(f.Extra, f.ExtraBits);
    b.Put(1, 16).Put(2, 5).Put(1, 3).Put(2, 3);
    std::vector<uint8_t> src = b.Framed(size);
    std::memset(out, 0xEE, 4);
    EXPECT_EQ(Decompress(&DecompressInstance, src.data(), uint32_t(src.size()), out, size, work.data(),
                         kDecompressScratchSize),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 0xEE) << "the match was copied";
  }
  munmap(map, span);
}

struct TableCase {
  const char* Name;
  void (*Write)(Bits&);
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.Name; }

class DecompressBadTable : public testing::TestWithParam<TableCase> {};

TEST_P(DecompressBadTable, Fails) {
  Bits b;
  b.Put(1, 16);
  GetParam().Write(b);
  Decoded d = DecodeAll(b.Framed(4), 4);
  EXPECT_EQ(d.Status, EFI_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressBadTable,
    testing::Values(
        // Lengths 1 and 2 leave a quarter of the code space empty.
        TableCase{"IncompleteTSet", [](Bits& b) { b.Put(2, 5).Put(1, 3).Put(2, 3); }},
        // Four codes of one bit cover twice the code space; the 16-bit sum
        // wraps to zero, so only the table bounds catch it.
        TableCase{"OverfullTSet",
                  [](Bits& b) { b.Put(4, 5).Put(1, 3).Put(1, 3).Put(1, 3).Put(0, 2).Put(1, 3); }},
        // A length of 17: 7 followed by ten 1 bits.
        TableCase{"TLengthAbove16",
                  [](Bits& b) { b.Put(2, 5).Put(7, 3).Put(0x3FF, 10).Put(0, 1).Put(1, 3); }},
        // A good constant T set and character set, then an incomplete
        // position set.
        TableCase{"IncompletePositionSet",
                  [](Bits& b) { b.Put(0, 5).Put(0, 5).Put(0, 9).Put(65, 9).Put(2, 4).Put(1, 3).Put(2, 3); }}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.Name); });

TEST(DecompressStream, FailedCharacterTableDoesNotStopDecoding) {
  // A character set whose only length is 1 is incomplete. Decoding goes on
  // with the partial table; all lookups stay inside it.
  Bits b;
  b.Put(3, 16);
  b.Put(0, 5).Put(3, 5);    // constant T symbol 3: length 1
  b.Put(2, 9);              // two character lengths, both 1 -> complete
  b.Put(0, 4).Put(0, 4);
  b.Put(0, 1).Put(1, 1).Put(0, 1);
  Decoded ok = DecodeAll(b.Framed(3), 3);
  ASSERT_EQ(ok.Status, EFI_SUCCESS);
  EXPECT_EQ(ok.Output, (std::vector<uint8_t>{0, 1, 0}));

  Bits bad;
  bad.Put(3, 16);
  bad.Put(0, 5).Put(3, 5);
  bad.Put(1, 9);            // one length of 1: the build fails
  bad.Put(0, 4).Put(0, 4);
  Decoded d = DecodeAll(bad.Framed(3), 3);
  EXPECT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(d.Output, (std::vector<uint8_t>{0, 0, 0}));
}

}  // namespace
