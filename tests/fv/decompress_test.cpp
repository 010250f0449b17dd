// The decoder on hand-built streams: argument checks, the table builds, the
// match checks and the end of output. Streams are written bit by bit here so
// that each case shows exactly the bits the decoder meets.
#include "fv/decompress.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fv/reference_decoder.h"
#include "tools/compress/uefi_compress.h"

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

// The decoder against the plain model on one framed buffer: status, and
// every byte up to where the model stopped, nothing written beyond the
// bytes a match copy may run over.
void ExpectSameAsModel(const std::vector<uint8_t>& framed) {
  uint32_t size;
  std::memcpy(&size, framed.data() + 4, 4);
  Decoded d = DecodeAll(framed, size);
  reference_decoder::Result m = reference_decoder::Decode(framed.data(), 0xEE);
  ASSERT_EQ(d.Status == EFI_SUCCESS, m.Ok);
  const uint32_t exact = m.Ok ? size : m.Position;
  ASSERT_TRUE(std::equal(d.Output.begin(), d.Output.begin() + exact, m.Output.begin()));
  for (uint64_t i = uint64_t(exact) + kDecompressCopyOverrun; i < size; ++i) ASSERT_EQ(d.Output[i], 0xEE) << i;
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

TEST(DecompressStream, FailedCharacterTableKeepsThePreviousSymbolsWithTheNewLengths) {
  // Block 1 codes bytes 0 and 1 with one bit each. Block 2's character set
  // (only byte 0, length 1) is incomplete: its table stays block 1's, and
  // each symbol found there is consumed with its new length, which is 0 for
  // byte 1, so byte 1 repeats without taking bits.
  Bits b;
  b.Put(2, 16).Put(0, 5).Put(3, 5).Put(2, 9).Put(0, 4).Put(0, 4);  // block 1: T 3 (length 1) for 0 and 1
  b.Put(0, 1).Put(1, 1);
  b.Put(4, 16).Put(0, 5).Put(3, 5).Put(1, 9).Put(0, 4).Put(0, 4);  // block 2: length 1 for byte 0 only
  b.Put(0, 1).Put(1, 1).Put(0, 8);
  std::vector<uint8_t> framed = b.Framed(6);
  Decoded d = DecodeAll(framed, 6);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(d.Output, (std::vector<uint8_t>{0, 1, 0, 1, 1, 1}));
  ExpectSameAsModel(framed);
}

TEST(DecompressStream, ConstantTValueBeyondTheSetWalksTheNodesOfAnEarlierBlock) {
  // Block 1's T set has lengths 1 to 9 and 9 for symbols 0 to 9: its two
  // 9-bit codes hang below node 19, with T symbol 8 on the left. Block 2's
  // constant T value 19 then leads to that node for every character length:
  // the bit after the next 8 is 0, so each of 64 lengths is T 8, length 6,
  // with no bits consumed, a complete set of 6-bit codes for bytes 0 to 63.
  Bits b;
  b.Put(1, 16).Put(10, 5);
  b.Put(1, 3).Put(2, 3).Put(3, 3).Put(0, 2).Put(4, 3).Put(5, 3).Put(6, 3);
  b.Put(7, 3).Put(0, 1).Put(7, 3).Put(0b10, 2).Put(7, 3).Put(0b110, 3).Put(7, 3).Put(0b110, 3);
  b.Put(0, 9).Put('A', 9).Put(0, 4).Put(0, 4);  // constant 'A'; block 1 is one 'A'
  b.Put(4, 16).Put(0, 5).Put(19, 5).Put(64, 9).Put(0, 4).Put(0, 4);
  b.Put(0, 6).Put(5, 6).Put(63, 6).Put(1, 6).Put(0, 16);
  std::vector<uint8_t> framed = b.Framed(5);
  Decoded d = DecodeAll(framed, 5);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(d.Output, (std::vector<uint8_t>{'A', 0, 5, 63, 1}));
  ExpectSameAsModel(framed);
}

TEST(DecompressStream, ConstantSetsOfEveryValueDecodeLikeTheModel) {
  // Constant T, character and position symbols, with values that are
  // symbols and values beyond the set, which lead into the child arrays,
  // followed by stream bits that make any misread show.
  std::mt19937 rng(19);
  for (uint32_t t : {0u, 3u, 18u, 19u, 31u}) {
    for (uint32_t c : {0u, 65u, 255u, 256u, 509u, 510u, 511u}) {
      for (uint32_t p : {0u, 1u, 2u, 13u, 14u, 15u}) {
        SCOPED_TRACE(testing::Message() << t << " " << c << " " << p);
        Bits b;
        b.Put(40, 16).Put(0, 5).Put(t, 5).Put(0, 9).Put(c, 9).Put(0, 4).Put(p, 4);
        for (int i = 0; i < 40; ++i) b.Put(rng() & 0xFF, 8);
        ExpectSameAsModel(b.Framed(300));
        // The character count read through the constant T symbol.
        Bits n;
        n.Put(40, 16).Put(0, 5).Put(t, 5).Put(300, 9);
        for (int i = 0; i < 120; ++i) n.Put(rng() & 0xFF, 8);
        ExpectSameAsModel(n.Framed(300));
      }
    }
  }
}

// Canonical codes of a code-length set: in order of length, then symbol.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  uint32_t count[17] = {}, next[17] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  for (uint32_t len = 1; len <= 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

// One block with a code for every character symbol and position symbols 0
// to 14 (complete sets given as their code lengths): a test writes any
// sequence of literals and matches with it and knows the output. By default
// literals and match lengths have 9 bits ('A' and 'B' 8) and position
// symbols 4 (0 has 3).
class FixedCodes {
 public:
  FixedCodes() : charLengths_(510, 9), positionLengths_(15, 4) {
    charLengths_['A'] = charLengths_['B'] = 8;
    positionLengths_[0] = 3;
  }
  FixedCodes(std::vector<uint8_t> charLengths, std::vector<uint8_t> positionLengths)
      : charLengths_(std::move(charLengths)), positionLengths_(std::move(positionLengths)) {}

  FixedCodes& Literal(uint8_t byte) {
    symbols_.push_back({byte, 0});
    expected_.push_back(byte);
    return *this;
  }
  // `back` bytes back (the format's distance is back - 1); a match that
  // runs past `limit` output bytes is cut there, as the decoder cuts it.
  FixedCodes& Match(uint32_t length, uint32_t back, size_t limit = SIZE_MAX) {
    symbols_.push_back({length + 253, back - 1});
    for (uint32_t i = 0; i < length && expected_.size() < limit; ++i)
      expected_.push_back(expected_[expected_.size() - back]);
    return *this;
  }
  const std::vector<uint8_t>& Expected() const { return expected_; }
  // Whether a destination of `size` bytes ends where a symbol ends, or one
  // byte before a match ends: the sizes that decode without a bad match.
  bool EndsCleanly(uint32_t size) const {
    uint64_t at = 0;
    for (const Symbol& sym : symbols_) {
      at += sym.Char < 256 ? 1 : sym.Char - 253;
      if (at == size || (sym.Char >= 256 && at == uint64_t(size) + 1)) return true;
      if (at > size) return false;
    }
    return false;
  }

  std::vector<uint8_t> Framed(uint32_t decodedSize) const {
    Bits b;
    b.Put(uint32_t(symbols_.size()), 16);
    // T set: T0 (one zero length) and T3..T16 (lengths 1..14) of 4 bits,
    // T17 and T18 (lengths 15, 16) of 5 bits; T1 and T2 unused.
    b.Put(19, 5).Put(4, 3).Put(0, 3).Put(0, 3).Put(0, 2);
    for (int t = 3; t <= 18; ++t) b.Put(t < 17 ? 4 : 5, 3);
    b.Put(510, 9);
    for (uint8_t len : charLengths_) {
      if (len == 0) {
        b.Put(0, 4);
      } else {
        const uint32_t t = len + 2u;
        t < 17 ? b.Put(t - 2, 4) : b.Put(0x1E + (t - 17), 5);
      }
    }
    b.Put(15, 4);
    for (uint8_t len : positionLengths_) {
      if (len < 7) {
        b.Put(len, 3);
      } else {
        b.Put(7, 3).Put((1u << (len - 7)) - 1, len - 7).Put(0, 1);
      }
    }
    const std::vector<uint32_t> charCodes = CanonicalCodes(charLengths_);
    const std::vector<uint32_t> positionCodes = CanonicalCodes(positionLengths_);
    for (const Symbol& sym : symbols_) {
      b.Put(charCodes[sym.Char], charLengths_[sym.Char]);
      if (sym.Char < 256) continue;
      const uint32_t d = sym.Distance;
      const uint32_t p = d <= 1 ? d : 32 - __builtin_clz(d);  // 2^(p-1) <= d for p >= 2
      b.Put(positionCodes[p], positionLengths_[p]);
      if (p > 1) b.Put(d - (1u << (p - 1)), p - 1);
    }
    return b.Framed(decodedSize);
  }

 private:
  struct Symbol {
    uint32_t Char, Distance;
  };
  std::vector<uint8_t> charLengths_, positionLengths_;
  std::vector<Symbol> symbols_;
  std::vector<uint8_t> expected_;
};

// Literals, then matches of varied lengths and distances up to the last
// byte of an output of `size` bytes.
FixedCodes LiteralsThenMatches(uint32_t size, uint32_t seed) {
  static const uint32_t kLengths[] = {3, 8, 16, 17, 256, 5, 9, 24, 255, 4};
  static const uint32_t kBacks[] = {1, 8, 2, 9, 7, 16, 3, 100, 4, 24};
  FixedCodes f;
  uint32_t i = 0;
  while (f.Expected().size() < size && f.Expected().size() < 12) f.Literal(uint8_t(i++ * 37 + seed));
  for (uint32_t k = seed; f.Expected().size() < size; ++k) {
    const uint32_t left = size - uint32_t(f.Expected().size());
    if (left < 3) {
      f.Literal(uint8_t(k));
      continue;
    }
    const uint32_t back = std::min<uint32_t>(kBacks[k % 10], uint32_t(f.Expected().size()));
    f.Match(std::min(kLengths[(k / 3) % 10], left), back);
  }
  return f;
}

TEST(DecompressEnds, FixedCodesDecodeTheirOutput) {
  FixedCodes f;
  f.Literal('A').Literal('x').Literal('B').Match(5, 3).Match(3, 1);
  Decoded d = DecodeAll(f.Framed(11), 11);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(d.Output.begin(), d.Output.end()), "AxBAxBAxxxx");
  EXPECT_EQ(d.Output, f.Expected());
}

