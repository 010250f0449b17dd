// Fuzzes the hand-off list check and the walks that rely on it. The input
// is the list itself, copied to a fixed address in the arena so that an
// EfiFreeMemoryBottom in a kept input means the same thing on every run;
// the arena bytes around the copy are poisoned (under AddressSanitizer), so
// a check or walk that reads outside the input is caught. Nothing but the
// input's own bytes is set.
//
// When the check passes, every walk must stay inside [list, bound), every
// record it visits must be as long as its type needs, and each lookup must
// return exactly the first matching record of the walk. The exception set-up
// then reads the vector hand-off record: every vector's hook attribute, the
// gates it installs and those it leaves are compared with a plain reading of
// the first such record, rows up to the end marker and never past the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arch/host/host_cpu.h"
#include "common/hand_off_list.h"
#include "diag/exception.h"
#include "guarded_window.h"

namespace {

using fuzz_window::kGuard;
using fuzz_window::kMaxInput;
using fuzz_window::Window;

const EFI_GUID kLooked[] = {
    EFI_VECTOR_HANDOFF_INFO_PPI_GUID,
    MakeGuid("4C19049F-4137-4DD3-9C10-8B97A83FFDFA"),  // memory type information
    MakeGuid("DAC3CB98-2295-412E-826D-FDEEA320CF31"),
    MakeGuid("EA296D92-0B69-423C-8C28-33B4E0A91268"),
    EFI_HOB_MEMORY_ALLOC_MODULE_GUID,
};

// The shortest record of each type that a reader of that type may rely on.
uint32_t NeededLength(const EFI_HOB_GENERIC_HEADER* h) {
  switch (h->HobType) {
    case EFI_HOB_TYPE_HANDOFF: return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return sizeof(EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION: return sizeof(EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV: return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_CPU: return sizeof(EFI_HOB_CPU);
    case EFI_HOB_TYPE_FV2: return sizeof(EFI_HOB_FIRMWARE_VOLUME2);
    default: return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

bool IsModuleRecord(const EFI_HOB_GENERIC_HEADER* h) {
  return h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
         CompareGuid(&reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor.Name,
                     &EFI_HOB_MEMORY_ALLOC_MODULE_GUID);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void WalkCheckedList(const void* list, UINTN bound) {
  const UINTN first = reinterpret_cast<UINTN>(list);
  // The walk, with every property the check promises.
  UINTN records = 0;
  UINTN last_end = first;
  EFI_HOB_GENERIC_HEADER* first_guid[sizeof(kLooked) / sizeof(kLooked[0])] = {};
  EFI_HOB_GENERIC_HEADER* first_of_type[4] = {};
  const UINT16 kTypes[4] = {EFI_HOB_TYPE_CPU, EFI_HOB_TYPE_FV, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0xFFFE};
  EFI_HOB_GENERIC_HEADER* module = nullptr;
  const EFI_GUID* some_name = nullptr;
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    const UINTN at = reinterpret_cast<UINTN>(h);
    Require(at == last_end);
    Require(at % 8 == 0);
    Require(h->HobLength >= NeededLength(h) && h->HobLength % 8 == 0);
    Require(h->HobLength <= bound - at);
    if (records == 0) Require(h->HobType == EFI_HOB_TYPE_HANDOFF);
    if (IsModuleRecord(h)) Require(h->HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE));
    if (IsModuleRecord(h) && module == nullptr) module = h;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      if (some_name == nullptr) some_name = &g->Name;
      for (size_t i = 0; i < sizeof(kLooked) / sizeof(kLooked[0]); ++i) {
        if (first_guid[i] == nullptr && CompareGuid(&g->Name, &kLooked[i])) first_guid[i] = h;
      }
    }
    for (size_t i = 0; i < 4; ++i) {
      if (first_of_type[i] == nullptr && h->HobType == kTypes[i]) first_of_type[i] = h;
    }
    last_end = at + h->HobLength;
    ++records;
  }
  // The end record follows the last one and fits before the bound.
  Require(bound - last_end >= sizeof(EFI_HOB_GENERIC_HEADER));
  Require(IsEndOfHobList(reinterpret_cast<const void*>(last_end)));

  for (size_t i = 0; i < sizeof(kLooked) / sizeof(kLooked[0]); ++i) {
    Require(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(FindGuidHob(&kLooked[i], list)) == first_guid[i]);
  }
  if (some_name != nullptr) {
    // A name the input carries: found from the start, and a search resumed
    // after the match finds a later record of that name or nothing.
    EFI_HOB_GUID_TYPE* found = FindGuidHob(some_name, list);
    Require(found != nullptr && CompareGuid(&found->Name, some_name));
    EFI_HOB_GUID_TYPE* next = FindGuidHob(some_name, NextHob(found));
    Require(next == nullptr || (reinterpret_cast<UINTN>(next) > reinterpret_cast<UINTN>(found) &&
                                reinterpret_cast<UINTN>(next) < last_end));
  }
  for (size_t i = 0; i < 4; ++i) Require(FindHobOfType(kTypes[i], list) == first_of_type[i]);
  Require(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(FindModuleAllocationHob(list)) == module);
}

UINT64 GateHandlerOf(const IA32_IDT_GATE& g) {
  return UINT64(g.OffsetLow) | (UINT64(g.OffsetMid) << 16) | (UINT64(g.OffsetHigh) << 32);
}

void CheckVectorHandOff(void* list) {
  // A gate table the earlier phase left: every handler a different value.
  static IA32_IDT_GATE idt[kExceptionVectorCount];
  for (UINT32 n = 0; n < kExceptionVectorCount; ++n) {
    idt[n] = IA32_IDT_GATE{};
    idt[n].OffsetLow = UINT16(0x1000 + n);
    idt[n].OffsetHigh = 0xABC;
    idt[n].TypeAttributes = 0x8F;
  }
  IA32_IDT_GATE before[kExceptionVectorCount];
  std::memcpy(before, idt, sizeof(idt));
  g_HostCpu.Idtr.Base = reinterpret_cast<UINT64>(idt);
  g_HostCpu.Idtr.Limit = UINT16(sizeof(idt) - 1);

  // The reading the rules give: the first record, whole rows only, up to
  // the end marker; an unknown attribute leaves every gate as it was.
  UINT32 want[kExceptionVectorCount];
  for (UINT32& w : want) w = 0xFFFFFFFFu;
  bool refused = false;
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (!CompareGuid(&g->Name, &EFI_VECTOR_HANDOFF_INFO_PPI_GUID)) continue;
    const size_t rows = (h->HobLength - sizeof(EFI_HOB_GUID_TYPE)) / sizeof(EFI_VECTOR_HANDOFF_INFO);
    const auto* data = reinterpret_cast<const uint8_t*>(g + 1);
    for (size_t i = 0; i < rows; ++i) {
      EFI_VECTOR_HANDOFF_INFO row;
      std::memcpy(&row, data + i * sizeof(row), sizeof(row));
      if (row.Attribute == EFI_VECTOR_HANDOFF_LAST_ENTRY) break;
      if (row.Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) {
        refused = true;
        break;
      }
      if (row.VectorNumber < kExceptionVectorCount) want[row.VectorNumber] = row.Attribute;
    }
    break;
  }

  SetUpExceptionHandlers(list);
  const StubDescriptor stubs = ExceptionStubs();
  for (UINT32 n = 0; n < kExceptionVectorCount; ++n) {
    Require(ExceptionVectorTable[n].HookAttribute == want[n]);
    const IA32_IDT_GATE& g = idt[n];
    if (refused || want[n] == EFI_VECTOR_HANDOFF_DO_NOT_HOOK) {
      Require(GateHandlerOf(g) == GateHandlerOf(before[n]) && g.TypeAttributes == before[n].TypeAttributes);
      continue;
    }
    Require(GateHandlerOf(g) == stubs.Stubs + stubs.StubSize * n && g.TypeAttributes == kInterruptGateType);
    if (want[n] == EFI_VECTOR_HANDOFF_HOOK_BEFORE || want[n] == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
      Require(ExceptionVectorTable[n].PreviousHandler == GateHandlerOf(before[n]));
    }
  }
  if (!refused) Require(HandledVectorCount == kExceptionVectorCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* window = Window();
  if (size > kMaxInput) return 0;
  uint8_t* list = window + kGuard;
  UNPOISON(list, size);
  if (size != 0) std::memcpy(list, data, size);
  const UINTN limit = reinterpret_cast<UINTN>(list) + size;

  HobListFault fault;
  const EFI_STATUS status = CheckHandOffList(list, limit, &fault);
  if (status == EFI_SUCCESS) {
    Require(fault.Reason == nullptr);
    const UINTN bound = PhitOf(list)->EfiFreeMemoryBottom;
    Require(bound <= limit);
    WalkCheckedList(list, bound);
    CheckVectorHandOff(list);
    // Without the limit the same bytes give the same answer: the bound lies
    // inside the input, so the unbounded check reads nothing more.
    Require(CheckHandOffList(list, nullptr) == EFI_SUCCESS);
  } else {
    Require(status == EFI_VOLUME_CORRUPTED && fault.Reason != nullptr);
    if (fault.Record != nullptr) {
      const UINTN at = reinterpret_cast<UINTN>(fault.Record);
      Require(at >= reinterpret_cast<UINTN>(list) && at < limit);
    }
    // A list whose bound lies inside the input is refused for the same
    // reason without the limit.
    if (size >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) && PhitOf(list)->EfiFreeMemoryBottom <= limit) {
      HobListFault unbounded;
      Require(CheckHandOffList(list, &unbounded) == EFI_VOLUME_CORRUPTED);
      Require(std::strcmp(unbounded.Reason, fault.Reason) == 0 && unbounded.Record == fault.Record);
    }
  }
  POISON(list, size);
  return 0;
}
