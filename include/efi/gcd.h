// Types and descriptors of the global coherency domain services of the DXE
// services table: memory and I/O space types, allocation types and the
// descriptors that GetMemorySpaceMap and GetIoSpaceMap return.
#pragma once

#include "efi/base.h"

// Fixes the numeric values and record layouts that describe memory space and I/O space; nothing
// here runs. Space types and allocation types are UINT32 typedefs with named constants, so such a
// field takes four bytes and can hold a number that no constant names. Both descriptors tie an
// address range to a type and two handles, and the asserts behind them stop the build if a field
// moves.
typedef UINT32 EFI_GCD_MEMORY_TYPE;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeNonExistent = 0;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeReserved = 1;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeSystemMemory = 2;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeMemoryMappedIo = 3;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypePersistent = 4;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeMoreReliable = 5;
// One past the last type: a bound for range checks and table sizes, not a type that a range can
// have.
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeMaximum = 6;

typedef UINT32 EFI_GCD_IO_TYPE;
inline constexpr EFI_GCD_IO_TYPE EfiGcdIoTypeNonExistent = 0;
inline constexpr EFI_GCD_IO_TYPE EfiGcdIoTypeReserved = 1;
inline constexpr EFI_GCD_IO_TYPE EfiGcdIoTypeIo = 2;
inline constexpr EFI_GCD_IO_TYPE EfiGcdIoTypeMaximum = 3;

typedef UINT32 EFI_GCD_ALLOCATE_TYPE;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdAllocateAnySearchBottomUp = 0;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdAllocateMaxAddressSearchBottomUp = 1;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdAllocateAddress = 2;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdAllocateAnySearchTopDown = 3;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdAllocateMaxAddressSearchTopDown = 4;
inline constexpr EFI_GCD_ALLOCATE_TYPE EfiGcdMaxAllocateType = 5;

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  // Ends at offset 36; four bytes of padding follow so that the 8-byte ImageHandle starts at 40.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);

// Lacks the Capabilities and Attributes of the memory descriptor and is therefore 16 bytes
// shorter, 40 against 56.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 16);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 32);
