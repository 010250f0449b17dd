// The GCD memory and I/O space maps and their DXE services.
//
// Both maps share one engine: FindSpaceEntries locates the records a range
// covers, SplitSpaceEntry cuts the first and last of them at the range's
// edges (using two spare records allocated up front), the operation changes
// every record of the range, and SettleSpaceEntries merges what became equal
// and frees the spares that were not needed.
//
// Spare records and descriptor arrays are allocated before the GCD lock is
// taken: a pool allocation may need pages, and finding pages may admit
// untested memory, which takes GcdMemoryLock itself.
#include "memory/gcd.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"

constinit LIST_ENTRY MemorySpaceList = {&MemorySpaceList, &MemorySpaceList};
constinit LIST_ENTRY IoSpaceList = {&IoSpaceList, &IoSpaceList};
constinit PriorityLock GcdMemoryLock = MakePriorityLock(TPL_NOTIFY);
constinit PriorityLock GcdIoLock = MakePriorityLock(TPL_NOTIFY);
constinit EFI_HANDLE OwnImageHandle = nullptr;

namespace {

// Last address of each space; the maps tile [0, top].
constinit UINT64 MemorySpaceTop = 0;
constinit UINT64 IoSpaceTop = 0;

// Stands in for the core's image handle while no loaded-image record exists.
constinit UINT64 CoreOwnerStandIn = Tag64("core");

}  // namespace

EFI_HANDLE CoreOwnerHandle() { return OwnImageHandle != nullptr ? OwnImageHandle : &CoreOwnerStandIn; }

constinit const ResourceAttributeRow ResourceAttributeMap[15] = {
    {EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, EFI_MEMORY_UC, 1},
    {EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED, EFI_MEMORY_UCE, 1},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE, EFI_MEMORY_WC, 1},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE, EFI_MEMORY_WT, 1},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, EFI_MEMORY_WB, 1},
    {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE, EFI_MEMORY_RP, 1},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, EFI_MEMORY_WP, 1},
    {EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE, EFI_MEMORY_XP, 1},
    {EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE, EFI_MEMORY_RO, 1},
    {EFI_RESOURCE_ATTRIBUTE_PRESENT, PresentFlag, 0},
    {EFI_RESOURCE_ATTRIBUTE_INITIALIZED, InitializedFlag, 0},
    {EFI_RESOURCE_ATTRIBUTE_TESTED, TestedFlag, 0},
    {EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, EFI_MEMORY_NV, 1},
    {EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE, EFI_MEMORY_MORE_RELIABLE, 1},
    {0, 0, 0},
};

UINT64 ResourceToCapabilities(EFI_GCD_MEMORY_TYPE GcdMemoryType, UINT64 ResourceAttribute) {
  const bool system = GcdMemoryType == EfiGcdMemoryTypeSystemMemory || GcdMemoryType == EfiGcdMemoryTypeMoreReliable;
  UINT64 capabilities = 0;
  for (const ResourceAttributeRow* row = ResourceAttributeMap; row->ResourceBit != 0; ++row) {
    if (system && row->SystemMemory == 0) continue;
    if ((ResourceAttribute & row->ResourceBit) != 0) capabilities |= row->Capability;
  }
  return capabilities;
}

namespace {

bool IsMemoryOp(UINT32 operation) { return (operation & kGcdMemoryOp) != 0; }
LIST_ENTRY* MapOf(UINT32 operation) { return IsMemoryOp(operation) ? &MemorySpaceList : &IoSpaceList; }
PriorityLock* LockOf(UINT32 operation) { return IsMemoryOp(operation) ? &GcdMemoryLock : &GcdIoLock; }

bool HasOwner(const SpaceMapEntry* e) { return e->ImageHandle != nullptr; }

// The memory map attribute of memory with these GCD capabilities. The
// runtime bit is a matter of the memory type there, the ISA bit describes
// I/O decoding in the GCD map only, and the test-state flags are the core's
// own: none of them may be reported by GetMemoryMap.
UINT64 MapAttributeOf(UINT64 capabilities) {
  return capabilities & ~(EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID | PresentFlag | InitializedFlag | TestedFlag);
}

bool SameFields(const SpaceMapEntry* a, const SpaceMapEntry* b) {
  return a->Capabilities == b->Capabilities && a->Attributes == b->Attributes &&
         a->GcdMemoryType == b->GcdMemoryType && a->GcdIoType == b->GcdIoType && a->ImageHandle == b->ImageHandle &&
         a->DeviceHandle == b->DeviceHandle;
}

void FreeSpaceEntry(SpaceMapEntry* e) {
  e->Signature = 0;
  (void)FreePool(e);
}

// Two zero-filled spare records; both or neither.
bool AllocateSpares(SpaceMapEntry** top, SpaceMapEntry** bottom) {
  *top = static_cast<SpaceMapEntry*>(AllocateClearedPool(EfiBootServicesData, sizeof(SpaceMapEntry)));
  *bottom = static_cast<SpaceMapEntry*>(AllocateClearedPool(EfiBootServicesData, sizeof(SpaceMapEntry)));
  if (*top != nullptr && *bottom != nullptr) return true;
  if (*top != nullptr) (void)FreePool(*top);
  if (*bottom != nullptr) (void)FreePool(*bottom);
  *top = nullptr;
  *bottom = nullptr;
  return false;
}

void FreeSpares(SpaceMapEntry* top, SpaceMapEntry* bottom) {
  if (top != nullptr) (void)FreePool(top);
  if (bottom != nullptr) (void)FreePool(bottom);
}

// Cuts `e` so that it starts at `base` and ends at `last` (where those lie
// inside it); the cut-off pieces become `bottom` (before) and `top` (after).
void SplitSpaceEntry(SpaceMapEntry* e, UINT64 base, UINT64 last, SpaceMapEntry* top, SpaceMapEntry* bottom) {
  if (base > e->BaseAddress) {
    CopyMem(bottom, e, sizeof(SpaceMapEntry));
    e->BaseAddress = base;
    bottom->EndAddress = base - 1;
    InsertBefore(&e->Link, &bottom->Link);
  }
  if (last < e->EndAddress) {
    CopyMem(top, e, sizeof(SpaceMapEntry));
    top->BaseAddress = last + 1;
    e->EndAddress = last;
    InsertAfter(&e->Link, &top->Link);
  }
}

// Records that a change merged away or did not need. They are freed only
// after the map's lock is released (FreeAll): freeing may give a pool page
// back to the memory map, and a memory map change must never meet a held
// GCD lock when it needs a page for its own records.
class Discarded {
 public:
  Discarded() { InitializeListHead(&records_); }
  Discarded(const Discarded&) = delete;
  void Add(SpaceMapEntry* e) { InsertTailList(&records_, &e->Link); }
  void FreeAll() {
    while (!IsListEmpty(&records_)) {
      SpaceMapEntry* e = SpaceEntryOf(records_.ForwardLink);
      RemoveEntryList(&e->Link);
      FreeSpaceEntry(e);
    }
  }

