// EFI_MEMORY_ATTRIBUTE_PROTOCOL: the protection attributes (read-protect,
// read-only, execute-protect) of memory, read and changed by page ranges.
#pragma once

#include "efi/memory.h"

// Describes a table of three calls that read, set or clear protection bits on physical memory.
// Base and length must be multiples of the 4 KB page, so a smaller buffer cannot be protected
// alone.
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = MakeGuid("F4560CF6-40EC-4B4A-A192-BF1D57D0B189");

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
// One answer covers the whole range, so the call fails if its pages differ in attributes.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64* Attributes);
// Adds the given bits and leaves the others alone. Turning writable data into runnable code
// therefore takes a set of read-only and a clear of execute-protect.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
