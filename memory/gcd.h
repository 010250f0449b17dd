// The global coherency domain maps: one of memory space, one of I/O space.
//
// Rules:
//   - each map is a list of SpaceMapEntry records in ascending address order
//     that tiles the whole space without gaps or overlaps; neighbours never
//     agree in all six descriptive fields (they are merged);
//   - GcdMemoryLock guards MemorySpaceList, GcdIoLock guards IoSpaceList, both
//     at TPL_NOTIFY; the memory map's MapLock is taken only after the GCD lock
//     has been released (AddMemorySpace, SetMemorySpaceCapabilities), except by
//     GetMemoryMap and AdmitUntestedMemory, which hold the GCD lock first;
//   - records are EfiBootServicesData pool; a failed check leaves the map as it was.
#pragma once

#include "base/list.h"
#include "efi/base.h"
#include "efi/gcd.h"
#include "efi/hob.h"
#include "efi/memory.h"
#include "event/tpl.h"

// Capability bits that only the core uses: memory the earlier phase reported
// as present, initialised and tested. Untested memory waits in reserved
// records with Present and Initialized set until an allocation needs it.
inline constexpr UINT64 PresentFlag = 0x0100000000000000ull;
inline constexpr UINT64 InitializedFlag = 0x0200000000000000ull;
inline constexpr UINT64 TestedFlag = 0x0400000000000000ull;
inline constexpr UINT64 EFI_MEMORY_ISA_VALID = 0x4000000000000000ull;

// --- The map records ---------------------------------------------------------

inline constexpr UINT64 kSpaceMapEntrySignature = Tag64("gcdm");

struct SpaceMapEntry {
  UINT64 Signature;  // "gcdm"; 0 in a spare record that was never used
  LIST_ENTRY Link;   // in MemorySpaceList or IoSpaceList
  EFI_PHYSICAL_ADDRESS BaseAddress;
  EFI_PHYSICAL_ADDRESS EndAddress;  // last address, inclusive
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;   // owner image; null when free
  EFI_HANDLE DeviceHandle;  // owner device; may be null
};
static_assert(sizeof(SpaceMapEntry) == 80);
static_assert(offsetof(SpaceMapEntry, Link) == 8);
static_assert(offsetof(SpaceMapEntry, BaseAddress) == 24);
static_assert(offsetof(SpaceMapEntry, EndAddress) == 32);
static_assert(offsetof(SpaceMapEntry, Capabilities) == 40);
static_assert(offsetof(SpaceMapEntry, Attributes) == 48);
static_assert(offsetof(SpaceMapEntry, GcdMemoryType) == 56);
static_assert(offsetof(SpaceMapEntry, GcdIoType) == 60);
static_assert(offsetof(SpaceMapEntry, ImageHandle) == 64);
static_assert(offsetof(SpaceMapEntry, DeviceHandle) == 72);

extern LIST_ENTRY MemorySpaceList;
extern LIST_ENTRY IoSpaceList;
extern PriorityLock GcdMemoryLock;
extern PriorityLock GcdIoLock;

// for (SpaceMapEntry* e : SPACE_MAP_RANGE(&MemorySpaceList)) ...
#define SPACE_MAP_RANGE(head) LIST_RANGE(head, SpaceMapEntry, Link)

inline SpaceMapEntry* SpaceEntryOf(LIST_ENTRY* link) { return CONTAINER_OF(link, SpaceMapEntry, Link); }

// The core's own image handle, owner of the memory the core itself manages.
// Null until the core's loaded-image record exists; GCD claims made for the
// core before then use CoreOwnerHandle(), which is never null.
extern EFI_HANDLE OwnImageHandle;
EFI_HANDLE CoreOwnerHandle();

// --- Resource attributes to capabilities ------------------------------------

struct ResourceAttributeRow {
  UINT64 ResourceBit;
  UINT64 Capability;
  UINT8 SystemMemory;  // 1: the row applies to system memory too
};
// 14 rows and a terminating row of zeros.
extern const ResourceAttributeRow ResourceAttributeMap[15];

