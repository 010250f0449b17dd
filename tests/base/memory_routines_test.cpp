/*
 * Compares the project's copy, compare and fill routines with the standard library or with known
 * bytes. Copies run on a sequence of distinct bytes, so a misplaced one shows; fills are checked
 * with guard bytes beside the target range.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <numeric>

#include "base/memory_routines.h"

namespace {

std::array<UINT8, 64> Sequence() {
  std::array<UINT8, 64> a{};
  std::iota(a.begin(), a.end(), UINT8{1});
  return a;
}

// Byte offsets and a length within the 64-byte sequence. Both dst + len and src + len must stay at
// or below 64; the cases with 31 and 33 reach exactly that.
struct OverlapCase {
  size_t dst, src, len;
};

class CopyMemOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Every overlap, both directions, lengths around the word size.
TEST_P(CopyMemOverlap, MatchesMemmove) {
  const OverlapCase c = GetParam();
  auto ours = Sequence();
  auto reference = Sequence();
  void* r = CopyMem(ours.data() + c.dst, ours.data() + c.src, c.len);
  std::memmove(reference.data() + c.dst, reference.data() + c.src, c.len);
  EXPECT_EQ(r, ours.data() + c.dst);
  // Comparing whole arrays also catches bytes written outside the destination range.
  EXPECT_EQ(ours, reference);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyMemOverlap,
                         ::testing::Values(OverlapCase{1, 0, 40}, OverlapCase{0, 1, 40}, OverlapCase{8, 0, 33},
                                           OverlapCase{0, 8, 33}, OverlapCase{3, 2, 7}, OverlapCase{2, 3, 7},
                                           OverlapCase{0, 0, 20}, OverlapCase{20, 0, 20}, OverlapCase{5, 30, 0},
                                           OverlapCase{0, 31, 33}, OverlapCase{31, 0, 33}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) {
                           // Test names must be unique and free of punctuation, so the first case
                           // becomes To1From0Length40.
                           return "To" + std::to_string(info.param.dst) + "From" + std::to_string(info.param.src) +
                                  "Length" + std::to_string(info.param.len);
                         });

TEST(CompareBytes, DifferenceOfUnsignedBytes) {
  const UINT8 a[] = {1, 2, 0x80, 4};
  const UINT8 b[] = {1, 2, 0x7F, 9};
  EXPECT_EQ(CompareBytes(a, b, 4), 1);   // 0x80 - 0x7F, not a negative signed char
  EXPECT_EQ(CompareBytes(b, a, 4), -1);
  const UINT8 c[] = {0xFF};
  const UINT8 d[] = {0x00};
  EXPECT_EQ(CompareBytes(c, d, 1), 255);
  EXPECT_EQ(CompareBytes(d, c, 1), -255);
  EXPECT_EQ(CompareBytes(a, a, 4), 0);
  // The first difference is at index 2, just beyond this length.
  EXPECT_EQ(CompareBytes(a, b, 2), 0);
  EXPECT_EQ(CompareBytes(a, b, 0), 0);
}

TEST(SetMem, WidthsFillWholeValues) {
  alignas(8) UINT8 buf[26];
  std::memset(buf, 0xEE, sizeof(buf));
  // The address is odd on purpose. The length counts bytes, not values: 24 bytes make 12 values in
  // buf[1] to buf[24], leaving both end bytes as guards.
  SetMem16(buf + 1, 24, 0xA1B2);
  for (int i = 0; i < 12; ++i) {
    UINT16 v;
    std::memcpy(&v, buf + 1 + 2 * i, 2);
    EXPECT_EQ(v, 0xA1B2) << i;
  }
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[25], 0xEE);

  std::memset(buf, 0xEE, sizeof(buf));
  SetMem32(buf, 20, 0x11223344);
  for (int i = 0; i < 5; ++i) {
    UINT32 v;
    std::memcpy(&v, buf + 4 * i, 4);
    EXPECT_EQ(v, 0x11223344u) << i;
  }
  EXPECT_EQ(buf[20], 0xEE);

  std::memset(buf, 0xEE, sizeof(buf));
  // This fill covers buf[2] to buf[25], the end of the buffer, so only the byte before it can
  // serve as a guard.
  SetMem64(buf + 2, 24, 0x0102030405060708ull);
  for (int i = 0; i < 3; ++i) {
    UINT64 v;
    std::memcpy(&v, buf + 2 + 8 * i, 8);
    EXPECT_EQ(v, 0x0102030405060708ull) << i;
  }
  EXPECT_EQ(buf[1], 0xEE);

  SetMem(buf, 13, 0x5A);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(buf[i], 0x5A);
  // Clearing 11 of the 13 bytes leaves the old 0x5A at index 11 to show where the fill stopped.
  FillZero(buf, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(buf[11], 0x5A);
}

TEST(BootServiceCopies, NothingForZeroLengthOrSameBuffer) {
  auto a = Sequence();
  const auto before = a;
  // A zero length never dereferences either pointer.
  BootCopyMem(nullptr, nullptr, 0);
  // The size comes before the value, the reverse of memset.
  BootSetMem(nullptr, 0, 0xFF);
  BootCopyMem(a.data(), a.data(), a.size());
  EXPECT_EQ(a, before);
  // Source and destination overlap by three bytes. A plain ascending byte copy would spread the
  // first 1 and leave a[4] at 1 instead of 4.
  BootCopyMem(a.data() + 1, a.data(), 4);
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(a[4], 4);
  BootSetMem(a.data(), 3, 0x77);
  EXPECT_EQ(a[2], 0x77);
  // This 3 came from the overlapping copy above, and the three-byte fill must stop just before it.
  EXPECT_EQ(a[3], 3);
}

}  // namespace
