#include "drivers/bare/page_table_edit.h"

#include "efi/memory.h"

namespace {

constexpr UINT64 k4K = 0x1000, k2M = 0x200000, k1G = 0x40000000;
constexpr UINT64 kEntries = 512;
// Bits a split gives every smaller entry: all but the address and the
// large-page bit (the stage's tables set no PAT bit).
constexpr UINT64 kInheritedBits = ~(kPteAddressMask | kPteLargePage);

UINT64* Table(UINT64 entry) { return reinterpret_cast<UINT64*>(static_cast<uintptr_t>(entry & kPteAddressMask)); }

// Replaces the large page `*entry` of `page_size` bytes by a table of
// entries of page_size / 512 bytes with the same bits.
bool Split(UINT64* entry, UINT64 page_size, PageSource source, VOID* context) {
  const UINT64 page = source(context);
  if (page == 0) return false;
  UINT64* table = reinterpret_cast<UINT64*>(static_cast<uintptr_t>(page));
  const UINT64 small = page_size / kEntries;
  const UINT64 start = *entry & kPteAddressMask & ~(page_size - 1);
  const UINT64 bits = *entry & kInheritedBits;
  for (UINT64 i = 0; i < kEntries; ++i) table[i] = (start + i * small) | bits | (small == k4K ? 0 : kPteLargePage);
  // The upper levels stay present and writable; the leaves say what is allowed.
  *entry = page | kPtePresent | kPteWritable;
  return true;
}

}  // namespace

EFI_STATUS EntryBitsFor(UINT64 cache, UINT64 protection, bool change_protection, bool has_nx, UINT64* set,
                        UINT64* clear) {
  *set = 0;
  *clear = 0;
  switch (cache) {
    case 0: break;
    case EFI_MEMORY_UC:
    case EFI_MEMORY_UCE:
      *set |= kPteWriteThrough | kPteCacheDisable;
      break;
    case EFI_MEMORY_WT:
      *set |= kPteWriteThrough;
      *clear |= kPteCacheDisable;
      break;
    case EFI_MEMORY_WB:
      *clear |= kPteWriteThrough | kPteCacheDisable;
      break;
    default: return EFI_UNSUPPORTED;
  }
  if (!change_protection) return EFI_SUCCESS;
  if ((protection & EFI_MEMORY_XP) != 0 && !has_nx) return EFI_UNSUPPORTED;
  *((protection & EFI_MEMORY_RP) != 0 ? clear : set) |= kPtePresent;
  *((protection & EFI_MEMORY_RO) != 0 ? clear : set) |= kPteWritable;
  if (has_nx) *((protection & EFI_MEMORY_XP) != 0 ? set : clear) |= kPteNoExecute;
  return EFI_SUCCESS;
}

EFI_STATUS EditPageTables(UINT64 pml4, UINT64 base, UINT64 length, UINT64 set, UINT64 clear, PageSource source,
                          VOID* context) {
  if (((base | length) & (k4K - 1)) != 0) return EFI_UNSUPPORTED;
  const UINT64 end = base + length;
  UINT64 at = base;
  while (at < end) {
    UINT64* e4 = reinterpret_cast<UINT64*>(static_cast<uintptr_t>(pml4 & kPteAddressMask)) + ((at >> 39) & 511);
    if ((*e4 & kPtePresent) == 0) return EFI_UNSUPPORTED;
    UINT64* e3 = Table(*e4) + ((at >> 30) & 511);
    // A leaf may have been made not present by an earlier read-protection:
    // its address is still there, so a large page is known by its bit alone.
    const bool e3_leaf = (*e3 & kPteLargePage) != 0;
    if (!e3_leaf && (*e3 & kPtePresent) == 0) return EFI_UNSUPPORTED;
    if (e3_leaf) {
      if ((at & (k1G - 1)) == 0 && end - at >= k1G) {
        *e3 = (*e3 | set) & ~clear;
        at += k1G;
        continue;
      }
      if (!Split(e3, k1G, source, context)) return EFI_OUT_OF_RESOURCES;
    }
    UINT64* e2 = Table(*e3) + ((at >> 21) & 511);
    const bool e2_leaf = (*e2 & kPteLargePage) != 0;
    if (!e2_leaf && (*e2 & kPtePresent) == 0) return EFI_UNSUPPORTED;
    if (e2_leaf) {
      if ((at & (k2M - 1)) == 0 && end - at >= k2M) {
        *e2 = (*e2 | set) & ~clear;
        at += k2M;
        continue;
      }
      if (!Split(e2, k2M, source, context)) return EFI_OUT_OF_RESOURCES;
    }
    UINT64* e1 = Table(*e2) + ((at >> 12) & 511);
    *e1 = (*e1 | set) & ~clear;
    at += k4K;
  }
  return EFI_SUCCESS;
}
