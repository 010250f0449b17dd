// Changing the attributes of identity-mapped pages in x86-64 page tables of
// four levels: 2 MiB and 1 GiB pages are split where a range covers them
// only in part, with pages from the caller's source.
#pragma once

#include "efi/base.h"

inline constexpr UINT64 kPtePresent = 0x1;
inline constexpr UINT64 kPteWritable = 0x2;
inline constexpr UINT64 kPteWriteThrough = 0x8;
inline constexpr UINT64 kPteCacheDisable = 0x10;
inline constexpr UINT64 kPteLargePage = 0x80;
inline constexpr UINT64 kPteNoExecute = 0x8000000000000000ull;
inline constexpr UINT64 kPteAddressMask = 0x000FFFFFFFFFF000ull;

// The entry bits to set and clear for EFI memory attributes: `cache` is one
// cache-type bit or 0 (no change); `protection` holds RP, RO and XP, and is
// applied only when `change_protection`. EFI_UNSUPPORTED for a cache type
// the default PAT cannot express (WC, WP) and for XP without `has_nx`.
EFI_STATUS EntryBitsFor(UINT64 cache, UINT64 protection, bool change_protection, bool has_nx, UINT64* set,
                        UINT64* clear);

// A zeroed 4 KiB page for a split table, or 0 when none is left.
typedef UINT64 (*PageSource)(VOID* context);

// Sets `set` and clears `clear` in the entries that map [base, base +
// length) (both 4 KiB aligned) under the PML4 at `pml4`. EFI_UNSUPPORTED
// when a part of the range is not mapped, EFI_OUT_OF_RESOURCES when a split
// found no page (the entries changed before stay changed; the caller
// reports the failure and keeps its own record as it was).
EFI_STATUS EditPageTables(UINT64 pml4, UINT64 base, UINT64 length, UINT64 set, UINT64 clear, PageSource source,
                          VOID* context);
