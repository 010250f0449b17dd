// The hand-off block list: the core's only input.
//
// Rules: the list is checked once at entry (CheckHandOffList); every walk
// after that relies on the check and stops at the end record. Walks always
// start from the current value of HandOffList, which moves when the list is
// copied into pool.
#pragma once

#include "efi/hob.h"

// Address of the list the core currently uses.
extern VOID* HandOffList;

inline EFI_HOB_GENERIC_HEADER* NextHob(const VOID* hob) {
  const auto* h = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINTN>(h) + h->HobLength);
}
inline bool IsEndOfHobList(const VOID* hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST;
}

// Walks the records of a checked list from `start`, stopping before the end record:
//   for (EFI_HOB_GENERIC_HEADER* h : HobRange(HandOffList)) ...
class HobRange {
 public:
  explicit HobRange(const VOID* start) : start_(static_cast<EFI_HOB_GENERIC_HEADER*>(const_cast<VOID*>(start))) {}
  class Iterator {
   public:
    explicit Iterator(EFI_HOB_GENERIC_HEADER* at) : at_(at) {}
    EFI_HOB_GENERIC_HEADER* operator*() const { return at_; }
    Iterator& operator++() {
      at_ = NextHob(at_);
      return *this;
    }
    bool operator!=(const Iterator&) const { return !IsEndOfHobList(at_); }

   private:
    EFI_HOB_GENERIC_HEADER* at_;
  };
  Iterator begin() const { return Iterator(start_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  EFI_HOB_GENERIC_HEADER* start_;
};

// Why a list was refused; null when it is sound.
struct HobListFault {
  const char* Reason;
  const EFI_HOB_GENERIC_HEADER* Record;  // the offending record, if any
};

// Checks a whole list before anything relies on it: the first record is a
// PHIT, every record is at least as long as its type needs, no record crosses
// the PHIT's EfiFreeMemoryBottom, and an end record comes before that bound.
// Returns EFI_SUCCESS, or EFI_VOLUME_CORRUPTED with `fault` filled in.
// Record lengths must be multiples of 8 (the list itself 8-byte aligned).
[[nodiscard]] EFI_STATUS CheckHandOffList(const VOID* list, HobListFault* fault);
// The same for a list whose caller knows the buffer holding it: nothing at or
// past `limit` (one past the buffer's last byte) is read, and a PHIT whose
// EfiFreeMemoryBottom lies beyond it is refused instead of followed.
[[nodiscard]] EFI_STATUS CheckHandOffList(const VOID* list, UINTN limit, HobListFault* fault);

// First GUID extension record at or after `start` whose Name is `guid`, or null.
EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* guid, const VOID* start);
// First record of `type` at or after `start`, or null.
EFI_HOB_GENERIC_HEADER* FindHobOfType(UINT16 type, const VOID* start);
// The core's own module allocation record (first match), or null.
EFI_HOB_MEMORY_ALLOCATION_MODULE* FindModuleAllocationHob(const VOID* list);

inline EFI_HOB_HANDOFF_INFO_TABLE* PhitOf(const VOID* list) {
  return static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(const_cast<VOID*>(list));
}
