// Randomized allocations and frees (fixed seeds, bounded) checked against a
// reference model of the pages and of the live pool blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "memory_fixture.h"

namespace memtest {
namespace {

// Drives the page and pool allocators with seeded random calls and checks the answers against
// bookkeeping done here. In the page test a per-page type array predicts the status and address of
// a call and is updated once the call has answered as predicted. The pool test lists its live
// blocks, fills each with a known byte and reads it back before a random free. Both tests end by
// freeing what is still live and accounting for the whole region as free bytes plus record pages.
constexpr uint32_t kFree = EfiConventionalMemory;
// Pages the allocator took for its own records, outside the model's requests.
constexpr uint32_t kSystem = 0xFFFF0000;

// EfiBootServicesData is left out: in the map that type then marks the allocator's own record
// pages, which is what Sync and the final tally look for.
const EFI_MEMORY_TYPE kTypes[] = {EfiLoaderCode, EfiLoaderData, EfiBootServicesCode, EfiRuntimeServicesData,
                                  EfiACPIMemoryNVS, 0x70000003, 0x80000000};

class PageModel {
 public:
  PageModel(uint64_t base, uint64_t pages) : base_(base), pages_(pages, kFree) {}

  // Takes in the pages the allocator used for spare records.
  void Sync() {
    for (const Range& r : Snapshot()) {
      if (r.type != EfiBootServicesData) continue;
      for (uint64_t a = r.start; a < r.end; a += 4096) {
        uint32_t& p = pages_[(a - base_) / 4096];
        // Only pages the model holds as free change, so no request's page is relabelled. r.end is
        // the last byte of the range, so for 0x1000 to 0x1FFF the loop visits one page.
        if (p == kFree) p = kSystem;
      }
    }
  }
  // The highest run of `n` free pages ending at or below `max`, or 0.
  uint64_t HighestFit(uint64_t n, uint64_t max) const {
    if (n == 0 || n > pages_.size()) return 0;
    // Tests before it decrements, so the unsigned index can count down to 0 inclusive. With 10
    // pages and n = 3 the body sees first = 7 down to 0, and the first hit is the highest.
    for (uint64_t first = pages_.size() - n + 1; first-- > 0;) {
      const uint64_t start = base_ + first * 4096;
      if (start + n * 4096 - 1 > max) continue;
      if (std::all_of(pages_.begin() + first, pages_.begin() + first + n, [](uint32_t t) { return t == kFree; })) {
        return start;
      }
    }
    return 0;
  }
  bool AllFree(uint64_t start, uint64_t n) const {
    // A run that leaves the region counts as not free, which covers the page behind the last one.
    // The lower bound comes first because start - base_ would wrap below it.
    if (start < base_ || (start - base_) / 4096 + n > pages_.size()) return false;
    const uint64_t first = (start - base_) / 4096;
    return std::all_of(pages_.begin() + first, pages_.begin() + first + n, [](uint32_t t) { return t == kFree; });
  }
  void Set(uint64_t start, uint64_t n, uint32_t type) {
    for (uint64_t i = 0; i < n; ++i) pages_[(start - base_) / 4096 + i] = type;
  }
  // Every page of the model against the map.
  void ExpectMatchesMap() const {
    for (const Range& r : Snapshot()) {
      for (uint64_t a = r.start; a < r.end; a += 4096) {
        const uint32_t expected = pages_[(a - base_) / 4096];
        if (expected == kSystem) {
          // Sync never turns kSystem back into kFree, so a page marked earlier may be free in the
          // map by now; both readings pass.
          ASSERT_TRUE(r.type == EfiBootServicesData || r.type == kFree) << std::hex << a;
        } else {
          ASSERT_EQ(r.type, expected) << "page " << std::hex << a;
        }
      }
    }
  }

