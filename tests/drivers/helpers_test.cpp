// The drivers' pure helpers compiled for the host and checked against
// independent models: the calendar arithmetic of the clock against the C
// library's, and the CPU driver's attribute record against a page-by-page
// model.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>

#include "drivers/cpu/attribute_map.h"
#include "drivers/lib/crc32.h"
#include "drivers/lib/time.h"

namespace {

// Checks the drivers' helpers directly, with no driver started and no platform fixture. Time
// conversion and the attribute record are run on random input beside a second implementation, the
// C library's gmtime_r and an array of pages, and must agree at every step. Month lengths,
// checksums and the ends of the address space are checked against fixed values. The random
// generators have fixed seeds, so a failure repeats on the next run.
TEST(DriverTimeTest, SecondsAndDatesAgreeWithTheCLibraryOverTheWholeRange) {
  std::mt19937_64 random(7);
  // From 1900-01-01 to 9999-12-31, plus the ends exactly.
  const int64_t first = -2208988800;
  const int64_t last = 253402300799;
  // Second -1 falls in 1969, where division that rounds toward zero would give the wrong day. 2000
  // is a leap year and 2100 is not, so the two February dates cover both century rules.
  std::vector<int64_t> samples = {first, last, 0, -1, 951782400 /* 2000-02-29 */, 4107456000 /* 2100-02-28 */};
  // The remainder runs from 0 to last - first, so both ends can be drawn.
  for (int i = 0; i < 20000; i++) samples.push_back(first + int64_t(random() % uint64_t(last - first + 1)));
  for (int64_t seconds : samples) {
    EFI_TIME t{};
    ASSERT_TRUE(TimeFromSeconds(seconds, &t)) << seconds;
    const time_t host = time_t(seconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&host, &tm), nullptr);
    // The C library counts years from 1900 and months from 0.
    ASSERT_EQ(t.Year, tm.tm_year + 1900) << seconds;
    ASSERT_EQ(t.Month, tm.tm_mon + 1) << seconds;
    ASSERT_EQ(t.Day, tm.tm_mday) << seconds;
    ASSERT_EQ(t.Hour, tm.tm_hour) << seconds;
    ASSERT_EQ(t.Minute, tm.tm_min) << seconds;
    ASSERT_EQ(t.Second, tm.tm_sec) << seconds;
    ASSERT_TRUE(IsValidTime(t)) << seconds;
    ASSERT_EQ(SecondsFromTime(t), seconds);
  }
  EFI_TIME untouched{};
  // A marker: a refused conversion must leave the caller's structure as it was.
  untouched.Year = 1234;
  EXPECT_FALSE(TimeFromSeconds(first - 1, &untouched));
  EXPECT_FALSE(TimeFromSeconds(last + 1, &untouched));
  EXPECT_FALSE(TimeFromSeconds(INT64_MIN, &untouched));
  EXPECT_FALSE(TimeFromSeconds(INT64_MAX, &untouched));
  EXPECT_EQ(untouched.Year, 1234);
}

