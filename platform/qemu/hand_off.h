// Writing the hand-off list for the core, in a buffer the stage reserved.
//
// The PHIT comes first; every record is 8-byte aligned and as long as its
// type; Finish writes the end record and the PHIT's memory fields. A record
// that does not fit marks the builder full instead of writing past the
// buffer; Finish then returns null.
#pragma once

#include "efi/hob.h"

class HandOffBuilder {
 public:
  HandOffBuilder(VOID* buffer, UINT64 capacity);

  void AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes, UINT64 start, UINT64 length);
  void AddAllocation(UINT64 base, UINT64 length, EFI_MEMORY_TYPE type, const EFI_GUID& name);
  void AddModule(UINT64 base, UINT64 length, const EFI_GUID& module_name, UINT64 entry_point);
  void AddVolume(UINT64 base, UINT64 length);
  void AddCpu(UINT8 memory_bits, UINT8 io_bits);
  void AddGuid(const EFI_GUID& name, const VOID* data, UINT64 size);

  // Ends the list. The PHIT describes [memory_bottom, memory_top) as the
  // stage's memory, of which [end of the list, free_top) is still free.
  // Returns the list, or null when a record did not fit.
  VOID* Finish(UINT64 memory_bottom, UINT64 memory_top, UINT64 free_top);

  bool Full() const { return full_; }
  UINT64 Used() const { return used_; }

 private:
  VOID* Reserve(UINT64 length);

  UINT8* base_;
  UINT64 capacity_;
  UINT64 used_ = 0;
  bool full_ = false;
};

// The memory-allocation name of the core's stack.
inline constexpr EFI_GUID EFI_HOB_MEMORY_ALLOC_STACK_GUID = MakeGuid("4ED4BF27-4092-42E9-807D-527B1D00C9BD");
