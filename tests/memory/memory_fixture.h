// A small emulated machine for the memory services: one range of free
// memory in the host arena, added to the map the way the first range is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "memory/memory_debug.h"
#include "memory/memory_internal.h"

namespace memtest {

inline constexpr uint64_t kAttr = EFI_MEMORY_UC | EFI_MEMORY_WB;

// One record of the map, as compared in tests.
struct Range {
  uint32_t type;
  uint64_t start;
  uint64_t end;
  uint64_t attribute;
  bool operator==(const Range&) const = default;
};
std::vector<Range> Snapshot();
void PrintTo(const Range& r, std::ostream* os);

// Adds [start, start + pages * 4096) of `type` under MapLock and flushes.
void AddRange(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = kAttr);

class MemoryTest : public ::testing::Test {
 protected:
  // Region of `pages` free pages at 1 MiB into the arena.
  void SetUpRegion(uint64_t pages);
  void SetUp() override { SetUpRegion(1024); }

 public:
  // Fails the test with the checker's reason when an invariant is broken.
  static void ExpectSound();

 protected:

  uint64_t base_ = 0;
  uint64_t pages_ = 0;
  // The first flush takes the region's top page for spare records: free
  // memory ends below it.
  uint64_t free_top_ = 0;
  uint64_t free0_ = 0;  // free bytes after set-up
  uint64_t Top() const { return base_ + pages_ * 4096; }
  uint64_t FreeTop() const { return free_top_; }
};

}  // namespace memtest

#define EXPECT_MAP_SOUND() ASSERT_NO_FATAL_FAILURE(::memtest::MemoryTest::ExpectSound())