 private:
  uint64_t base_;
  std::vector<uint32_t> pages_;
};

struct Allocation {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
};

class RandomPages : public MemoryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomPages, MatchTheReferenceModel) {
  std::mt19937 rng(GetParam());
  PageModel model(base_, pages_);
  std::vector<Allocation> live;
  for (int step = 0; step < 3000; ++step) {
    // Has to precede the prediction: pages taken for records by the previous step would otherwise
    // still look free to HighestFit.
    model.Sync();
    const uint32_t type = kTypes[rng() % std::size(kTypes)];
    const uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 40 : 4);
    // Of ten values, 0 and 1 free, 2 and 3 try an overlong free, 4 to 6 allocate anywhere, 7 and 8
    // below a limit, 9 at a fixed address. With nothing live, 0 to 3 fall through to allocating
    // anywhere.
    const int op = static_cast<int>(rng() % 10);
    if (op < 2 && !live.empty()) {
      // Free a random allocation, sometimes only its head or tail part.
      const size_t i = rng() % live.size();
      Allocation a = live[i];
      uint64_t start = a.start, count = a.pages;
      if (a.pages > 1 && rng() % 3 == 0) {
        // Between 1 and pages - 1, so something is freed and something stays live. Freeing 2 of 5
        // pages from the tail starts at a.start + 3 * 4096 and leaves 3 pages at a.start.
        count = 1 + rng() % (a.pages - 1);
        if (rng() % 2) start = a.start + (a.pages - count) * 4096;
      }
      ASSERT_EQ(FreePages(start, count), EFI_SUCCESS) << "step " << step;
      model.Set(start, count, kFree);
      // Tested first, because a full free also has start == a.start and would leave an entry of
      // zero pages.
      if (count == a.pages) {
        live.erase(live.begin() + static_cast<long>(i));
      } else if (start == a.start) {
        live[i] = {a.start + count * 4096, a.pages - count, a.type};
      } else {
        live[i] = {a.start, a.pages - count, a.type};
      }
    } else if (op < 4 && !live.empty()) {
      // Free live pages plus one more past them: refused as a whole, or the
      // page past them is allocated too (then nothing to compare).
      const Allocation& a = live[rng() % live.size()];
      if (model.AllFree(a.start + a.pages * 4096, 1)) {
        ASSERT_EQ(FreePages(a.start, a.pages + 1), EFI_NOT_FOUND) << "step " << step;
      }
    } else if (op < 7) {
      EFI_PHYSICAL_ADDRESS at = 0;
      const EFI_STATUS s = AllocatePages(AllocateAnyPages, type, n, &at);
      const uint64_t expected = model.HighestFit(n, ~uint64_t{0});
      if (expected == 0) {
        ASSERT_EQ(s, EFI_OUT_OF_RESOURCES) << "step " << step;
      } else {
        ASSERT_EQ(s, EFI_SUCCESS) << "step " << step;
        ASSERT_EQ(at, expected) << "step " << step;
        model.Set(at, n, type);
        live.push_back({at, n, type});
      }
    } else if (op < 9) {
      const uint64_t max = base_ + rng() % (pages_ * 4096);
      EFI_PHYSICAL_ADDRESS at = max;
      const EFI_STATUS s = AllocatePages(AllocateMaxAddress, type, n, &at);
      // Turns max into the last byte of the last page that fits wholly: 0x12FFF stays, while
      // 0x12345 becomes 0x11345 | 0xFFF = 0x11FFF. A max short of the end of the region's first
      // page leaves no room, and the expected status is out of resources.
      const uint64_t limit = (max & 0xFFF) == 0xFFF ? max : ((max - 0x1000) | 0xFFF);
      const uint64_t expected = model.HighestFit(n, limit);
      if (expected == 0) {
        ASSERT_EQ(s, EFI_OUT_OF_RESOURCES) << "step " << step;
      } else {
        ASSERT_EQ(s, EFI_SUCCESS) << "step " << step;
        ASSERT_EQ(at, expected) << "step " << step;
        model.Set(at, n, type);
        live.push_back({at, n, type});
      }
    } else {
      EFI_PHYSICAL_ADDRESS at = base_ + (rng() % pages_) * 4096;
      const bool free = model.AllFree(at, n);
      const EFI_STATUS s = AllocatePages(AllocateAddress, type, n, &at);
      ASSERT_EQ(s, free ? EFI_SUCCESS : EFI_NOT_FOUND) << "step " << step;
      if (free) {
        model.Set(at, n, type);
        live.push_back({at, n, type});
      }
    }
    EXPECT_MAP_SOUND();
    if (step % 100 == 0) {
      ASSERT_NO_FATAL_FAILURE(model.ExpectMatchesMap()) << "step " << step;
    }
  }
  model.Sync();
  ASSERT_NO_FATAL_FAILURE(model.ExpectMatchesMap());
  for (const Allocation& a : live) ASSERT_EQ(FreePages(a.start, a.pages), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
  // Only pages of spare records remain allocated.
  uint64_t system_bytes = 0;
  for (const Range& r : Snapshot()) {
    if (r.type != kFree) {
      ASSERT_EQ(r.type, EfiBootServicesData);
      system_bytes += r.end - r.start + 1;
    }
  }
  EXPECT_EQ(FreeMemoryBytes() + system_bytes, pages_ * 4096);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPages, ::testing::Values(1u, 2u, 3u, 20240601u),
                         ::testing::PrintToStringParamName());

// --- Pool ---------------------------------------------------------------------------

struct Block {
  uint8_t* data;
  uint64_t size;
  uint32_t type;
  uint8_t fill;
};

class RandomPool : public MemoryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomPool, BlocksStayDisjointIntactAndAccounted) {
  std::mt19937 rng(GetParam());
  const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiLoaderData, EfiRuntimeServicesCode, 0x80000002};
  std::vector<Block> live;
  for (int step = 0; step < 4000; ++step) {
    if (rng() % 5 < 3 || live.empty()) {
      const uint32_t pick = rng() % 100;
      // Seventy percent are below 300 bytes, 25 percent below 2700, the rest below 20000. Size 0
      // can come up and has to succeed like the others.
      const uint64_t size = pick < 70 ? rng() % 300 : pick < 95 ? rng() % 2700 : rng() % 20000;
      const uint32_t type = types[rng() % std::size(types)];
      void* p = nullptr;
      const EFI_STATUS s = AllocatePool(type, size, &p);
      if (s == EFI_OUT_OF_RESOURCES) continue;  // the region is full; frees follow
      ASSERT_EQ(s, EFI_SUCCESS) << "step " << step;
      ASSERT_EQ(PointerToAddress(p) % 8, 0u);
      const uint8_t fill = static_cast<uint8_t>(rng());
      std::memset(p, fill, size);
      live.push_back({static_cast<uint8_t*>(p), size, type, fill});
    } else {
      const size_t i = rng() % live.size();
      const Block b = live[i];
      for (uint64_t k = 0; k < b.size; ++k) ASSERT_EQ(b.data[k], b.fill) << "block overwritten, step " << step;
      ASSERT_EQ(FreePool(b.data), EFI_SUCCESS) << "step " << step;
      // No pool call lies between the two frees, so the address cannot belong to a new block yet.
      ASSERT_EQ(FreePool(b.data), EFI_INVALID_PARAMETER) << "double free accepted, step " << step;
      live.erase(live.begin() + static_cast<long>(i));
    }
    if (step % 50 == 0) {
      EXPECT_MAP_SOUND();
      // Live blocks are disjoint and the per-type byte counts add up.
      std::vector<std::pair<uint64_t, uint64_t>> spans;
      std::map<uint32_t, uint64_t> used;
      for (const Block& b : live) {
        // The 40 bytes are 24 in front of the data and 16 behind its padded end. A size of 100
        // gives 104 + 40 = 144, from data - 24 to data + 120.
        const uint64_t block = AlignUp(b.size, 8) + 40;
        spans.push_back({PointerToAddress(b.data) - 24, PointerToAddress(b.data) - 24 + block});
        used[b.type] += block;
      }
      std::sort(spans.begin(), spans.end());
      // Sorted by start, so comparing neighbours is enough; equal values mean blocks that touch,
      // which is allowed.
      for (size_t k = 1; k < spans.size(); ++k) ASSERT_LE(spans[k - 1].second, spans[k].first) << "blocks overlap";
      for (EFI_MEMORY_TYPE t : {EfiLoaderData, EfiRuntimeServicesCode}) ASSERT_EQ(BuiltInPoolRecords[t].Used, used[t]);
    }
  }
  for (const Block& b : live) ASSERT_EQ(FreePool(b.data), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
  EXPECT_TRUE(IsListEmpty(&CreatedPoolRecords));
  for (const PoolTypeRecord& r : BuiltInPoolRecords) EXPECT_EQ(r.Used, 0u);
  // Every pool page went back; only spare-record pages stay allocated.
  uint64_t spare_bytes = 0;
  for (const Range& r : Snapshot()) {
    if (r.type == kFree) continue;
    EXPECT_EQ(r.type, EfiBootServicesData);
    spare_bytes += r.end - r.start + 1;
  }
  EXPECT_EQ(FreeMemoryBytes() + spare_bytes, pages_ * 4096);
  EXPECT_LE(spare_bytes, 16u * 4096) << "spare records grow with the map, not with the operations";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPool, ::testing::Values(7u, 8u, 99u), ::testing::PrintToStringParamName());

}  // namespace
}  // namespace memtest
