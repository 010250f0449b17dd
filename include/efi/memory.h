// Memory types, attributes and the memory map descriptor.
#pragma once

#include "efi/base.h"

// Supplies the numbers with which memory is described: the type of a range, the way an allocation
// picks its address, the attribute bits and the descriptor that joins them. A memory map is an
// array of such descriptors, but its stride is the reported descriptor size and not sizeof. With
// the 48 bytes used here, entry 2 starts at byte 96, where plain array indexing would look at 80.
typedef UINT32 EFI_MEMORY_TYPE;
inline constexpr EFI_MEMORY_TYPE EfiReservedMemoryType = 0;
inline constexpr EFI_MEMORY_TYPE EfiLoaderCode = 1;
inline constexpr EFI_MEMORY_TYPE EfiLoaderData = 2;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesCode = 3;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;
inline constexpr EFI_MEMORY_TYPE EfiRuntimeServicesCode = 5;
inline constexpr EFI_MEMORY_TYPE EfiRuntimeServicesData = 6;
inline constexpr EFI_MEMORY_TYPE EfiConventionalMemory = 7;
inline constexpr EFI_MEMORY_TYPE EfiUnusableMemory = 8;
inline constexpr EFI_MEMORY_TYPE EfiACPIReclaimMemory = 9;
inline constexpr EFI_MEMORY_TYPE EfiACPIMemoryNVS = 10;
inline constexpr EFI_MEMORY_TYPE EfiMemoryMappedIO = 11;
inline constexpr EFI_MEMORY_TYPE EfiMemoryMappedIOPortSpace = 12;
inline constexpr EFI_MEMORY_TYPE EfiPalCode = 13;
inline constexpr EFI_MEMORY_TYPE EfiPersistentMemory = 14;
// Bounds the types numbered from 0 to 14. The OEM and OS ranges below lie above it and are valid
// too, so test for them before using a type as a table index.
inline constexpr EFI_MEMORY_TYPE EfiMaxMemoryType = 15;
inline constexpr EFI_MEMORY_TYPE MEMORY_TYPE_OEM_RESERVED_MIN = 0x70000000;
inline constexpr EFI_MEMORY_TYPE MEMORY_TYPE_OEM_RESERVED_MAX = 0x7FFFFFFF;
inline constexpr EFI_MEMORY_TYPE MEMORY_TYPE_OS_RESERVED_MIN = 0x80000000;
// Both ends of the range are inclusive, and this one is the largest UINT32: a UINT32 loop running
// while type <= this value would never end.
inline constexpr EFI_MEMORY_TYPE MEMORY_TYPE_OS_RESERVED_MAX = 0xFFFFFFFF;

// The choice decides how the address given to the allocation is read: ignored, taken as the
// highest allowed address, or taken as the exact start.
typedef UINT32 EFI_ALLOCATE_TYPE;
inline constexpr EFI_ALLOCATE_TYPE AllocateAnyPages = 0;
inline constexpr EFI_ALLOCATE_TYPE AllocateMaxAddress = 1;
inline constexpr EFI_ALLOCATE_TYPE AllocateAddress = 2;
inline constexpr EFI_ALLOCATE_TYPE MaxAllocateType = 3;

// Memory attributes (cacheability, protection, runtime) of descriptors and GCD entries.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
// Write protection of the pages. EFI_MEMORY_WP, in spite of its name, is a cacheability attribute.
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  // Names the gap before the 8-byte PhysicalStart, so code that fills a descriptor can clear it.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// The core reports descriptors 48 bytes apart (8 bytes of padding after each
// EFI_MEMORY_DESCRIPTOR) so that callers honour DescriptorSize.
inline constexpr UINTN kMemoryDescriptorSize = 48;
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
