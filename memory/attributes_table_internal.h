// The memory attributes table, inside view: the layout records, the state
// of the feature and the split, for the table's own code and its tests.
//
// Rules:
//   - ImageLayoutLock (TPL_NOTIFY) guards ImageLayoutList, LayoutCount and
//     MaxCodeRanges; records are built outside it and only linked and
//     unlinked under it;
//   - every record on the list has at least one code range, its ranges are
//     sorted, page-aligned, non-overlapping and inside the image.
#pragma once

#include "base/list.h"
#include "event/tpl.h"
#include "memory/attributes_table.h"

inline constexpr UINT32 kImageLayoutTag = Tag32("IPRD");
inline constexpr UINT32 kCodeRangeTag = Tag32("IPRC");

// One code section of a runtime image.
struct CodeRangeRecord {
  UINT32 Tag;  // "IPRC"
  LIST_ENTRY Link;  // in the owner's CodeList
  UINT64 CodeStart;  // ImageBase + VirtualAddress
  UINT64 CodeSize;   // SizeOfRawData rounded up to 4 KiB
};

// The code ranges of one runtime image.
struct ImageLayoutRecord {
  UINT32 Tag;  // "IPRD"
  LIST_ENTRY Link;  // in ImageLayoutList
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT64 CodeCount;
  LIST_ENTRY CodeList;  // CodeRangeRecords by CodeStart, ascending
};

// Sorted by ImageBase, ascending.
extern LIST_ENTRY ImageLayoutList;
extern UINT64 LayoutCount;
// The largest CodeCount of any record added so far; never decreases.
extern UINT64 MaxCodeRanges;
extern PriorityLock ImageLayoutLock;
// Set at start; cleared for good by DisableAttributesTable.
extern bool AttributesTableEnabled;
// The table last installed, or null.
extern EFI_MEMORY_ATTRIBUTES_TABLE* PublishedAttributesTable;

// Descriptors the split may add to a map: (2 x MaxCodeRanges + 1) per
// layout record. The caller holds ImageLayoutLock.
UINT64 SplitReserve();

// Splits, sorts and merges the map in place. The buffer holds
// *MemoryMapSize bytes of descriptors and room for SplitReserve() more;
// *MemoryMapSize becomes the size of the result. The caller holds
// ImageLayoutLock.
VOID SplitMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN DescriptorSize);

// For tests: the layout records as the rules above state them, and the
// counters matching the list. False with a reason otherwise.
bool CheckImageLayoutInvariants(const char** why);
