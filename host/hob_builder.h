// Writes hand-off block lists into memory the way the earlier boot phase
// does, including malformed ones for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "efi/hob.h"

namespace host {

class HobBuilder {
 public:
  // Starts a list at `at` with room for `capacity` bytes: writes the PHIT.
  // The PHIT's memory fields are set with SetPhitMemory; EfiFreeMemoryBottom
  // and EfiEndOfHobList are set by End().
  HobBuilder(void* at, size_t capacity);

  void SetPhitMemory(uint64_t memory_bottom, uint64_t memory_top, uint64_t free_top);
  void SetBootMode(uint32_t mode);

  EFI_HOB_RESOURCE_DESCRIPTOR* AddResource(uint32_t type, uint32_t attributes, uint64_t start, uint64_t length);
  EFI_HOB_MEMORY_ALLOCATION* AddMemoryAllocation(uint64_t base, uint64_t length, uint32_t memory_type,
                                                 const EFI_GUID& name = EFI_GUID{});
  EFI_HOB_MEMORY_ALLOCATION_MODULE* AddModuleAllocation(uint64_t base, uint64_t length, uint32_t memory_type,
                                                        const EFI_GUID& module_name, uint64_t entry_point);
  EFI_HOB_GUID_TYPE* AddGuid(const EFI_GUID& name, const void* data, size_t size);
  EFI_HOB_FIRMWARE_VOLUME* AddFv(uint64_t base, uint64_t length);
  EFI_HOB_FIRMWARE_VOLUME2* AddFv2(uint64_t base, uint64_t length, const EFI_GUID& fv_name,
                                   const EFI_GUID& file_name);
  EFI_HOB_CPU* AddCpu(uint8_t memory_bits, uint8_t io_bits);
  // Any record, with a header of the given type and length and `body` after
  // the 8-byte header (zero-filled up to `length`). For unknown types and for
  // malformed lists: `length` may be 0 or below 8.
  EFI_HOB_GENERIC_HEADER* AddRaw(uint16_t type, uint16_t length, const std::vector<uint8_t>& body = {});

  // Writes the end record and sets EfiFreeMemoryBottom just past it (or to
  // `free_bottom_override` when not 0). Returns the list's address.
  void* End(uint64_t free_bottom_override = 0);

  EFI_HOB_HANDOFF_INFO_TABLE* Phit() const { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(base_); }
  size_t Used() const { return used_; }

 private:
  void* Reserve(size_t length);
  uint8_t* base_;
  size_t capacity_;
  size_t used_ = 0;
};

}  // namespace host