// OR of the capabilities of the rows whose resource bit is set; for system and
// more-reliable memory only the rows flagged for system memory count.
UINT64 ResourceToCapabilities(EFI_GCD_MEMORY_TYPE GcdMemoryType, UINT64 ResourceAttribute);

// --- Engine ---------------------------------------------------------------------

// Operation codes: 0x20 selects the memory map, 0x40 the I/O map; the low bits
// say what to do.
inline constexpr UINT32 kGcdMemoryOp = 0x20;
inline constexpr UINT32 kGcdIoOp = 0x40;
inline constexpr UINT32 kGcdAdd = 0;
inline constexpr UINT32 kGcdAllocate = 1;
inline constexpr UINT32 kGcdFree = 2;
inline constexpr UINT32 kGcdRemove = 3;
inline constexpr UINT32 kGcdSetAttributes = 4;
inline constexpr UINT32 kGcdSetCapabilities = 5;
inline constexpr UINT32 kGcdAddMemory = kGcdMemoryOp | kGcdAdd;
inline constexpr UINT32 kGcdAllocateMemory = kGcdMemoryOp | kGcdAllocate;
inline constexpr UINT32 kGcdFreeMemory = kGcdMemoryOp | kGcdFree;
inline constexpr UINT32 kGcdRemoveMemory = kGcdMemoryOp | kGcdRemove;
inline constexpr UINT32 kGcdSetMemoryAttributes = kGcdMemoryOp | kGcdSetAttributes;
inline constexpr UINT32 kGcdSetMemoryCapabilities = kGcdMemoryOp | kGcdSetCapabilities;
inline constexpr UINT32 kGcdAddIo = kGcdIoOp | kGcdAdd;
inline constexpr UINT32 kGcdAllocateIo = kGcdIoOp | kGcdAllocate;
inline constexpr UINT32 kGcdFreeIo = kGcdIoOp | kGcdFree;
inline constexpr UINT32 kGcdRemoveIo = kGcdIoOp | kGcdRemove;

// Start and end records of [BaseAddress, BaseAddress + Length - 1] in `map`;
// EFI_NOT_FOUND when either is missing.
[[nodiscard]] EFI_STATUS FindSpaceEntries(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, LIST_ENTRY* map,
                                          LIST_ENTRY** start, LIST_ENTRY** end);
[[nodiscard]] EFI_STATUS ChangeSpaceRange(UINT32 Operation, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                          EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Capabilities, UINT64 Attributes);
[[nodiscard]] EFI_STATUS ClaimSpaceRange(UINT32 Operation, EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                         EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_GCD_IO_TYPE GcdIoType,
                                         UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                         EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);

// The GCD memory type a resource descriptor of the hand-off list is added
// as: EfiGcdMemoryTypeNonExistent for one that adds no memory space (I/O,
// unknown types, system memory in no usable state).
EFI_GCD_MEMORY_TYPE ResourceMemoryType(const EFI_HOB_RESOURCE_DESCRIPTOR* Resource);
// The last address of a space `Width` bits wide; 64 or more is the whole
// 64-bit space (2^64 - 1 cannot be written by the shift).
UINT64 SpaceTopOf(UINT8 Width);

// Run at start-up once the service tables exist: both maps from the hand-off
// list, the first memory range (already in the memory map) claimed for the
// core, the earlier phase's allocations and volumes claimed, all remaining
// tested memory added to the memory map, the list copied into pool
// (HandOffList and *hand_off_list point at the copy) and the old list's range
// added last.
[[nodiscard]] EFI_STATUS BuildSpaceMaps(VOID** hand_off_list, EFI_PHYSICAL_ADDRESS first_base,
                                        UINT64 first_length);

// Checks both maps: sorted, tiling the space without gaps or overlaps, no two
// neighbours equal in all six fields, every record tagged. False with `why`.
bool CheckGcdInvariants(const char** why);

// --- DXE services -------------------------------------------------------------

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Capabilities);
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                      UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                  UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress, EFI_HANDLE ImageHandle,
                                  EFI_HANDLE DeviceHandle);
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Capabilities);