TEST(DecompressEnds, EverySizeUpToSeveralMatchesEndsExactly) {
  // Outputs of every size across the point where the fast loop hands over
  // to the careful one: ends at a word and between words, matches of every
  // copy kind that reach the last byte, streams whose last symbols sit in
  // the final bytes, all in exactly sized buffers.
  for (uint32_t size = 1; size <= 700; ++size) {
    SCOPED_TRACE(size);
    FixedCodes f = LiteralsThenMatches(size, size);
    Decoded d = DecodeAll(f.Framed(size), size);
    ASSERT_EQ(d.Status, EFI_SUCCESS);
    ASSERT_EQ(d.Output, f.Expected());
  }
}

TEST(DecompressEnds, MatchThatRunsOnePastTheEndStopsAtTheLastByte) {
  // A match may claim one byte more than the output holds; it is cut there.
  for (uint32_t size : {30u, 271u, 272u, 273u, 280u, 527u, 528u, 529u}) {
    SCOPED_TRACE(size);
    FixedCodes f = LiteralsThenMatches(size - 17, size);
    f.Match(18, 8, size);
    ASSERT_EQ(f.Expected().size(), size);
    Decoded d = DecodeAll(f.Framed(size), size);
    ASSERT_EQ(d.Status, EFI_SUCCESS);
    EXPECT_EQ(d.Output, f.Expected());

    FixedCodes two = LiteralsThenMatches(size - 17, size);
    two.Match(19, 8, size);
    EXPECT_EQ(DecodeAll(two.Framed(size), size).Status, EFI_INVALID_PARAMETER);
  }
}

