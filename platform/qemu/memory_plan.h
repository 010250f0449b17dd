// The stage's view of memory: the machine's memory map turned into resource
// records, a downward allocator over the stage's window, and the identity
// page tables the core and its drivers run on.
#pragma once

#include "efi/base.h"
#include "platform/qemu/hand_off.h"
#include "platform/qemu/start_info.h"

inline constexpr UINT64 kStagePageSize = 0x1000;
inline constexpr UINT64 kLargePageSize = 0x200000;

// Hands out aligned blocks from the top of [Bottom, Top) downwards.
struct Carver {
  UINT64 Bottom;
  UINT64 Top;
  // The base of a block of `bytes` at `align`, or 0 when the window is too small.
  UINT64 Carve(UINT64 bytes, UINT64 align);
};

// The end of the highest RAM range of the map.
UINT64 HighestRamEnd(const PvhMemoryRange* map, UINT32 count);

// The RAM range of the map that holds [start, end) whole, or null.
const PvhMemoryRange* RamRangeHolding(const PvhMemoryRange* map, UINT32 count, UINT64 start, UINT64 end);

// One resource record per range of the map: RAM (whole pages inside it) as
// tested system memory, every other type (whole pages around it) as
// reserved memory. Empty ranges and ranges that overlap an earlier one are
// left out, so that the core never sees two records for one byte.
void DescribeMemory(const PvhMemoryRange* map, UINT32 count, HandOffBuilder* list);

// Pages the identity map of [0, top) needs (PML4, directory pointers, directories).
UINT64 IdentityMapPages(UINT64 top);
// Writes the identity map of [0, top rounded up to 1 GiB) with 2 MiB pages
// (present, writable, write-back) into `pages`, which holds
// IdentityMapPages(top) zeroed pages at physical address `at`; returns the
// address of the PML4 (the first page).
UINT64 WriteIdentityMap(UINT64* pages, UINT64 at, UINT64 top);
