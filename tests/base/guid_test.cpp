/*
 * Checks GUID parsing and comparison, character tags, status-code classes, and the alignment,
 * page-count, bit-scan and overflow helpers, some of it at compile time.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/util.h"
#include "efi/base.h"

namespace {

TEST(Guid, TextFormMatchesRegistryLayout) {
  constexpr EFI_GUID g = MakeGuid("F8E21975-0899-4F58-A4BE-5525A9C6D77A");
  EXPECT_EQ(g.Data1, 0xF8E21975u);
  EXPECT_EQ(g.Data2, 0x0899);
  EXPECT_EQ(g.Data3, 0x4F58);
  // The last two text groups are stored byte by byte as written, unlike the first three, which
  // become integers.
  const UINT8 tail[8] = {0xA4, 0xBE, 0x55, 0x25, 0xA9, 0xC6, 0xD7, 0x7A};
  EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
}

TEST(Guid, CompareSeesEveryByteAndUnalignedCopies) {
  constexpr EFI_GUID g = MakeGuid("3CD652B4-6D33-4DCE-89DB-83DF9766FCCA");
  alignas(16) UINT8 buffer[17 + 16];
  // Offset 1 in a 16-byte aligned buffer makes the copy certain to be misaligned.
  std::memcpy(buffer + 1, &g, 16);
  const auto* unaligned = reinterpret_cast<const EFI_GUID*>(buffer + 1);
  EXPECT_TRUE(CompareGuid(unaligned, &g));
  for (int i = 0; i < 16; ++i) {
    EFI_GUID h = g;
    // One flipped bit per byte shows that no position is left out of the comparison.
    reinterpret_cast<UINT8*>(&h)[i] ^= 0x01;
    EXPECT_FALSE(CompareGuid(&h, &g)) << "byte " << i;
  }
  EFI_GUID zero{};
  EXPECT_TRUE(IsZeroGuid(&zero));
  EXPECT_FALSE(IsZeroGuid(&g));
}

TEST(Tags, FourCharactersInLowBytes) {
  // The first character lands in the lowest byte: 'm' is 0x6D, and the final 'p' is 0x70 at the
  // top.
  static_assert(Tag32("mmap") == 0x70616D6Du);
  static_assert(Tag64("evnt") == 0x746E7665ull);
  static_assert(Signature64("IBI SYST") == 0x5453595320494249ull);
  EXPECT_EQ(EFI_NOT_AVAILABLE_YET, 0xA000000000000002ull);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

TEST(Util, AlignmentAndBitScans) {
  EXPECT_EQ(AlignUp(0x1001, 0x1000), 0x2000u);
  EXPECT_EQ(AlignDown(0x1FFF, 0x1000), 0x1000u);
  EXPECT_TRUE(IsAligned(0x400000, 0x400000));
  EXPECT_EQ(BytesToPages(1), 1u);
  EXPECT_EQ(BytesToPages(4096), 1u);
  EXPECT_EQ(BytesToPages(4097), 2u);
  EXPECT_EQ(HighBitSet64(0), -1);
  EXPECT_EQ(HighBitSet64(1), 0);
  EXPECT_EQ(HighBitSet64(0x8000000000000001ull), 63);
  // 0x50 is binary 0101 0000, so its lowest set bit is bit 4.
  EXPECT_EQ(LowBitSet64(0x50), 4);
  UINT64 sum;
  EXPECT_FALSE(AddFits(~0ull, 1, &sum));
  EXPECT_TRUE(AddFits(1, 2, &sum));
  EXPECT_EQ(sum, 3u);
}

}  // namespace