TEST(DecompressEnds, LongMatchesNearTheEndStayInsideTheOutput) {
  // Matches of 248 to 256 bytes that start 248 to 300 bytes before the
  // end, after 30 to 33 literals (so that every step of the fast loop can
  // meet them first), where the fast loop may still copy them by words;
  // then literals up to the end, and more in the stream so that the input
  // does not end first: every write stays in the exactly sized destination.
  for (uint32_t fromEnd = 248; fromEnd <= 300; ++fromEnd) {
    for (uint32_t length = 248; length <= std::min(256u, fromEnd); ++length) {
      SCOPED_TRACE(testing::Message() << fromEnd << " " << length);
      const uint32_t lead = 30 + length % 4;
      const uint32_t size = lead + fromEnd;
      FixedCodes f;
      for (uint32_t i = 0; i < lead; ++i) f.Literal(uint8_t(i * 7));
      f.Match(length, 9 + length % 8);
      while (f.Expected().size() < size) f.Literal(uint8_t(f.Expected().size()));
      for (int i = 0; i < 12; ++i) f.Literal(1);
      Decoded d = DecodeAll(f.Framed(size), size);
      ASSERT_EQ(d.Status, EFI_SUCCESS);
      ASSERT_TRUE(std::equal(d.Output.begin(), d.Output.end(), f.Expected().begin()));
    }
  }
}

