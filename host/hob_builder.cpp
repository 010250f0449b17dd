/*
 * Builds a hand-off block list in a caller's buffer by appending records one after another. The
 * constructor places the PHIT first, each Add method takes zeroed space from Reserve and fills in
 * one record, and End closes the list and completes the PHIT. Call End last, because the PHIT's
 * end pointer is not moved by later additions. The builder doesn't own the buffer, which must
 * outlive both it and the pointers it returns.
 */
#include "host/hob_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

HobBuilder::HobBuilder(void* at, size_t capacity) : base_(static_cast<uint8_t*>(at)), capacity_(capacity) {
  // Has to be the first reservation: Phit() finds this record by casting `base_`.
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(Reserve(sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = 0x0009;
  phit->BootMode = BOOT_WITH_FULL_CONFIGURATION;
}

// Bump allocator behind every record. Lengths round up to a multiple of 8, so 13 bytes take 16,
// and offsets stay 8-byte aligned; addresses are too only if the buffer is. Records never move, so
// returned pointers stay usable while the list grows.
void* HobBuilder::Reserve(size_t length) {
  const size_t aligned = (length + 7) & ~size_t{7};
  // Tested before the memset, so a list that doesn't fit stops the program without writing past
  // the buffer.
  if (used_ + aligned > capacity_) {
    std::fprintf(stderr, "HobBuilder: list larger than its %zu-byte buffer\n", capacity_);
    std::abort();
  }
  void* p = base_ + used_;
  std::memset(p, 0, aligned);
  used_ += aligned;
  return p;
}

// Works before or after End, as the PHIT stays at the start of the buffer. The values are stored
// as given, with no check of their order.
void HobBuilder::SetPhitMemory(uint64_t memory_bottom, uint64_t memory_top, uint64_t free_top) {
  Phit()->EfiMemoryBottom = memory_bottom;
  Phit()->EfiMemoryTop = memory_top;
  Phit()->EfiFreeMemoryTop = free_top;
}

void HobBuilder::SetBootMode(uint32_t mode) { Phit()->BootMode = mode; }

EFI_HOB_RESOURCE_DESCRIPTOR* HobBuilder::AddResource(uint32_t type, uint32_t attributes, uint64_t start,
                                                     uint64_t length) {
  auto* h = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(Reserve(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  h->Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(*h), 0};
  h->ResourceType = type;
  h->ResourceAttribute = attributes;
  h->PhysicalStart = start;
  h->ResourceLength = length;
  return h;
}

EFI_HOB_MEMORY_ALLOCATION* HobBuilder::AddMemoryAllocation(uint64_t base, uint64_t length, uint32_t memory_type,
                                                           const EFI_GUID& name) {
  auto* h = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(Reserve(sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  h->Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(*h), 0};
  h->AllocDescriptor.Name = name;
  h->AllocDescriptor.MemoryBaseAddress = base;
  h->AllocDescriptor.MemoryLength = length;
  h->AllocDescriptor.MemoryType = memory_type;
  return h;
}

// Shares its HOB type with AddMemoryAllocation. A reader tells the two apart by the fixed module
// GUID in the allocation header's Name; the caller's `module_name` goes into the separate
// ModuleName field.
EFI_HOB_MEMORY_ALLOCATION_MODULE* HobBuilder::AddModuleAllocation(uint64_t base, uint64_t length,
                                                                  uint32_t memory_type,
                                                                  const EFI_GUID& module_name,
                                                                  uint64_t entry_point) {
  auto* h = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(Reserve(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)));
  h->Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(*h), 0};
  h->MemoryAllocationHeader.Name = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
  h->MemoryAllocationHeader.MemoryBaseAddress = base;
  h->MemoryAllocationHeader.MemoryLength = length;
  h->MemoryAllocationHeader.MemoryType = memory_type;
  h->ModuleName = module_name;
  h->EntryPoint = entry_point;
  return h;
}

// Copies the data to just behind the 24-byte header. With 5 bytes of data the record is 24 + 8 =
// 32 long and the last 3 bytes are zero, so a reader can't learn the exact data size from
// HobLength.
EFI_HOB_GUID_TYPE* HobBuilder::AddGuid(const EFI_GUID& name, const void* data, size_t size) {
  const size_t length = sizeof(EFI_HOB_GUID_TYPE) + ((size + 7) & ~size_t{7});
  auto* h = static_cast<EFI_HOB_GUID_TYPE*>(Reserve(length));
  h->Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + size), 0};
  h->Name = name;
  if (size) std::memcpy(h + 1, data, size);
  // Records are 8-byte aligned: the length covers the padding, as PI requires.
  h->Header.HobLength = static_cast<uint16_t>(length);
  return h;
}

EFI_HOB_FIRMWARE_VOLUME* HobBuilder::AddFv(uint64_t base, uint64_t length) {
  auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(Reserve(sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  h->Header = {EFI_HOB_TYPE_FV, sizeof(*h), 0};
  h->BaseAddress = base;
  h->Length = length;
  return h;
}

// Writes only the FV2 record; a list that should also carry the plain volume record needs its own
// AddFv call.
EFI_HOB_FIRMWARE_VOLUME2* HobBuilder::AddFv2(uint64_t base, uint64_t length, const EFI_GUID& fv_name,
                                             const EFI_GUID& file_name) {
  auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME2*>(Reserve(sizeof(EFI_HOB_FIRMWARE_VOLUME2)));
  h->Header = {EFI_HOB_TYPE_FV2, sizeof(*h), 0};
  h->BaseAddress = base;
  h->Length = length;
  h->FvName = fv_name;
  h->FileName = file_name;
  return h;
}

// Both sizes are counts of address bits, not bytes: 36 memory bits describe a 64 GiB space.
EFI_HOB_CPU* HobBuilder::AddCpu(uint8_t memory_bits, uint8_t io_bits) {
  auto* h = static_cast<EFI_HOB_CPU*>(Reserve(sizeof(EFI_HOB_CPU)));
  h->Header = {EFI_HOB_TYPE_CPU, sizeof(*h), 0};
  h->SizeOfMemorySpace = memory_bits;
  h->SizeOfIoSpace = io_bits;
  return h;
}

EFI_HOB_GENERIC_HEADER* HobBuilder::AddRaw(uint16_t type, uint16_t length, const std::vector<uint8_t>& body) {
  // Reserves for the largest of the claimed length, the header and header plus body, so a false
  // `length` can't make the copy overrun. Length 4 with a 12-byte body takes 20 bytes, rounded to
  // 24, while the header still says 4.
  const size_t room = std::max<size_t>({length, sizeof(EFI_HOB_GENERIC_HEADER), sizeof(EFI_HOB_GENERIC_HEADER) + body.size()});
  auto* h = static_cast<EFI_HOB_GENERIC_HEADER*>(Reserve(room));
  h->HobType = type;
  h->HobLength = length;
  if (!body.empty()) std::memcpy(h + 1, body.data(), body.size());
  return h;
}

void* HobBuilder::End(uint64_t free_bottom_override) {
  auto* end = static_cast<EFI_HOB_GENERIC_HEADER*>(Reserve(sizeof(EFI_HOB_GENERIC_HEADER)));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  // The address of the end record itself, not of the byte after it.
  Phit()->EfiEndOfHobList = reinterpret_cast<uint64_t>(end);
  Phit()->EfiFreeMemoryBottom =
      free_bottom_override ? free_bottom_override : reinterpret_cast<uint64_t>(base_ + used_);
  return base_;
}

}  // namespace host
