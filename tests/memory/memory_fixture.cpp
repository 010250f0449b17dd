/*
 * Builds a known starting map for the memory tests and reads it back. SetUpRegion maps the arena,
 * resets the pool records and calls AddRange, then uses Snapshot to find where free memory ends
 * after the flush. ExpectSound runs the map and pool checkers.
 */
#include "memory_fixture.h"

#include <ostream>

#include "host/arena.h"

namespace memtest {

std::vector<Range> Snapshot() {
  std::vector<Range> out;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    out.push_back(Range{e->Type, e->Start, e->End, e->Attribute});
  }
  return out;
}

void PrintTo(const Range& r, std::ostream* os) {
  *os << "{type " << std::hex << r.type << ", " << r.start << "-" << r.end << ", attr " << r.attribute << "}";
}

void AddRange(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  AcquirePriorityLock(&MapLock);
  EFI_STATUS status = AddMapRange(type, start, start + pages * 4096 - 1, attribute);
  if (status == EFI_SUCCESS) status = FlushEntryReserve();
  ReleasePriorityLock(&MapLock);
  // The status is checked only after the release: a failed ASSERT_EQ returns at once and would
  // leave MapLock held.
  ASSERT_EQ(status, EFI_SUCCESS);
}

void MemoryTest::SetUpRegion(uint64_t pages) {
  ASSERT_TRUE(host::MapArena());
  ResetPoolRecords();
  base_ = host::ArenaBase() + 0x100000;
  pages_ = pages;
  AddRange(EfiConventionalMemory, base_, pages_);
  free_top_ = base_;
  for (const Range& r : Snapshot()) {
    if (r.type == EfiConventionalMemory) free_top_ = r.end + 1;
  }
  free0_ = FreeMemoryBytes();
}

void MemoryTest::ExpectSound() {
  const char* why = nullptr;
  ASSERT_TRUE(CheckMemoryMapInvariants(&why)) << why;
  ASSERT_TRUE(CheckPoolInvariants(&why)) << why;
}

}  // namespace memtest
