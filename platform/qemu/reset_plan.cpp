/*
 * Turns the firmware's memory table into a sorted map, then checks the kernel's segments against
 * that map and picks a place for the initrd in it. Nothing here touches the memory being
 * described: the functions work on addresses alone, and the only state that passes between them is
 * the map the caller holds. The map must be built first, since the other two trust its RAM ranges
 * to have the reserved holes cut out already.
 */
#include "platform/qemu/reset_plan.h"

#include "base/util.h"

namespace {

constexpr UINT64 kFourGiB = 0x100000000;

// An end past 64 bits is clamped to the highest value, so a huge length cannot wrap into a small
// end.
UINT64 EndOf(UINT64 address, UINT64 size) { return size > ~UINT64(0) - address ? ~UINT64(0) : address + size; }
UINT64 EndOf(const PvhMemoryRange& r) { return EndOf(r.Address, r.Size); }

// Ends are exclusive: ranges that only touch, such as [0, 0x1000) and [0x1000, 0x2000), do not
// overlap.
bool Overlaps(UINT64 a_start, UINT64 a_end, UINT64 b_start, UINT64 b_end) { return a_start < b_end && b_start < a_end; }

// The things the initrd must stay clear of: the reset stage's memory and the
// kernel's segments. Index 0 is [0, reserved_end).
struct Obstacles {
  const PvhKernel& Kernel;
  UINT64 ReservedEnd;

  UINT32 Count() const { return 1 + Kernel.SegmentCount; }
  UINT64 Start(UINT32 i) const { return i == 0 ? 0 : Kernel.Segments[i - 1].Address; }
  UINT64 End(UINT32 i) const {
    return i == 0 ? ReservedEnd : Kernel.Segments[i - 1].Address + Kernel.Segments[i - 1].MemorySize;
  }
  bool Hit(UINT64 start, UINT64 end) const {
    for (UINT32 i = 0; i < Count(); ++i) {
      if (Overlaps(start, end, Start(i), End(i))) return true;
    }
    return false;
  }
};

}  // namespace

UINT32 BuildMemoryMap(const E820Entry* table, UINT32 count, UINT64 flash_base, PvhMemoryRange* map, UINT32 capacity) {
  UINT32 n = 0;
  // False means only that the map is full; an empty range is dropped and counts as success.
  const auto add = [&](UINT64 address, UINT64 end, UINT32 type) {
    if (end <= address) return true;
    if (n == capacity) return false;
    map[n++] = {address, end - address, type, 0};
    return true;
  };
  // First the ranges that are not RAM: they are cut out of the RAM entries.
  if (!add(kLegacyWindowStart, kLegacyWindowEnd, kE820Reserved)) return 0;
  if (flash_base < kFourGiB && !add(flash_base, kFourGiB, kE820Reserved)) return 0;
  for (UINT32 i = 0; i < count; ++i) {
    const E820Entry e = table[i];
    if (e.Type != kE820Ram && !add(e.Address, EndOf(e.Address, e.Length), e.Type)) return 0;
  }
  // The RAM pieces are appended after this index, so the search for holes must stop here or it
  // would find them too.
  const UINT32 holes = n;
  for (UINT32 i = 0; i < count; ++i) {
    const E820Entry e = table[i];
    if (e.Type != kE820Ram) continue;
    const UINT64 end = EndOf(e.Address, e.Length);
    UINT64 cursor = e.Address;
    while (cursor < end) {
      // The lowest hole that meets [cursor, end).
      const PvhMemoryRange* next = nullptr;
      for (UINT32 h = 0; h < holes; ++h) {
        if (Overlaps(cursor, end, map[h].Address, EndOf(map[h])) && (next == nullptr || map[h].Address < next->Address)) {
          next = &map[h];
        }
      }
      if (next == nullptr) {
        if (!add(cursor, end, kE820Ram)) return 0;
        break;
      }
      // Adds nothing when the hole starts at or below the cursor. RAM [0, 0x8000000) gives [0,
      // 0xA0000), then the cursor jumps to 0x100000 and the rest follows.
      if (!add(cursor, next->Address, kE820Ram)) return 0;
      cursor = EndOf(*next);
    }
  }
  // By address, for the reader of the map; stable, so equal starts keep their order.
  for (UINT32 i = 1; i < n; ++i) {
    const PvhMemoryRange r = map[i];
    UINT32 j = i;
    for (; j > 0 && map[j - 1].Address > r.Address; --j) map[j] = map[j - 1];
    map[j] = r;
  }
  return n;
}

ResetFault CheckSegments(const PvhKernel& kernel, const PvhMemoryRange* map, UINT32 count, UINT64 reserved_end) {
  for (UINT32 i = 0; i < kernel.SegmentCount; ++i) {
    const PvhSegment& s = kernel.Segments[i];
    // Cannot wrap, because ReadKernelHeaders admits no segment above 4 GiB.
    const UINT64 end = s.Address + s.MemorySize;
    if (Overlaps(s.Address, end, 0, reserved_end)) {
      return {kResetNoMemory, "a segment of the kernel overlaps the reset stage's memory", s.Address};
    }
    // RAM ranges that meet end to end hold a segment together.
    UINT64 cursor = s.Address;
    while (cursor < end) {
      const PvhMemoryRange* holding = nullptr;
      for (UINT32 r = 0; r < count && holding == nullptr; ++r) {
        if (map[r].Type == kE820Ram && map[r].Address <= cursor && cursor < EndOf(map[r])) holding = &map[r];
      }
      if (holding == nullptr) return {kResetNoMemory, "a segment of the kernel does not lie in RAM", cursor};
      cursor = EndOf(*holding);
    }
  }
  return {};
}

UINT64 PlaceInitrd(UINT64 size, const PvhKernel& kernel, const PvhMemoryRange* map, UINT32 count,
                   UINT64 reserved_end) {
  // The upper bound also keeps the rounding up to whole pages from overflowing.
  if (size == 0 || size > kFourGiB) return 0;
  const UINT64 bytes = AlignUp(size, kResetPageSize);
  const Obstacles obstacles = {kernel, reserved_end};
  UINT64 best = 0;
  for (UINT32 r = 0; r < count; ++r) {
    if (map[r].Type != kE820Ram) continue;
    const UINT64 low = AlignUp(map[r].Address, kResetPageSize);
    const UINT64 high = AlignDown(Min(EndOf(map[r]), kFourGiB), kResetPageSize);
    if (high <= low || high - low < bytes) continue;
    // The highest fit ends at the range's top or where an obstacle starts.
    const auto try_top = [&](UINT64 top) {
      if (top > high || top < low + bytes) return;
      const UINT64 base = top - bytes;
      // Base 0 can never win, which leaves 0 free to mean that nothing fits.
      if (base > best && !obstacles.Hit(base, top)) best = base;
    };
    try_top(high);
    // With 0x2000 bytes, RAM up to 0x8000000 and a segment at [0x7FFF000, 0x8000000), the range's
    // top fails and the segment's start gives base 0x7FFD000. Obstacle 0 starts at 0, a top that
    // try_top turns down.
    for (UINT32 o = 0; o < obstacles.Count(); ++o) try_top(AlignDown(obstacles.Start(o), kResetPageSize));
  }
  return best;
}