TEST(DecompressEnds, RunsOfLongestMatchesUpToTheEnd) {
  // Matches of 256 bytes, one after another up to the end: the fast loop
  // bounds its steps by the output they may write.
  for (uint32_t size = 300; size <= 1600; size += 31) {
    SCOPED_TRACE(size);
    FixedCodes f;
    for (uint32_t i = 0; i < 20; ++i) f.Literal(uint8_t(i));
    for (uint32_t k = 0; f.Expected().size() < size; ++k) {
      const uint32_t left = size - uint32_t(f.Expected().size());
      left < 3 ? (void)f.Literal(0) : (void)f.Match(std::min(256u, left), k % 2 ? 1 : 9);
    }
    // Enough stream behind the end that the input does not bound the steps first.
    for (int i = 0; i < 300; ++i) f.Literal(1);
    Decoded d = DecodeAll(f.Framed(size), size);
    ASSERT_EQ(d.Status, EFI_SUCCESS);
    ASSERT_TRUE(std::equal(d.Output.begin(), d.Output.end(), f.Expected().begin()));
  }
}

TEST(DecompressFast, LongestCodesAfterAMatchGetFreshBits) {
  // Codes of up to 16 bits: a match of a 16-bit character code, a 14-bit
  // position code and 13 extra bits takes 43 bits, and the 16-bit literal
  // after it does not fit in what one refill leaves; shorter codes around
  // them move where the refills fall.
  std::vector<uint8_t> chars(510, 0), positions(15, 0);
  const char kLiterals[] = "abcdefghijklmno";  // lengths 1 to 15
  for (int i = 0; i < 15; ++i) chars[uint8_t(kLiterals[i])] = uint8_t(i + 1);
  chars['p'] = 16;
  chars[256] = 16;  // the match of length 3
  for (int p = 0; p < 14; ++p) positions[13 - p] = uint8_t(p + 1);  // symbol 13: 1 bit ... 0: 14
  positions[14] = 14;
  FixedCodes f(chars, positions);
  std::mt19937 rng(5);
  for (int i = 0; i < 12000; ++i) f.Literal(uint8_t(kLiterals[rng() % 4 == 0 ? rng() % 15 : rng() % 3]));
  for (int i = 0; i < 3000; ++i) {
    f.Match(3, rng() % 2 ? 8192 + rng() % 3000 : 4096 + rng() % 4000);
    for (uint32_t n = rng() % 3; n > 0; --n) f.Literal(rng() % 2 ? 'p' : uint8_t(kLiterals[rng() % 15]));
  }
  const uint32_t size = uint32_t(f.Expected().size());
  Decoded d = DecodeAll(f.Framed(size), size);
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_TRUE(d.Output == f.Expected());
}

