/*
 * Edits and queries a sorted array of ranges that together cover the whole address space. A change
 * works on a copy: it splits ranges at both ends of the request, rewrites those in between, merges
 * equal neighbours and copies the result back only if it fits. Lookups rely on the first range
 * starting at 0 and on strictly ascending starts, which splitting and merging both keep.
 */
#include "drivers/cpu/attribute_map.h"

namespace {

// Index of the range holding `address`.
UINTN Find(const AttributeMap& map, UINT64 address) {
  UINTN low = 0, high = map.Count;  // Ranges[0].Start is 0, so the answer is in [0, Count)
  while (high - low > 1) {
    const UINTN middle = low + (high - low) / 2;
    if (map.Ranges[middle].Start <= address) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

// Makes `address` the start of a range; returns its index.
UINTN SplitAt(AttributeMap* map, UINT64 address) {
  const UINTN at = Find(*map, address);
  if (map->Ranges[at].Start == address) return at;
  // Shifts from the top down so that no entry is overwritten before it has been moved.
  for (UINTN i = map->Count; i > at + 1; i--) map->Ranges[i] = map->Ranges[i - 1];
  map->Ranges[at + 1] = map->Ranges[at];
  map->Ranges[at + 1].Start = address;
  map->Count++;
  return at + 1;
}

void MergeNeighbours(AttributeMap* map) {
  UINTN kept = 1;
  for (UINTN i = 1; i < map->Count; i++) {
    const AttributeRange& previous = map->Ranges[kept - 1];
    if (map->Ranges[i].Cache == previous.Cache && map->Ranges[i].Protection == previous.Protection) continue;
    map->Ranges[kept++] = map->Ranges[i];
  }
  map->Count = kept;
}

}  // namespace

EFI_STATUS ApplyAttributes(AttributeMap* map, UINT64 base, UINT64 length, UINT64 cache, UINT64 protection_mask,
                           UINT64 protection) {
  // Comparing length - 1 admits a range that ends exactly at the top: base 0xFFFFFFFFFFFFF000 with
  // length 0x1000 passes, as 0xFFF <= 0xFFF.
  if (length == 0 || length - 1 > ~UINT64(0) - base) return EFI_INVALID_PARAMETER;
  const UINT64 last = base + (length - 1);
  AttributeMap work = *map;
  const UINTN first = SplitAt(&work, base);
  // At the top of memory last + 1 would wrap to 0, so the count serves as the end. This split
  // inserts above `first`, which therefore stays valid.
  const UINTN end = last == ~UINT64(0) ? work.Count : SplitAt(&work, last + 1);
  for (UINTN i = first; i < end; i++) {
    if (cache != 0) work.Ranges[i].Cache = cache;
    work.Ranges[i].Protection = (work.Ranges[i].Protection & ~protection_mask) | (protection & protection_mask);
  }
  MergeNeighbours(&work);
  if (work.Count > kAttributeRangeCapacity) return EFI_OUT_OF_RESOURCES;
  *map = work;
  return EFI_SUCCESS;
}

bool ReadProtection(const AttributeMap& map, UINT64 base, UINT64 length, UINT64* protection) {
  if (length == 0 || length - 1 > ~UINT64(0) - base) return false;
  const UINT64 last = base + (length - 1);
  const UINTN first = Find(map, base);
  for (UINTN i = first + 1; i < map.Count && map.Ranges[i].Start <= last; i++) {
    if (map.Ranges[i].Protection != map.Ranges[first].Protection) return false;
  }
  *protection = map.Ranges[first].Protection;
  return true;
}
