// The memory attributes the CPU driver was asked for: a cache type and
// protection bits for every byte of the 64-bit address space, kept as a
// sorted run of ranges that merges neighbours with equal attributes.
#pragma once

#include "efi/memory.h"

inline constexpr UINT64 kCacheTypeMask =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE | EFI_MEMORY_WP;
inline constexpr UINT64 kProtectionMask = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;

// Most ranges the map holds.
inline constexpr UINTN kAttributeRangeCapacity = 256;

struct AttributeRange {
  UINT64 Start;       // the range runs to the next range's start (the last to the top of memory)
  UINT64 Cache;       // one cache-type bit, or 0 when never set
  UINT64 Protection;  // EFI_MEMORY_RP/RO/XP bits
};

struct AttributeMap {
  // Two ranges beyond the capacity: a change splits before it merges.
  AttributeRange Ranges[kAttributeRangeCapacity + 2] = {{0, 0, 0}};
  UINTN Count = 1;
};

// Changes the range [base, base + length): the cache type becomes `cache`
// when it is not 0; the protection bits in `protection_mask` become those of
// `protection`. The map is unchanged on failure: EFI_INVALID_PARAMETER for a
// length of 0 or a range past the top of memory, EFI_OUT_OF_RESOURCES when
// the change would leave more than
// kAttributeRangeCapacity ranges.
EFI_STATUS ApplyAttributes(AttributeMap* map, UINT64 base, UINT64 length, UINT64 cache, UINT64 protection_mask,
                           UINT64 protection);

// The protection bits of the range when they are the same for all of it:
// true and the bits; false when they differ within it or the range runs
// past the top of memory.
bool ReadProtection(const AttributeMap& map, UINT64 base, UINT64 length, UINT64* protection);