 private:
  LIST_ENTRY records_;
};

void MergeSpaceNeighbour(SpaceMapEntry* e, bool forward, LIST_ENTRY* map, Discarded* discarded) {
  LIST_ENTRY* link = forward ? e->Link.ForwardLink : e->Link.BackLink;
  if (link == map) return;
  SpaceMapEntry* n = SpaceEntryOf(link);
  if (!SameFields(e, n)) return;
  if (forward) {
    e->EndAddress = n->EndAddress;
  } else {
    e->BaseAddress = n->BaseAddress;
  }
  RemoveEntryList(&n->Link);
  discarded->Add(n);
}

void SettleSpaceEntries(SpaceMapEntry* top, SpaceMapEntry* bottom, LIST_ENTRY* start, LIST_ENTRY* end,
                        LIST_ENTRY* map, Discarded* discarded) {
  if (top->Signature == 0) discarded->Add(top);
  if (bottom->Signature == 0) discarded->Add(bottom);
  for (LIST_ENTRY* link = start;; link = link->ForwardLink) {
    MergeSpaceNeighbour(SpaceEntryOf(link), false, map, discarded);
    if (link == end) break;
  }
  MergeSpaceNeighbour(SpaceEntryOf(end), true, map, discarded);
}

// Runs `change` on every record of [base, last], starting at `start` and
// ending at `end`, after cutting the edge records; then merges.
template <typename Change>
void ApplyToRange(LIST_ENTRY* map, LIST_ENTRY* start, LIST_ENTRY* end, UINT64 base, UINT64 last, SpaceMapEntry* top,
                  SpaceMapEntry* bottom, Discarded* discarded, Change change) {
  for (LIST_ENTRY* link = start;; link = link->ForwardLink) {
    SpaceMapEntry* e = SpaceEntryOf(link);
    SplitSpaceEntry(e, base, last, top, bottom);
    change(e);
    if (link == end) break;
  }
  SettleSpaceEntries(top, bottom, start, end, map, discarded);
}

// Last address of [base, base + length - 1], or false when the range is empty
// or runs past the top of the 64-bit space.
bool RangeLast(UINT64 base, UINT64 length, UINT64* last) {
  if (length == 0) return false;
  UINT64 sum;
  if (!AddFits(base, length - 1, &sum)) return false;
  *last = sum;
  return true;
}

bool Usable(const SpaceMapEntry* e, UINT32 operation, EFI_GCD_MEMORY_TYPE memory_type, EFI_GCD_IO_TYPE io_type) {
  if (HasOwner(e)) return false;
  return IsMemoryOp(operation) ? e->GcdMemoryType == memory_type : e->GcdIoType == io_type;
}

// The first record of [start, end] that is not usable, or null.
LIST_ENTRY* FirstUnusable(LIST_ENTRY* start, LIST_ENTRY* end, UINT32 operation, EFI_GCD_MEMORY_TYPE memory_type,
                          EFI_GCD_IO_TYPE io_type, bool backwards) {
  LIST_ENTRY* from = backwards ? end : start;
  LIST_ENTRY* to = backwards ? start : end;
  for (LIST_ENTRY* link = from;; link = backwards ? link->BackLink : link->ForwardLink) {
    if (!Usable(SpaceEntryOf(link), operation, memory_type, io_type)) return link;
    if (link == to) return nullptr;
  }
}

// The check of one record for a ChangeSpaceRange operation.
EFI_STATUS CheckRecord(UINT32 operation, const SpaceMapEntry* e, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                       UINT64 capabilities, UINT64 attributes) {
  switch (operation) {
    case kGcdAddMemory:
      return e->GcdMemoryType == EfiGcdMemoryTypeNonExistent && !HasOwner(e) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    case kGcdAddIo:
      return e->GcdIoType == EfiGcdIoTypeNonExistent && !HasOwner(e) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    case kGcdFreeMemory:
    case kGcdFreeIo:
      return HasOwner(e) ? EFI_SUCCESS : EFI_NOT_FOUND;
    case kGcdRemoveMemory:
      if (e->GcdMemoryType == EfiGcdMemoryTypeNonExistent) return EFI_NOT_FOUND;
      return HasOwner(e) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    case kGcdRemoveIo:
      if (e->GcdIoType == EfiGcdIoTypeNonExistent) return EFI_NOT_FOUND;
      return HasOwner(e) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    case kGcdSetMemoryAttributes:
      if ((attributes & EFI_MEMORY_RUNTIME) != 0 && (!IsAligned(base, kPageSize) || !IsAligned(length, kPageSize))) {
        return EFI_INVALID_PARAMETER;
      }
      return (e->Capabilities & attributes) == attributes ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case kGcdSetMemoryCapabilities:
      if (!IsAligned(base, kPageSize) || !IsAligned(length, kPageSize)) return EFI_INVALID_PARAMETER;
      return (capabilities & e->Attributes) == e->Attributes ? EFI_SUCCESS : EFI_UNSUPPORTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// The one cache or protection bit passed to the processor, or 0 for none.
UINT64 CpuAttributeOf(UINT64 attributes) {
  constexpr UINT64 kOrder[] = {EFI_MEMORY_UC, EFI_MEMORY_WC, EFI_MEMORY_WT, EFI_MEMORY_WB, EFI_MEMORY_WP};
  for (UINT64 bit : kOrder) {
    if ((attributes & bit) != 0) return bit;
  }
  return 0;
}

}  // namespace

EFI_STATUS FindSpaceEntries(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, LIST_ENTRY* map, LIST_ENTRY** start,
                            LIST_ENTRY** end) {
  UINT64 last;
  if (!RangeLast(BaseAddress, Length, &last)) return EFI_NOT_FOUND;
  LIST_ENTRY* link = map->ForwardLink;
  for (; link != map; link = link->ForwardLink) {
    const SpaceMapEntry* e = SpaceEntryOf(link);
    if (e->BaseAddress <= BaseAddress && BaseAddress <= e->EndAddress) break;
  }
  if (link == map) return EFI_NOT_FOUND;
  *start = link;
  for (; link != map; link = link->ForwardLink) {
    const SpaceMapEntry* e = SpaceEntryOf(link);
    if (e->BaseAddress <= last && last <= e->EndAddress) {
      *end = link;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

namespace {

// Checks every record of [BaseAddress, BaseAddress + Length - 1] for the
// operation; finds the range's start and end records on the way.
EFI_STATUS CheckSpaceRange(UINT32 Operation, LIST_ENTRY* map, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                           UINT64 Capabilities, UINT64 Attributes, LIST_ENTRY** start, LIST_ENTRY** end) {
  if (FindSpaceEntries(BaseAddress, Length, map, start, end) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  for (LIST_ENTRY* link = *start;; link = link->ForwardLink) {
    const EFI_STATUS status = CheckRecord(Operation, SpaceEntryOf(link), BaseAddress, Length, Capabilities, Attributes);
    if (status != EFI_SUCCESS) return status;
    if (link == *end) return EFI_SUCCESS;
  }
}

// Whether the operation changes what GetMemoryMap reports (types,
// capabilities and attributes of memory space; owners are not reported).
bool ChangesMemoryMap(UINT32 operation) {
  return operation == kGcdAddMemory || operation == kGcdRemoveMemory || operation == kGcdSetMemoryAttributes ||
         operation == kGcdSetMemoryCapabilities;
}

// The pages of [base, last], rounded outward: every page any byte of the
// range touches.
void OuterPages(UINT64 base, UINT64 last, UINT64* first_page, UINT64* last_page) {
  *first_page = AlignDown(base, kPageSize);
  *last_page = AlignDown(last, kPageSize) + (kPageSize - 1);
}

}  // namespace

EFI_STATUS ChangeSpaceRange(UINT32 Operation, EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_GCD_IO_TYPE GcdIoType,
                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Capabilities, UINT64 Attributes) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  LIST_ENTRY* map = MapOf(Operation);
  PriorityLock* lock = LockOf(Operation);

  SpaceMapEntry* top;
  SpaceMapEntry* bottom;
  const bool have_spares = AllocateSpares(&top, &bottom);

  AcquirePriorityLock(lock);
  LIST_ENTRY* start = nullptr;
  LIST_ENTRY* end = nullptr;
  EFI_STATUS status = CheckSpaceRange(Operation, map, BaseAddress, Length, Capabilities, Attributes, &start, &end);
  if (status == EFI_SUCCESS && !have_spares) status = EFI_OUT_OF_RESOURCES;
  if (status == EFI_SUCCESS && Operation == kGcdSetMemoryAttributes) {
    const UINT64 cpu_bit = CpuAttributeOf(Attributes);
    if (cpu_bit != 0) {
      EFI_CPU_ARCH_PROTOCOL* cpu = CpuArch;
      if (cpu == nullptr) {
        status = EFI_NOT_AVAILABLE_YET;
      } else {
        // The CPU driver runs without the GCD lock: it may read the map or
        // allocate pages (page-table splits do), and either takes the lock.
        // The records are proven again afterwards, since anything may have
        // changed them meanwhile.
        ReleasePriorityLock(lock);
        status = cpu->SetMemoryAttributes(cpu, BaseAddress, Length, cpu_bit);
        AcquirePriorityLock(lock);
        if (status == EFI_SUCCESS) {
          status = CheckSpaceRange(Operation, map, BaseAddress, Length, Capabilities, Attributes, &start, &end);
        }
      }
    }
  }
  const UINT64 last = BaseAddress + Length - 1;
  if (status == EFI_SUCCESS && (Operation == kGcdFreeMemory || Operation == kGcdRemoveMemory)) {
    // Memory leaving the core's hands leaves the memory map too, so that no
    // page of it is handed out again; allocated pages keep it where it is.
    UINT64 first_page, last_page;
    OuterPages(BaseAddress, last, &first_page, &last_page);
    AcquirePriorityLock(&MapLock);
    status = WithdrawFreeRange(first_page, last_page);
    ReleasePriorityLock(&MapLock);
  }
  if (status != EFI_SUCCESS) {
    ReleasePriorityLock(lock);
    FreeSpares(top, bottom);
    return status;
  }

  Discarded discarded;
  ApplyToRange(map, start, end, BaseAddress, last, top, bottom, &discarded, [&](SpaceMapEntry* e) {
    switch (Operation) {
      case kGcdAddMemory:
        e->GcdMemoryType = GcdMemoryType;
        e->Capabilities = Capabilities | EFI_MEMORY_RUNTIME |
                          (GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo ? EFI_MEMORY_ISA_VALID : 0);
        break;
      case kGcdAddIo:
        e->GcdIoType = GcdIoType;
        break;
      case kGcdFreeMemory:
      case kGcdFreeIo:
        e->ImageHandle = nullptr;
        e->DeviceHandle = nullptr;
        break;
      case kGcdRemoveMemory:
        e->GcdMemoryType = EfiGcdMemoryTypeNonExistent;
        e->Capabilities = 0;
        break;
      case kGcdRemoveIo:
        e->GcdIoType = EfiGcdIoTypeNonExistent;
        break;
      case kGcdSetMemoryAttributes:
        e->Attributes = Attributes;
        break;
      case kGcdSetMemoryCapabilities:
        e->Capabilities = Capabilities;
        break;
      default:
        break;
    }
  });
  if (ChangesMemoryMap(Operation)) {
    // GetMemoryMap reports reserved, persistent and runtime I/O space from
    // this map: its key must move with them, so that ExitBootServices never
    // accepts a map taken before the change.
    AcquirePriorityLock(&MapLock);
    NoteMemoryMapChange();
    ReleasePriorityLock(&MapLock);
  }
  ReleasePriorityLock(lock);
  discarded.FreeAll();
  return EFI_SUCCESS;
}

EFI_STATUS ClaimSpaceRange(UINT32 Operation, EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                           EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                           EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  if (GcdAllocateType >= EfiGcdMaxAllocateType || GcdMemoryType >= EfiGcdMemoryTypeMaximum ||
      GcdIoType >= EfiGcdIoTypeMaximum || BaseAddress == nullptr || ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Alignment >= 64) return EFI_NOT_FOUND;
  if (Length == 0) return EFI_INVALID_PARAMETER;

  LIST_ENTRY* map = MapOf(Operation);
  PriorityLock* lock = LockOf(Operation);
  const UINT64 mask = (UINT64{1} << Alignment) - 1;

  SpaceMapEntry* top;
  SpaceMapEntry* bottom;
  const bool have_spares = AllocateSpares(&top, &bottom);

  AcquirePriorityLock(lock);
  LIST_ENTRY* start = nullptr;
  LIST_ENTRY* end = nullptr;
  EFI_STATUS status = EFI_NOT_FOUND;
  UINT64 found = 0;

  if (GcdAllocateType == EfiGcdAllocateAddress) {
    found = *BaseAddress;
    if ((found & mask) == 0 && FindSpaceEntries(found, Length, map, &start, &end) == EFI_SUCCESS &&
        FirstUnusable(start, end, Operation, GcdMemoryType, GcdIoType, false) == nullptr) {
      status = EFI_SUCCESS;
    }
  } else if (!IsListEmpty(map)) {
    const bool top_down =
        GcdAllocateType == EfiGcdAllocateAnySearchTopDown || GcdAllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    const bool max_address = GcdAllocateType == EfiGcdAllocateMaxAddressSearchBottomUp ||
                             GcdAllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    const UINT64 limit = max_address ? *BaseAddress : SpaceEntryOf(map->BackLink)->EndAddress;
    LIST_ENTRY* link = top_down ? map->BackLink : map->ForwardLink;
    while (link != map) {
      const SpaceMapEntry* e = SpaceEntryOf(link);
      if (!Usable(e, Operation, GcdMemoryType, GcdIoType)) {
        link = top_down ? link->BackLink : link->ForwardLink;
        continue;
      }
      UINT64 candidate;
      if (top_down) {
        // The record is passed over when even its lowest range of Length
        // bytes ends above the limit; one ending exactly at the limit fits.
        UINT64 reach;
        if (!RangeLast(e->BaseAddress, Length, &reach) || reach > limit) {
          link = link->BackLink;
          continue;
        }
        if (e->EndAddress != ~UINT64{0} && Length > e->EndAddress + 1) break;
        candidate = (Min(e->EndAddress, limit) - Length + 1) & ~mask;
      } else {
        if (!AddFits(e->BaseAddress, mask, &candidate)) break;
        candidate &= ~mask;
        UINT64 candidate_last;
        if (!RangeLast(candidate, Length, &candidate_last) || candidate_last > limit) break;
      }
      if (FindSpaceEntries(candidate, Length, map, &start, &end) != EFI_SUCCESS) break;
      LIST_ENTRY* unusable = FirstUnusable(start, end, Operation, GcdMemoryType, GcdIoType, top_down);
      if (unusable == nullptr) {
        found = candidate;
        status = EFI_SUCCESS;
        break;
      }
      link = unusable;
    }
  }
  if (status == EFI_SUCCESS && !have_spares) status = EFI_OUT_OF_RESOURCES;
  if (status != EFI_SUCCESS) {
    ReleasePriorityLock(lock);
    FreeSpares(top, bottom);
    return status;
  }

  Discarded discarded;
  ApplyToRange(map, start, end, found, found + Length - 1, top, bottom, &discarded, [&](SpaceMapEntry* e) {
    e->ImageHandle = ImageHandle;
    e->DeviceHandle = DeviceHandle;
  });
  ReleasePriorityLock(lock);
  discarded.FreeAll();
  *BaseAddress = found;
  return EFI_SUCCESS;
}

// --- DXE services -------------------------------------------------------------

namespace {

// The memory map part of adding system memory: claims the page-aligned part
// for the core and adds it as free memory.
EFI_STATUS AdmitPages(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities) {
  EFI_PHYSICAL_ADDRESS at = base;
  EFI_STATUS status = AllocateMemorySpace(EfiGcdAllocateAddress, type, 12, length, &at, CoreOwnerHandle(), nullptr);
  if (status != EFI_SUCCESS) return status;
  AcquirePriorityLock(&MapLock);
  EFI_STATUS added = AddMapRange(EfiConventionalMemory, base, base + length - 1, MapAttributeOf(capabilities));
  (void)FlushEntryReserve();
  ReleasePriorityLock(&MapLock);
  if (!BinsReserved) ReserveTypeBins();
  // The range stays claimed in the GCD map even if the memory map could not
  // take it; the result is that of the claim, as for any partial addition.
  (void)added;
  return status;
}

}  // namespace

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Capabilities) {
  if (GcdMemoryType <= EfiGcdMemoryTypeNonExistent || GcdMemoryType >= EfiGcdMemoryTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = ChangeSpaceRange(kGcdAddMemory, GcdMemoryType, 0, BaseAddress, Length, Capabilities, 0);
  if (status != EFI_SUCCESS) return status;
  if (GcdMemoryType != EfiGcdMemoryTypeSystemMemory && GcdMemoryType != EfiGcdMemoryTypeMoreReliable) return status;

  // The range fits the space (ChangeSpaceRange found it), so its last byte
  // does not wrap. A range without a whole page inside admits nothing.
  const UINT64 last = BaseAddress + Length - 1;
  UINT64 page_base = 0;
  UINT64 page_length = 0;
  if (AddFits(BaseAddress, kPageSize - 1, &page_base)) {
    page_base = AlignDown(page_base, kPageSize);
    if (last >= page_base) {
      const UINT64 span = last - page_base;  // bytes from page_base to last, less one
      page_length = span == ~UINT64{0} ? AlignDown(span, kPageSize) : AlignDown(span + 1, kPageSize);
    }
  }

  // Nothing to admit: the GCD addition is the whole result.
  if (page_length == 0) return EFI_SUCCESS;
  status = AdmitPages(GcdMemoryType, page_base, page_length, Capabilities);
  if (status != EFI_SUCCESS) {
    for (UINT64 offset = 0; offset < page_length; offset += kPageSize) {
      status = AdmitPages(GcdMemoryType, page_base + offset, kPageSize, Capabilities);
    }
  }
  return status;
}

EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                      UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  return ClaimSpaceRange(kGcdAllocateMemory, GcdAllocateType, GcdMemoryType, 0, Alignment, Length, BaseAddress,
                         ImageHandle, DeviceHandle);
}

EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ChangeSpaceRange(kGcdFreeMemory, 0, 0, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ChangeSpaceRange(kGcdRemoveMemory, 0, 0, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  return ChangeSpaceRange(kGcdSetMemoryAttributes, 0, 0, BaseAddress, Length, 0, Attributes);
}

EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Capabilities) {
  EFI_STATUS status = ChangeSpaceRange(kGcdSetMemoryCapabilities, 0, 0, BaseAddress, Length, Capabilities, 0);
  if (status != EFI_SUCCESS) return status;
  // Every map record the range overlaps takes the attributes; pages of the
  // range outside the memory map (gaps, other kinds of space) stay outside.
  AcquirePriorityLock(&MapLock);
  SetRangeAttribute(BaseAddress, BaseAddress + Length - 1, MapAttributeOf(Capabilities));
  ReleasePriorityLock(&MapLock);
  return status;
}

EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  if (GcdIoType <= EfiGcdIoTypeNonExistent || GcdIoType >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  return ChangeSpaceRange(kGcdAddIo, 0, GcdIoType, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                  UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress, EFI_HANDLE ImageHandle,
                                  EFI_HANDLE DeviceHandle) {
  return ClaimSpaceRange(kGcdAllocateIo, GcdAllocateType, 0, GcdIoType, Alignment, Length, BaseAddress, ImageHandle,
                         DeviceHandle);
}

EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ChangeSpaceRange(kGcdFreeIo, 0, 0, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ChangeSpaceRange(kGcdRemoveIo, 0, 0, BaseAddress, Length, 0, 0);
}

namespace {

template <typename Descriptor, typename Fill>
EFI_STATUS LookUp(PriorityLock* lock, LIST_ENTRY* map, EFI_PHYSICAL_ADDRESS base, Descriptor* out, Fill fill) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  AcquirePriorityLock(lock);
  LIST_ENTRY* start;
  LIST_ENTRY* end;
  EFI_STATUS status = FindSpaceEntries(base, 1, map, &start, &end);
  if (status == EFI_SUCCESS) fill(out, SpaceEntryOf(start));
  ReleasePriorityLock(lock);
  return status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void FillMemoryDescriptor(EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d, const SpaceMapEntry* e) {
  d->BaseAddress = e->BaseAddress;
  d->Length = e->EndAddress - e->BaseAddress + 1;
  d->Capabilities = e->Capabilities;
  d->Attributes = e->Attributes;
  d->GcdMemoryType = e->GcdMemoryType;
  d->ImageHandle = e->ImageHandle;
  d->DeviceHandle = e->DeviceHandle;
}

void FillIoDescriptor(EFI_GCD_IO_SPACE_DESCRIPTOR* d, const SpaceMapEntry* e) {
  d->BaseAddress = e->BaseAddress;
  d->Length = e->EndAddress - e->BaseAddress + 1;
  d->GcdIoType = e->GcdIoType;
  d->ImageHandle = e->ImageHandle;
  d->DeviceHandle = e->DeviceHandle;
}

// Copies a map into a new pool array of descriptors. The array is allocated
// with the lock released (pool may need pages, and finding pages may take the
// GCD lock), so the count is taken again under the lock and the copy retried
// if the map changed meanwhile.
template <typename Descriptor, typename Fill>
EFI_STATUS CopyMap(PriorityLock* lock, LIST_ENTRY* map, UINTN* count, Descriptor** out, Fill fill) {
  if (count == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    AcquirePriorityLock(lock);
    const UINTN wanted = CountListEntriesSlow(map);
    ReleasePriorityLock(lock);

    Descriptor* array = nullptr;
    if (wanted != 0) {
      array = static_cast<Descriptor*>(AllocateClearedPool(EfiBootServicesData, wanted * sizeof(Descriptor)));
      if (array == nullptr) {
        *count = wanted;
        *out = nullptr;
        return EFI_OUT_OF_RESOURCES;
      }
    }
    AcquirePriorityLock(lock);
    const UINTN now = CountListEntriesSlow(map);
    if (now == wanted) {
      UINTN i = 0;
      for (SpaceMapEntry* e : SPACE_MAP_RANGE(map)) fill(&array[i++], e);
      ReleasePriorityLock(lock);
      *count = now;
      *out = array;
      return EFI_SUCCESS;
    }
    ReleasePriorityLock(lock);
    if (array != nullptr) (void)FreePool(array);
  }
}

}  // namespace

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  return LookUp(&GcdMemoryLock, &MemorySpaceList, BaseAddress, Descriptor, FillMemoryDescriptor);
}

EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor) {
  return LookUp(&GcdIoLock, &IoSpaceList, BaseAddress, Descriptor, FillIoDescriptor);
}

EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  return CopyMap(&GcdMemoryLock, &MemorySpaceList, NumberOfDescriptors, MemorySpaceMap, FillMemoryDescriptor);
}

EFI_STATUS EFIAPI GetIoSpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap) {
  return CopyMap(&GcdIoLock, &IoSpaceList, NumberOfDescriptors, IoSpaceMap, FillIoDescriptor);
}

// --- Invariants -----------------------------------------------------------------

namespace {

bool CheckMap(LIST_ENTRY* map, UINT64 top, bool memory, const char** why) {
  if (IsListEmpty(map)) {
    *why = "map is empty";
    return false;
  }
  const SpaceMapEntry* previous = nullptr;
  for (const SpaceMapEntry* e : SPACE_MAP_RANGE(map)) {
    if (e->Signature != kSpaceMapEntrySignature) {
      *why = "record without its tag";
      return false;
    }
    if (e->Link.ForwardLink->BackLink != &e->Link || e->Link.BackLink->ForwardLink != &e->Link) {
      *why = "broken links";
      return false;
    }
    if (e->EndAddress < e->BaseAddress) {
      *why = "record ends before it starts";
      return false;
    }
    if (previous == nullptr) {
      if (e->BaseAddress != 0) {
        *why = "map does not start at 0";
        return false;
      }
    } else {
      if (previous->EndAddress == ~UINT64{0} || e->BaseAddress != previous->EndAddress + 1) {
        *why = "gap or overlap between neighbours";
        return false;
      }
      if (SameFields(previous, e)) {
        *why = "equal neighbours not merged";
        return false;
      }
    }
    if (memory ? (e->GcdIoType != 0 || e->GcdMemoryType >= EfiGcdMemoryTypeMaximum)
               : (e->GcdMemoryType != 0 || e->GcdIoType >= EfiGcdIoTypeMaximum || e->Capabilities != 0 ||
                  e->Attributes != 0)) {
      *why = "record of the wrong space";
      return false;
    }
    previous = e;
  }
  if (previous->EndAddress != top) {
    *why = "map does not reach the top of its space";
    return false;
  }
  return true;
}

// A map of one non-existent record covering [0, top].
bool StartMap(LIST_ENTRY* map, UINT64 top) {
  auto* e = static_cast<SpaceMapEntry*>(AllocateClearedPool(EfiBootServicesData, sizeof(SpaceMapEntry)));
  if (e == nullptr) return false;
  e->Signature = kSpaceMapEntrySignature;
  e->BaseAddress = 0;
  e->EndAddress = top;
  InitializeListHead(map);
  InsertTailList(map, &e->Link);
  return true;
}

}  // namespace

UINT64 SpaceTopOf(UINT8 Width) { return Width >= 64 ? ~UINT64{0} : (UINT64{1} << Width) - 1; }

bool CheckGcdInvariants(const char** why) {
  const char* ignored;
  if (why == nullptr) why = &ignored;
  return CheckMap(&MemorySpaceList, MemorySpaceTop, true, why) && CheckMap(&IoSpaceList, IoSpaceTop, false, why);
}

// --- Start-up -------------------------------------------------------------------

namespace {

bool IsSystemType(EFI_GCD_MEMORY_TYPE type) {
  return type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable;
}

// The GCD type a resource descriptor of system memory is added as, or
// EfiGcdMemoryTypeNonExistent when it is not added.
EFI_GCD_MEMORY_TYPE SystemResourceType(UINT32 attribute) {
  if ((attribute & EFI_RESOURCE_ATTRIBUTE_PERSISTENT) != 0) return EfiGcdMemoryTypePersistent;
  const UINT32 state = attribute & 0x85C387u;
  if (state == 7) {
    return (attribute & EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE) != 0 ? EfiGcdMemoryTypeMoreReliable
                                                                     : EfiGcdMemoryTypeSystemMemory;
  }
  if (state == 1 || state == 3) return EfiGcdMemoryTypeReserved;
  return EfiGcdMemoryTypeNonExistent;
}

}  // namespace

EFI_GCD_MEMORY_TYPE ResourceMemoryType(const EFI_HOB_RESOURCE_DESCRIPTOR* Resource) {
  switch (Resource->ResourceType) {
    case EFI_RESOURCE_SYSTEM_MEMORY:
      return SystemResourceType(Resource->ResourceAttribute);
    case EFI_RESOURCE_MEMORY_MAPPED_IO:
    case EFI_RESOURCE_FIRMWARE_DEVICE:
      return EfiGcdMemoryTypeMemoryMappedIo;
    case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT:
    case EFI_RESOURCE_MEMORY_RESERVED:
      return EfiGcdMemoryTypeReserved;
    default:
      return EfiGcdMemoryTypeNonExistent;
  }
}

namespace {

void AddResource(const EFI_HOB_RESOURCE_DESCRIPTOR* r) {
  switch (r->ResourceType) {
    case EFI_RESOURCE_IO:
      (void)AddIoSpace(EfiGcdIoTypeIo, r->PhysicalStart, r->ResourceLength);
      return;
    case EFI_RESOURCE_IO_RESERVED:
      (void)AddIoSpace(EfiGcdIoTypeReserved, r->PhysicalStart, r->ResourceLength);
      return;
    default:
      break;
  }
  const EFI_GCD_MEMORY_TYPE memory_type = ResourceMemoryType(r);
  if (memory_type == EfiGcdMemoryTypeNonExistent) return;
  UINT64 capabilities = ResourceToCapabilities(memory_type, r->ResourceAttribute);
  // The test-state flags describe memory: a reserved or I/O resource that
  // says it is present and initialised must not look like untested memory,
  // which AdmitUntestedMemory would hand out as free pages.
  if (r->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) capabilities &= ~(PresentFlag | InitializedFlag | TestedFlag);
  (void)ChangeSpaceRange(kGcdAddMemory, memory_type, 0, r->PhysicalStart, r->ResourceLength, capabilities, 0);
}

// Claims a range the earlier phase allocated; for system memory the range
// also enters the memory map with the type it was allocated as.
void ClaimAllocation(const EFI_HOB_MEMORY_ALLOCATION* a) {
  const EFI_HOB_MEMORY_ALLOCATION_HEADER& m = a->AllocDescriptor;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  if (GetMemorySpaceDescriptor(m.MemoryBaseAddress, &d) != EFI_SUCCESS) return;
  EFI_PHYSICAL_ADDRESS base = m.MemoryBaseAddress;
  if (AllocateMemorySpace(EfiGcdAllocateAddress, d.GcdMemoryType, 0, m.MemoryLength, &base, CoreOwnerHandle(),
                          nullptr) != EFI_SUCCESS) {
    return;
  }
  if (!IsSystemType(d.GcdMemoryType)) return;
  // An allocation shorter than a page has no page to give the memory map.
  const UINT64 pages = m.MemoryLength / kPageSize;
  if (pages == 0) return;
  AddTypedRange(m.MemoryType, m.MemoryBaseAddress, pages, MapAttributeOf(d.Capabilities));
}

// Adds one free GCD system memory range (rounded inward to pages) to the
// memory map and claims it for the core.
void AdmitFreeRange(UINT64 start, UINT64 last, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d) {
  AcquirePriorityLock(&MapLock);
  (void)AddMapRange(EfiConventionalMemory, start, last, MapAttributeOf(d.Capabilities));
  (void)FlushEntryReserve();
  ReleasePriorityLock(&MapLock);
  if (!BinsReserved) ReserveTypeBins();
  EFI_PHYSICAL_ADDRESS base = start;
  (void)AllocateMemorySpace(EfiGcdAllocateAddress, d.GcdMemoryType, 0, last - start + 1, &base, CoreOwnerHandle(),
                            nullptr);
}

// The page-rounded range of a descriptor: false when no whole page is inside.
bool PageRange(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d, UINT64* start, UINT64* last) {
  UINT64 first;
  if (!AddFits(d.BaseAddress, kPageSize - 1, &first)) return false;
  first = AlignDown(first, kPageSize);
  const UINT64 end_excl = d.BaseAddress + d.Length;  // 0 when the record reaches the very top
  const UINT64 stop = end_excl == 0 ? AlignDown(~UINT64{0}, kPageSize) : AlignDown(end_excl, kPageSize);
  if (stop <= first) return false;
  *start = first;
  *last = stop - 1;
  return true;
}

}  // namespace

EFI_STATUS BuildSpaceMaps(VOID** hand_off_list, EFI_PHYSICAL_ADDRESS first_base, UINT64 first_length) {
  VOID* list = *hand_off_list;
  const auto* cpu = reinterpret_cast<const EFI_HOB_CPU*>(FindHobOfType(EFI_HOB_TYPE_CPU, list));
  if (cpu == nullptr) return EFI_NOT_FOUND;
  MemorySpaceTop = SpaceTopOf(cpu->SizeOfMemorySpace);
  IoSpaceTop = SpaceTopOf(cpu->SizeOfIoSpace);
  if (!StartMap(&MemorySpaceList, MemorySpaceTop) || !StartMap(&IoSpaceList, IoSpaceTop)) return EFI_OUT_OF_RESOURCES;

  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) AddResource(reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(h));
  }

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR first;
  if (first_length != 0 && GetMemorySpaceDescriptor(first_base, &first) == EFI_SUCCESS) {
    EFI_PHYSICAL_ADDRESS base = first_base;
    (void)AllocateMemorySpace(EfiGcdAllocateAddress, first.GcdMemoryType, 0, first_length, &base, CoreOwnerHandle(),
                              nullptr);
  }

  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      ClaimAllocation(reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h));
    } else if (h->HobType == EFI_HOB_TYPE_FV) {
      const auto* fv = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(h);
      EFI_PHYSICAL_ADDRESS base = fv->BaseAddress;
      (void)AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, fv->Length, &base,
                                CoreOwnerHandle(), nullptr);
    }
  }

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  EFI_STATUS status = GetMemorySpaceMap(&count, &map);
  if (status != EFI_SUCCESS) return status;

  // The list itself occupies [list, EfiFreeMemoryBottom). Every free range
  // that touches it waits until the list has been copied; a list lying
  // across two GCD records would otherwise be freed before it is read.
  const UINT64 list_start = PointerToAddress(list);
  const UINT64 list_stop = PhitOf(list)->EfiFreeMemoryBottom;
  auto holds_list = [&](UINT64 start, UINT64 last) { return start < list_stop && last + 1 > list_start; };

  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d = map[i];
    UINT64 start, last;
    if (!IsSystemType(d.GcdMemoryType) || d.ImageHandle != nullptr || !PageRange(d, &start, &last)) continue;
    if (holds_list(start, last)) continue;
    AdmitFreeRange(start, last, d);
  }

  const UINT64 list_size = list_stop > list_start ? list_stop - list_start : 0;
  VOID* copy = list_size != 0 ? DuplicatePool(EfiBootServicesData, list_size, list) : nullptr;
  if (copy == nullptr) {
    // Without a copy the old list stays in use, and its memory stays out of
    // the memory map.
    (void)FreePool(map);
    return EFI_OUT_OF_RESOURCES;
  }
  HandOffList = copy;
  *hand_off_list = copy;

  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d = map[i];
    UINT64 start, last;
    if (!IsSystemType(d.GcdMemoryType) || d.ImageHandle != nullptr || !PageRange(d, &start, &last)) continue;
    if (holds_list(start, last)) AdmitFreeRange(start, last, d);
  }
  (void)FreePool(map);
  return EFI_SUCCESS;
}
