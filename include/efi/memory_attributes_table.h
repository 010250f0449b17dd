// EFI_MEMORY_ATTRIBUTES_TABLE: the runtime descriptors of the memory map with
// runtime images split into read-only code and non-executable data, for an
// operating system that maps runtime services with page protections.
#pragma once

#include "efi/memory.h"

inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTES_TABLE_GUID = MakeGuid("DCFA911D-26EB-469F-A220-38B7DC461220");
inline constexpr UINT32 EFI_MEMORY_ATTRIBUTES_TABLE_VERSION = 1;

// Followed by NumberOfEntries descriptors of DescriptorSize bytes each.
struct EFI_MEMORY_ATTRIBUTES_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTES_TABLE, DescriptorSize) == 8);
