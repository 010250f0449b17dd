// Hand-off block (HOB) records as the earlier boot phase writes them.
#pragma once

#include "efi/memory.h"

// Lays out the records of the hand-off block list, which a reader walks in place from the hand-off
// table to the end record. The common header comes first in each record: HobType tells which
// struct applies and HobLength how far away the next record is. The asserts pin the offsets,
// because the writer and the reader are built separately and share nothing but these bytes. GUID
// extension records carry their payload behind the struct, and GuidHobData and GuidHobDataSize
// locate and measure it.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
// The numbering has gaps (0x0008 and 0x000A have no name here), so a walker has to step over types
// it doesn't know by HobLength instead of treating them as the end.
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
// A record of this type still has a valid HobLength; a walker skips it and goes on.
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength counts this header too, so the next record lies at the record's address plus
// HobLength. Being 16 bits wide, it limits a record to 65535 bytes.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

typedef UINT32 EFI_BOOT_MODE;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

// First record of the list. The free range runs from EfiFreeMemoryBottom up to EfiFreeMemoryTop
// and lies inside the range from EfiMemoryBottom to EfiMemoryTop.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40);

// The part shared by both allocation records. It has no HobType of its own and is found only
// behind a generic header, which is why MemoryBaseAddress is at 16 here but at 24 in a record.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills bytes 36 to 39, so that the size is a multiple of 8 without hidden padding.
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType) == 40);

// Has the same HobType as EFI_HOB_MEMORY_ALLOCATION and the same first 48 bytes. Only the Name in
// MemoryAllocationHeader tells them apart, so compare it with EFI_HOB_MEMORY_ALLOC_MODULE_GUID
// before reading ModuleName or EntryPoint.
struct EFI_HOB_MEMORY_ALLOCATION_MODULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint) == 64);

inline constexpr EFI_GUID EFI_HOB_MEMORY_ALLOC_MODULE_GUID = MakeGuid("F8E21975-0899-4F58-A4BE-5525A9C6D77A");

// Numbered differently from the GCD memory types: system memory is 0 here and 2 there,
// memory-mapped I/O 1 here and 3 there. A value has to be translated, never cast.
typedef UINT32 EFI_RESOURCE_TYPE;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_SYSTEM_MEMORY = 0;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO = 1;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO = 2;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_FIRMWARE_DEVICE = 3;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 4;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_RESERVED = 5;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO_RESERVED = 6;

typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x1;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x2;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_TESTED = 0x4;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED = 0x80;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED = 0x100;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED = 0x200;
// The cacheability bits differ from those of EFI_MEMORY_*: uncacheable is 0x400 here but 0x1
// there, so they are mapped one by one.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x400;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x800;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x1000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x2000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_16_BIT_IO = 0x4000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_32_BIT_IO = 0x8000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_64_BIT_IO = 0x10000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED = 0x20000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED = 0x40000;
// The PROTECTABLE bits tell what the range can support, the PROTECTED bits what is in force now.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE = 0x80000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE = 0x100000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE = 0x200000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE = 0x400000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PERSISTENT = 0x800000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PERSISTABLE = 0x1000000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE = 0x2000000;

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 28);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 40);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows, HobLength - 24 bytes.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// Adding 1 to the typed pointer steps over the 24 bytes of the struct. The result points into the
// HOB itself, and with a HobLength of 24 it already points at the next record, so check
// GuidHobDataSize first.
inline const VOID* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  // The comparison keeps the unsigned subtraction from wrapping: a HobLength of 40 gives 16 and 24
  // gives 0, while a malformed 20 also gives 0 instead of a huge size. Records are padded to 8
  // bytes, so the result can exceed what the writer stored.
  return hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) ? hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

// The first 24 bytes match EFI_HOB_FIRMWARE_VOLUME; the two GUIDs behind them name the volume and
// the file it came from.
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName) == 24);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, FileName) == 40);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // A width in address bits, not a byte count: 36 stands for 2^36 bytes, or 64 GiB.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 8);
static_assert(offsetof(EFI_HOB_CPU, SizeOfIoSpace) == 9);

// GUID extension records that the core reads.
inline constexpr EFI_GUID EFI_VECTOR_HANDOFF_INFO_PPI_GUID = MakeGuid("3CD652B4-6D33-4DCE-89DB-83DF9766FCCA");
inline constexpr EFI_GUID EFI_MEMORY_TYPE_INFORMATION_GUID = MakeGuid("4C19049F-4137-4DD3-9C10-8B97A83FFDFA");
inline constexpr EFI_GUID HOB_LIST_GUID = MakeGuid("7739F24C-93D7-11D4-9A3A-0090273FC14D");

struct EFI_VECTOR_HANDOFF_INFO {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);
// Zero is not a bit that can be masked out; test for it by equality.
inline constexpr UINT32 EFI_VECTOR_HANDOFF_DO_NOT_HOOK = 0;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_BEFORE = 1;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_AFTER = 2;
// Marks the entry that ends an array of these records, so a reader needs no separate count.
inline constexpr UINT32 EFI_VECTOR_HANDOFF_LAST_ENTRY = 0x80000000;

struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  // Counts 4 KiB pages: 16 stands for 64 KiB.
  UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);
