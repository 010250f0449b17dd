/*
 * Builds the hand-off list as consecutive records in one caller-supplied buffer. The constructor
 * places the PHIT, the Add methods append records behind it, and Finish closes the list and fills
 * in the PHIT's memory fields. They all take their space from Reserve, which alone advances the
 * used count. A failed reservation is remembered, so callers can add records without checking each
 * one and test the result of Finish.
 */
#include "platform/qemu/hand_off.h"

#include "base/memory_routines.h"
#include "base/util.h"

HandOffBuilder::HandOffBuilder(VOID* buffer, UINT64 capacity) : base_(static_cast<UINT8*>(buffer)), capacity_(capacity) {
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(Reserve(sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  if (phit == nullptr) return;
  phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = 0x0009;
  phit->BootMode = BOOT_WITH_FULL_CONFIGURATION;
}

// Returns zeroed space, so fields and padding that a caller leaves unset read as 0.
VOID* HandOffBuilder::Reserve(UINT64 length) {
  const UINT64 aligned = AlignUp(length, 8);
  // The used count never exceeds the capacity, so the subtraction cannot wrap. Once the flag is
  // set even a small record is refused; otherwise the list could continue with a record silently
  // absent from its middle.
  if (full_ || aligned > capacity_ - used_) {
    full_ = true;
    return nullptr;
  }
  UINT8* at = base_ + used_;
  FillZero(at, aligned);
  used_ += aligned;
  return at;
}

void HandOffBuilder::AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes, UINT64 start,
                                 UINT64 length) {
  auto* h = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(Reserve(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(*h), 0};
  h->ResourceType = type;
  h->ResourceAttribute = attributes;
  h->PhysicalStart = start;
  h->ResourceLength = length;
}

void HandOffBuilder::AddAllocation(UINT64 base, UINT64 length, EFI_MEMORY_TYPE type, const EFI_GUID& name) {
  auto* h = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(Reserve(sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(*h), 0};
  h->AllocDescriptor.Name = name;
  h->AllocDescriptor.MemoryBaseAddress = base;
  h->AllocDescriptor.MemoryLength = length;
  h->AllocDescriptor.MemoryType = type;
}

void HandOffBuilder::AddModule(UINT64 base, UINT64 length, const EFI_GUID& module_name, UINT64 entry_point) {
  auto* h = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(Reserve(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(*h), 0};
  h->MemoryAllocationHeader.Name = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
  h->MemoryAllocationHeader.MemoryBaseAddress = base;
  h->MemoryAllocationHeader.MemoryLength = length;
  h->MemoryAllocationHeader.MemoryType = EfiBootServicesCode;
  h->ModuleName = module_name;
  h->EntryPoint = entry_point;
}

void HandOffBuilder::AddVolume(UINT64 base, UINT64 length) {
  auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(Reserve(sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_FV, sizeof(*h), 0};
  h->BaseAddress = base;
  h->Length = length;
}

void HandOffBuilder::AddCpu(UINT8 memory_bits, UINT8 io_bits) {
  auto* h = static_cast<EFI_HOB_CPU*>(Reserve(sizeof(EFI_HOB_CPU)));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_CPU, sizeof(*h), 0};
  h->SizeOfMemorySpace = memory_bits;
  h->SizeOfIoSpace = io_bits;
}

void HandOffBuilder::AddGuid(const EFI_GUID& name, const VOID* data, UINT64 size) {
  // The length covers the padding to 8 bytes, and must fit the 16-bit field.
  const UINT64 length = AlignUp(sizeof(EFI_HOB_GUID_TYPE) + size, 8);
  // 0xFFF8 is the largest multiple of 8 that a 16-bit length holds. Without this test the cast
  // below would cut the length short, and a reader stepping by it would land inside the data.
  if (length > 0xFFF8) {
    full_ = true;
    return;
  }
  auto* h = static_cast<EFI_HOB_GUID_TYPE*>(Reserve(length));
  if (h == nullptr) return;
  h->Header = {EFI_HOB_TYPE_GUID_EXTENSION, UINT16(length), 0};
  h->Name = name;
  // The data follows the 24-byte header directly. Five bytes make 29, rounded up to a length of
  // 32, so a reader sees three zero bytes after the data.
  if (size != 0) CopyMem(h + 1, data, size);
}

VOID* HandOffBuilder::Finish(UINT64 memory_bottom, UINT64 memory_top, UINT64 free_top) {
  // The end record needs space too, so an earlier failure, even that of the PHIT itself, returns
  // null here before the PHIT is touched.
  auto* end = static_cast<EFI_HOB_GENERIC_HEADER*>(Reserve(sizeof(EFI_HOB_GENERIC_HEADER)));
  if (end == nullptr) return nullptr;
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(base_);
  phit->EfiMemoryBottom = memory_bottom;
  phit->EfiMemoryTop = memory_top;
  phit->EfiFreeMemoryTop = free_top;
  // Free memory starts after the end record, while the end-of-list field below holds the address
  // of that record itself.
  phit->EfiFreeMemoryBottom = PointerToAddress(base_ + used_);
  phit->EfiEndOfHobList = PointerToAddress(end);
  return base_;
}