TEST(DecompressEnds, DecodedSizeBelowTheStreamStopsWhereTheOutputIsFull) {
  // The stream holds 600 bytes of output. A smaller destination ends after
  // a symbol or one byte before the end of a match; any other size leaves a
  // match that runs on past the end, and the call fails.
  FixedCodes f = LiteralsThenMatches(600, 3);
  std::vector<uint8_t> framed = f.Framed(600);
  int clean = 0;
  for (uint32_t size = 1; size < 600; ++size) {
    SCOPED_TRACE(size);
    std::memcpy(framed.data() + 4, &size, 4);
    Decoded d = DecodeAll(framed, size);
    ASSERT_EQ(d.Status == EFI_SUCCESS, f.EndsCleanly(size));
    if (d.Status == EFI_SUCCESS) {
      ++clean;
      ASSERT_TRUE(std::equal(d.Output.begin(), d.Output.end(), f.Expected().begin()));
    } else {
      ExpectSameAsModel(framed);
    }
  }
  EXPECT_GT(clean, 20);  // both outcomes are met
}

TEST(DecompressEnds, StreamCutShortDecodesLikeTheModel) {
  // Input that ends inside the bit buffer: the last bytes are cut off, the
  // stream length says so, and zero bits stand in for them.
  for (uint32_t size : {40u, 300u, 700u}) {
    std::vector<uint8_t> full = LiteralsThenMatches(size, size).Framed(size);
    for (uint32_t cut = 1; cut <= 24; ++cut) {
      SCOPED_TRACE(testing::Message() << size << " cut " << cut);
      std::vector<uint8_t> framed(full.begin(), full.end() - cut);
      uint32_t stream = uint32_t(framed.size() - 8);
      std::memcpy(framed.data(), &stream, 4);
      ExpectSameAsModel(framed);
    }
  }
}

TEST(DecompressEnds, CorruptedStreamsDecodeLikeTheModel) {
  // Flipped bits in the symbols of compressed machine code and text: the
  // same status and output as the model, whatever the tables become.
  std::mt19937 rng(33);
  std::vector<uint8_t> input(6000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i % 251 < 120 ? "mov rax, [rbx+8]\n"[i % 17] : rng());
  for (uint32_t size : {64u, 280u, 6000u}) {
    std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), size);
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(testing::Message() << size << " round " << round);
      std::vector<uint8_t> framed = packed;
      for (int flips = 1 + round % 3; flips > 0; --flips) {
        const size_t bit = 64 + rng() % ((framed.size() - 8) * 8);
        framed[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
      }
      ExpectSameAsModel(framed);
    }
  }
}

TEST(DecompressEnds, BlocksOfOneToAFewSymbolsRoundTrip) {
  // The fast loop runs to the last symbol of a block: blocks of 1 to 9
  // symbols end inside it at every step, before a literal or a match.
  std::mt19937 rng(11);
  std::vector<uint8_t> input(5000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i % 5 == 0 ? rng() % 8 : "call qword "[i % 11]);
  for (uint32_t symbols = 1; symbols <= 9; ++symbols) {
    SCOPED_TRACE(symbols);
    uefi_compress::Options options;
    options.BlockSymbols = symbols;
    std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), input.size(), options);
    Decoded d = DecodeAll(packed, uint32_t(input.size()));
    ASSERT_EQ(d.Status, EFI_SUCCESS);
    ASSERT_TRUE(d.Output == input);
  }
}

TEST(DecompressEnds, CompressedSizesAroundTheFastLoopRoundTrip) {
  // The compressor's streams of every size near the fast loop's margins.
  std::mt19937 rng(7);
  std::vector<uint8_t> input(1200);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i % 3 == 0 ? rng() % 4 : "firmware "[i % 9]);
  for (size_t size = 1; size <= input.size(); size += size < 320 ? 1 : 61) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> packed = uefi_compress::Compress(input.data(), size);
    Decoded d = DecodeAll(packed, uint32_t(size));
    ASSERT_EQ(d.Status, EFI_SUCCESS);
    ASSERT_TRUE(std::equal(d.Output.begin(), d.Output.end(), input.begin()));
  }
}

}  // namespace
