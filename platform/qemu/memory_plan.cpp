/*
 * Turns the machine's memory map into resource records, carves blocks out of a memory window and
 * builds identity page tables. The map queries and the record writer share one saturating end
 * computation, so a range that runs past the address space counts as ending at its top. The page
 * count and the table writer derive the same layout from the same top address, and must be changed
 * together.
 */
#include "platform/qemu/memory_plan.h"

#include "base/util.h"

namespace {

constexpr UINT64 kGiB = 0x40000000;
constexpr UINT64 kPageTableEntries = 512;
constexpr UINT64 kPresentWritable = 0x3;
constexpr UINT64 kLargePage = 0x80;

constexpr UINT32 kCacheCapabilities =
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

UINT64 EndOf(const PvhMemoryRange& r) { return r.Size > ~UINT64(0) - r.Address ? ~UINT64(0) : r.Address + r.Size; }

bool Overlaps(const PvhMemoryRange& a, const PvhMemoryRange& b) {
  return a.Address < EndOf(b) && b.Address < EndOf(a);
}

}  // namespace

UINT64 Carver::Carve(UINT64 bytes, UINT64 align) {
  if (bytes == 0 || bytes > Top - Bottom) return 0;
  // The mask needs a power-of-two alignment. With Top 0x5800, a 0x1000-byte block at 0x1000
  // alignment starts at 0x4000, and the 0x800 bytes above it are given up. Rounding down can also
  // pass Bottom, hence the second test.
  const UINT64 at = (Top - bytes) & ~(align - 1);
  if (at < Bottom) return 0;
  Top = at;
  return at;
}

UINT64 HighestRamEnd(const PvhMemoryRange* map, UINT32 count) {
  UINT64 end = 0;
  for (UINT32 i = 0; i < count; ++i) {
    if (map[i].Type == kE820Ram) end = Max(end, EndOf(map[i]));
  }
  return end;
}

const PvhMemoryRange* RamRangeHolding(const PvhMemoryRange* map, UINT32 count, UINT64 start, UINT64 end) {
  for (UINT32 i = 0; i < count; ++i) {
    if (map[i].Type == kE820Ram && map[i].Address <= start && end <= EndOf(map[i])) return &map[i];
  }
  return nullptr;
}

void DescribeMemory(const PvhMemoryRange* map, UINT32 count, HandOffBuilder* list) {
  for (UINT32 i = 0; i < count; ++i) {
    const PvhMemoryRange& r = map[i];
    if (r.Size == 0) continue;
    bool overlaps = false;
    // Earlier ranges count even if they were themselves left out, so the map's order decides which
    // record survives.
    for (UINT32 j = 0; j < i && !overlaps; ++j) overlaps = map[j].Size != 0 && Overlaps(map[j], r);
    if (overlaps) continue;
    if (r.Type == kE820Ram) {
      const UINT64 start = AlignUp(r.Address, kStagePageSize);
      // RAM shrinks to whole pages and other types grow: if RAM ends and a reserved range begins
      // at 0x9FC00, page 0x9F000 goes to the reserved record.
      const UINT64 end = EndOf(r) & ~(kStagePageSize - 1);
      if (end <= start) continue;
      list->AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                        EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                            EFI_RESOURCE_ATTRIBUTE_TESTED | kCacheCapabilities,
                        start, end - start);
    } else {
      const UINT64 start = r.Address & ~(kStagePageSize - 1);
      // Rounding up an end inside the last page would wrap to 0, so it stops at that page's base.
      const UINT64 end = EndOf(r) > ~UINT64(0) - (kStagePageSize - 1) ? ~UINT64(0) - (kStagePageSize - 1)
                                                                         : AlignUp(EndOf(r), kStagePageSize);
      list->AddResource(EFI_RESOURCE_MEMORY_RESERVED,
                        EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | kCacheCapabilities,
                        start, end - start);
    }
  }
}

UINT64 IdentityMapPages(UINT64 top) {
  // A top of 5 GiB needs 5 directories, 1 pointer page and the PML4, 7 pages in all.
  const UINT64 directories = AlignUp(top, kGiB) / kGiB;
  const UINT64 pointer_pages = AlignUp(directories, kPageTableEntries) / kPageTableEntries;
  return 1 + pointer_pages + directories;
}

UINT64 WriteIdentityMap(UINT64* pages, UINT64 at, UINT64 top) {
  const UINT64 directories = AlignUp(top, kGiB) / kGiB;
  const UINT64 pointer_pages = AlignUp(directories, kPageTableEntries) / kPageTableEntries;
  UINT64* pml4 = pages;
  UINT64* pointers = pages + kPageTableEntries;
  UINT64* directory = pointers + pointer_pages * kPageTableEntries;
  // Entries take physical addresses derived from `at`; the writes themselves go through `pages`.
  const UINT64 pointers_at = at + kStagePageSize;
  const UINT64 directories_at = pointers_at + pointer_pages * kStagePageSize;
  for (UINT64 p = 0; p < pointer_pages; ++p) pml4[p] = (pointers_at + p * kStagePageSize) | kPresentWritable;
  for (UINT64 d = 0; d < directories; ++d) pointers[d] = (directories_at + d * kStagePageSize) | kPresentWritable;
  // The directories are contiguous, so one index spans them all: entry 513 is the second of
  // directory 1 and maps 0x40200000.
  for (UINT64 e = 0; e < directories * kPageTableEntries; ++e) {
    directory[e] = (e * kLargePageSize) | kLargePage | kPresentWritable;
  }
  return at;
}
