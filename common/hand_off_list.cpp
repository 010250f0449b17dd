/*
 * Validates a list of variable-length records and searches it. CheckHandOffList steps through the
 * list by each record's own length and tests it against the list's bound. The finders walk with
 * HobRange, which tests no bounds, so they need a list that has passed the check. They return
 * pointers into the list, not copies, so a result still designates the old list after HandOffList
 * moves.
 */
#include "common/hand_off_list.h"

constinit VOID* HandOffList = nullptr;

namespace {

// The shortest record that a reader of each type may rely on.
UINT32 MinimumLength(const EFI_HOB_GENERIC_HEADER* h) {
  switch (h->HobType) {
    case EFI_HOB_TYPE_HANDOFF: return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return sizeof(EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION: return sizeof(EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV: return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_CPU: return sizeof(EFI_HOB_CPU);
    case EFI_HOB_TYPE_FV2: return sizeof(EFI_HOB_FIRMWARE_VOLUME2);
    // Types not named above need only a header, so an unknown record is stepped over instead of
    // refused.
    default: return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

// The fault record is optional, and the reason is kept as a pointer, so it must be a string that
// outlives the call.
EFI_STATUS Refuse(HobListFault* fault, const char* reason, const EFI_HOB_GENERIC_HEADER* at) {
  if (fault) *fault = HobListFault{reason, at};
  return EFI_VOLUME_CORRUPTED;
}

}  // namespace

EFI_STATUS CheckHandOffList(const VOID* list, HobListFault* fault) {
  // An all-ones limit means that the buffer's end is unknown; the PHIT's own bound is then the
  // only one.
  return CheckHandOffList(list, ~UINTN{0}, fault);
}

EFI_STATUS CheckHandOffList(const VOID* list, UINTN limit, HobListFault* fault) {
  // Cleared first, so that after a success the reason is null.
  if (fault) *fault = HobListFault{nullptr, nullptr};
  if (list == nullptr) return Refuse(fault, "no hand-off list", nullptr);
  const auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  const UINTN first = reinterpret_cast<UINTN>(list);
  // Every record, the PHIT first, holds 64-bit fields: the list and each
  // record length keep them 8-byte aligned.
  if (first % 8 != 0) return Refuse(fault, "hand-off list is not 8-byte aligned", nullptr);
  // The comparison precedes the subtraction because the values are unsigned: a limit below the
  // start would wrap to a huge size and pass.
  if (limit < first || limit - first < sizeof(*phit)) {
    return Refuse(fault, "hand-off list buffer is too short for a PHIT record", nullptr);
  }
  if (phit->Header.HobType != EFI_HOB_TYPE_HANDOFF || phit->Header.HobLength < sizeof(*phit)) {
    return Refuse(fault, "hand-off list does not start with a PHIT record", &phit->Header);
  }
  const UINTN bound = phit->EfiFreeMemoryBottom;
  // The smallest list is a PHIT and an end header, 56 + 8 = 64 bytes.
  if (bound < first || bound - first < sizeof(*phit) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return Refuse(fault, "PHIT EfiFreeMemoryBottom leaves no room for the list", &phit->Header);
  }
  if (bound > limit) {
    return Refuse(fault, "PHIT EfiFreeMemoryBottom lies beyond the hand-off list's buffer", &phit->Header);
  }

  UINTN at = first;
  for (;;) {
    // A header must fit before the bound before any field of it is read.
    if (bound - at < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return Refuse(fault, "hand-off list has no end record before EfiFreeMemoryBottom", nullptr);
    }
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    // A length of 0 would keep the walk on the same record forever.
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return Refuse(fault, "hand-off record with a length below 8", h);
    }
    // With 24 bytes left, a length of 32 is refused. A length of 24 passes, but unless that is the
    // end record, the next round finds no room for a header. This test also keeps the subtraction
    // at the loop's top from wrapping.
    if (h->HobLength > bound - at) {
      return Refuse(fault, "hand-off record crosses EfiFreeMemoryBottom", h);
    }
    if (h->HobLength % 8 != 0) {
      return Refuse(fault, "hand-off record length is not a multiple of 8", h);
    }
    if (h->HobLength < MinimumLength(h)) {
      return Refuse(fault, "hand-off record too short for its type", h);
    }
    if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      const auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
      // The name can be read because the minimum length for this type has just been checked. This
      // GUID makes FindModuleAllocationHob treat the record as the longer module form, so that
      // length is required as well.
      if (CompareGuid(&m->AllocDescriptor.Name, &EFI_HOB_MEMORY_ALLOC_MODULE_GUID) &&
          h->HobLength < sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)) {
        return Refuse(fault, "module allocation record too short", h);
      }
    }
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_SUCCESS;
    at += h->HobLength;
  }
}

// The record at the start is examined too, so a search for the next match has to begin at NextHob
// of the last one.
EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* guid, const VOID* start) {
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(start)) {
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
    if (CompareGuid(&g->Name, guid)) return g;
  }
  return nullptr;
}

// Asking for the end record's type gives null, because the range stops before it.
EFI_HOB_GENERIC_HEADER* FindHobOfType(UINT16 type, const VOID* start) {
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(start)) {
    if (h->HobType == type) return h;
  }
  return nullptr;
}

EFI_HOB_MEMORY_ALLOCATION_MODULE* FindModuleAllocationHob(const VOID* list) {
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) continue;
    auto* m = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(h);
    // The name lies in the header that all allocation records share, so it can be compared before
    // the record is known to be the longer form.
    if (CompareGuid(&m->MemoryAllocationHeader.Name, &EFI_HOB_MEMORY_ALLOC_MODULE_GUID)) return m;
  }
  return nullptr;
}
