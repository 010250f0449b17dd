// The first memory range, chosen from the hand-off list before anything
// allocates, and the memory type information that sizes the type bins.
#pragma once

#include "efi/hob.h"

// Rows of the memory type information; walks stop at the row of type
// EfiMaxMemoryType or after the last row. One extra row, always
// {EfiMaxMemoryType, 0}, follows so that the published table is always ended.
inline constexpr UINTN kTypeReserveRows = 16;
extern EFI_MEMORY_TYPE_INFORMATION TypeReserveList[kTypeReserveRows + 1];

// The start of the memory services, right after the exception handlers:
// picks the first range of tested, unallocated system
// memory, adds it to the memory map as free memory and reserves the type bins
// in it. When no safe range exists it stops start-up with the reason.
EFI_STATUS BringUpMemory(VOID* hand_off_list, EFI_PHYSICAL_ADDRESS* base, UINT64* length);

// 64 KiB plus the pages of every row of TypeReserveList.
UINT64 FirstRangeMinimum();
// The first tested system memory resource that holds the PHIT's free memory, or null.
const EFI_HOB_RESOURCE_DESCRIPTOR* PhitResource(const VOID* hand_off_list);
// Narrows [*base, *base + *length) to a part that overlaps no memory
// allocation record of the list, nor the list itself, and is at least
// minimal_length long, preferring the part above an allocation.
// EFI_NOT_FOUND if none.
[[nodiscard]] EFI_STATUS FindUnallocatedHole(UINT64* base, UINT64* length, UINT64 minimal_length,
                                             const VOID* list_start);