TEST(DriverTimeTest, MonthLengthsFollowTheGregorianRules) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2024, 4), 30);
  EXPECT_EQ(DaysInMonth(2024, 12), 31);
  EXPECT_EQ(DaysInMonth(2024, 0), 0);
  EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST(DriverCrc32Test, MatchesTheStandardCheckValueAndContinues) {
  const char text[] = "123456789";
  EXPECT_EQ(Crc32(text, 9), 0xCBF43926u);
  // Continuing takes the finished checksum of "1234" as it stands and adds "56789", with no
  // separate closing step between the parts.
  EXPECT_EQ(Crc32Update(Crc32(text, 4), text + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(text, 0), 0u);
}

// A page-by-page model of the attribute record over a small window.
TEST(DriverAttributeMapTest, RandomChangesAgreeWithAPageModel) {
  constexpr uint64_t kPages = 64;
  constexpr uint64_t kBase = 0x100000;
  std::mt19937 random(3);
  AttributeMap map;
  std::vector<std::pair<uint64_t, uint64_t>> model(kPages, {0, 0});  // cache, protection
  const uint64_t caches[] = {0, EFI_MEMORY_UC, EFI_MEMORY_WB, EFI_MEMORY_WT};
  for (int step = 0; step < 3000; step++) {
    const uint64_t first = random() % kPages;
    // With first at 60 the count is 1 to 4, so a change never runs past page 63.
    const uint64_t count = 1 + random() % (kPages - first);
    const uint64_t cache = caches[random() % 4];
    const uint64_t mask = (random() % 2 ? EFI_MEMORY_RO : 0) | (random() % 2 ? EFI_MEMORY_XP : 0);
    // Drawn independently of the mask, so it often holds bits the mask leaves out. Those must be
    // ignored: mask RO with value RO and XP sets RO alone.
    const uint64_t value = (random() % 2 ? EFI_MEMORY_RO : 0) | (random() % 2 ? EFI_MEMORY_XP : 0);
    ASSERT_EQ(ApplyAttributes(&map, kBase + first * 4096, count * 4096, cache, mask, value), EFI_SUCCESS);
    for (uint64_t p = first; p < first + count; p++) {
      // A cache value of 0 means keep the type already there.
      if (cache != 0) model[p].first = cache;
      model[p].second = (model[p].second & ~mask) | (value & mask);
    }
    // Ranges stay sorted, merged and within capacity.
    for (UINTN i = 1; i < map.Count; i++) {
      ASSERT_LT(map.Ranges[i - 1].Start, map.Ranges[i].Start);
      ASSERT_FALSE(map.Ranges[i - 1].Cache == map.Ranges[i].Cache &&
                   map.Ranges[i - 1].Protection == map.Ranges[i].Protection);
    }
    const uint64_t at = random() % kPages;
    const uint64_t span = 1 + random() % (kPages - at);
    bool uniform = true;
    // Only protection decides whether a span is uniform. A change of cache type inside it must not
    // make the read fail.
    for (uint64_t p = at; p < at + span; p++) uniform &= model[p].second == model[at].second;
    UINT64 protection = ~0ull;
    ASSERT_EQ(ReadProtection(map, kBase + at * 4096, span * 4096, &protection), uniform);
    if (uniform) {
      ASSERT_EQ(protection, model[at].second);
    }
  }
}

TEST(DriverAttributeMapTest, RangesAtTheTopOfMemoryAndPastItAreHandled) {
  AttributeMap map;
  // The start works out as 0xFFFFFFFFFFFFF000, the last page, whose end does not fit in 64 bits.
  ASSERT_EQ(ApplyAttributes(&map, ~0ull - 0xFFF, 0x1000, EFI_MEMORY_UC, kProtectionMask, EFI_MEMORY_RO), EFI_SUCCESS);
  UINT64 protection = 0;
  ASSERT_TRUE(ReadProtection(map, ~0ull - 0xFFF, 0x1000, &protection));
  EXPECT_EQ(protection, EFI_MEMORY_RO);
  EXPECT_EQ(ApplyAttributes(&map, ~0ull - 0xFFF, 0x2000, EFI_MEMORY_UC, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ApplyAttributes(&map, 0, 0, EFI_MEMORY_UC, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(ReadProtection(map, 0, 0, &protection));
  // The whole address space at once.
  ASSERT_EQ(ApplyAttributes(&map, 0, 0, EFI_MEMORY_WB, 0, 0), EFI_INVALID_PARAMETER);
  // The full size of 2^64 bytes would wrap to length 0, which is refused. The largest length stops
  // one byte short, so the last byte keeps the UC and read-only set at the start of this test.
  ASSERT_EQ(ApplyAttributes(&map, 0, ~0ull, EFI_MEMORY_WB, kProtectionMask, 0), EFI_SUCCESS);
  EXPECT_EQ(map.Count, 2u);  // the last byte keeps its own range
}

}  // namespace
