// The memory map and the page allocator: typed page ranges in one sorted
// list, the type bins, and the page services on top of them.
#include "base/memory_routines.h"
#include "base/util.h"
#include "memory/attributes_table.h"
#include "memory/memory_init.h"
#include "memory/memory_internal.h"

namespace {

constexpr UINT64 kAllOnes = ~UINT64{0};
// Above this page count, Pages x 4096 no longer fits in 64 bits.
constexpr UINT64 kMaxPages = 0xFFFFFFFFFFFFFull;

constexpr TypeBinRecord MakeBin(UINT8 reported, UINT8 runtime) {
  return TypeBinRecord{0, kAllOnes, 0, 0, EfiMaxMemoryType, reported, runtime};
}

inline MemoryRangeEntry* EntryOf(LIST_ENTRY* link) { return CONTAINER_OF(link, MemoryRangeEntry, Link); }

constinit UINTN FlushGuard = 0;

// Clearing the first page is the one write to address 0 the core makes; the
// asm hides the constant from the optimiser, which would otherwise treat it
// as a null dereference.
void ClearPageZero() {
  UINT64 zero = 0;
  asm volatile("" : "+r"(zero));
  FillZero(AddressToPointer<VOID>(zero), kPageSize);
}

bool IsRuntimeBinType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiACPIReclaimMemory ||
         type == EfiACPIMemoryNVS;
}

bool InBinOrDefaultRange(EFI_MEMORY_TYPE type, UINT64 address) {
  const TypeBinRecord& bin = TypeBin[type];
  if (address >= bin.BinStart && address <= bin.BinEnd) return true;
  return address >= DefaultRangeBottom && address <= DefaultRangeTop;
}

// Pages-in-use accounting of one converted piece, with the peak written back
// into the type's row of TypeReserveList. Each piece counts its own pages,
// not the whole request's: a request that spans several map records would
// otherwise be counted once per record, and a conversion that stops part-way
// would count pages it never converted.
void AccountConversion(EFI_MEMORY_TYPE old_type, EFI_MEMORY_TYPE new_type, UINT64 start, UINT64 pages) {
  if (old_type < EfiMaxMemoryType && InBinOrDefaultRange(old_type, start)) {
    TypeBinRecord& bin = TypeBin[old_type];
    bin.PagesInUse = bin.PagesInUse > pages ? bin.PagesInUse - pages : 0;
  }
  if (new_type < EfiMaxMemoryType && InBinOrDefaultRange(new_type, start)) {
    TypeBinRecord& bin = TypeBin[new_type];
    bin.PagesInUse += pages;
    // Only a row that names this type receives its peak: before the bins are
    // reserved ReserveIndex points at the end row, which must stay intact.
    if (bin.ReserveIndex < kTypeReserveRows) {
      EFI_MEMORY_TYPE_INFORMATION& row = TypeReserveList[bin.ReserveIndex];
      if (row.Type == new_type && bin.PagesInUse > row.NumberOfPages) {
        // The row's count is 32 bits wide: a larger peak stays at its maximum
        // instead of wrapping to a small number.
        row.NumberOfPages = static_cast<UINT32>(Min<UINT64>(bin.PagesInUse, 0xFFFFFFFF));
      }
    }
  }
}

MemoryRangeEntry* TakeReserveEntry();

// Every record enters the map (before `position`) and leaves it through
// these two, which keep the index of free records.
void LinkRecord(LIST_ENTRY* position, MemoryRangeEntry* e) {
  InsertBefore(position, &e->Link);
  if (e->Type != EfiConventionalMemory || !FreeRangesComplete) return;
  if (FreeRangeCount == kFreeRangeCapacity) {
    FreeRangesComplete = false;
    return;
  }
  FreeRanges[FreeRangeCount++] = e;
}

void UnlinkRecord(MemoryRangeEntry* e) {
  RemoveEntryList(&e->Link);
  e->Link.ForwardLink = nullptr;
  if (e->Type != EfiConventionalMemory || !FreeRangesComplete) return;
  for (UINTN i = 0; i < FreeRangeCount; ++i) {
    if (FreeRanges[i] == e) {
      FreeRanges[i] = FreeRanges[--FreeRangeCount];
      return;
    }
  }
}

// Takes [first, last] out of the middle of a record: the record keeps what
// lies below, a reserve record (returned) what lies above.
MemoryRangeEntry* CutOutMiddle(MemoryRangeEntry* record, UINT64 first, UINT64 last) {
  MemoryRangeEntry* upper = TakeReserveEntry();
  upper->Type = record->Type;
  upper->Attribute = record->Attribute;
  upper->Start = last + 1;
  upper->End = record->End;
  LinkRecord(&MemoryMapList, upper);
  record->End = first - 1;
  return upper;
}

MemoryRangeEntry* TakeReserveEntry() {
  MemoryRangeEntry* entry = &EntryReserve[ReserveDepth++];
  entry->Signature = kMemoryRangeTag;
  entry->PageBacked = 0;
  entry->VirtualStart = 0;
  return entry;
}

void RefillSpareList(UINT64 page) {
  if (RecordPagesComplete && RecordPageCount < kRecordPageCapacity) {
    RecordPages[RecordPageCount++] = page;
  } else {
    RecordPagesComplete = false;
  }
  auto* records = AddressToPointer<MemoryRangeEntry>(page);
  for (UINTN i = 0; i < kRecordsPerSparePage; ++i) {
    records[i].Signature = kMemoryRangeTag;
    records[i].PageBacked = 1;
    InsertTailList(&SpareEntryList, &records[i].Link);
  }
}

void InsertSorted(MemoryRangeEntry* copy) {
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->PageBacked == 1 && e->Start > copy->Start) {
      LinkRecord(&e->Link, copy);
      return;
    }
  }
  LinkRecord(&MemoryMapList, copy);
}

// Calls `visit` (until it returns false) on every record that can overlap or
// adjoin a range ending at `last`, each once, and on few more: the
// page-backed records keep ascending Start order among themselves, so their
// walk ends at the first that starts beyond last + 1; the reserve records
// still in the map (taken below ReserveDepth and not unlinked) may sit
// anywhere and are looked at in EntryReserve.
template <typename Visit>
void VisitRecordsNear(UINT64 last, Visit visit) {
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->PageBacked == 0) continue;
    if (last != kAllOnes && e->Start > last + 1) break;
    if (!visit(e)) return;
  }
  for (UINTN i = 0; i < ReserveDepth; ++i) {
    MemoryRangeEntry* e = &EntryReserve[i];
    if (e->Link.ForwardLink != nullptr && !visit(e)) return;
  }
}

void PublishIfRuntime(EFI_MEMORY_TYPE type) {
  if (MemoryAttributesTableLive && MemoryAttributesTablePublisher != nullptr &&
      (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData)) {
    MemoryAttributesTablePublisher();
  }
}

}  // namespace

constinit PriorityLock MapLock = MakePriorityLock(TPL_NOTIFY);
constinit MemoryRangeEntry* FreeRanges[kFreeRangeCapacity] = {};
constinit UINTN FreeRangeCount = 0;
constinit bool FreeRangesComplete = true;
constinit UINT64 RecordPages[kRecordPageCapacity] = {};
constinit UINTN RecordPageCount = 0;
constinit bool RecordPagesComplete = true;
constinit LIST_ENTRY MemoryMapList = {&MemoryMapList, &MemoryMapList};
constinit LIST_ENTRY SpareEntryList = {&SpareEntryList, &SpareEntryList};
constinit MemoryRangeEntry EntryReserve[kEntryReserveSize] = {};
constinit UINTN ReserveDepth = 0;
constinit UINT64 MapKeyCounter = 0;
constinit MemoryMapChange MemoryMapChangeHook = nullptr;
constinit UINT64 LastUnbinnedRuntimeKey = 0;

constinit TypeBinRecord TypeBin[kTypeBinCount] = {
    MakeBin(1, 0),  // EfiReservedMemoryType
    MakeBin(0, 0),  // EfiLoaderCode
    MakeBin(0, 0),  // EfiLoaderData
    MakeBin(0, 0),  // EfiBootServicesCode
    MakeBin(1, 0),  // EfiBootServicesData
    MakeBin(1, 1),  // EfiRuntimeServicesCode
    MakeBin(1, 1),  // EfiRuntimeServicesData
    MakeBin(0, 0),  // EfiConventionalMemory
    MakeBin(0, 0),  // EfiUnusableMemory
    MakeBin(1, 0),  // EfiACPIReclaimMemory
    MakeBin(1, 0),  // EfiACPIMemoryNVS
    MakeBin(0, 0),  // EfiMemoryMappedIO
    MakeBin(0, 0),  // EfiMemoryMappedIOPortSpace
    MakeBin(1, 1),  // EfiPalCode
    MakeBin(0, 0),  // EfiPersistentMemory
    MakeBin(0, 0),  // EfiMaxMemoryType: never used, keeps the table 16 long
};
constinit UINT64 DefaultRangeTop = kAllOnes;
constinit UINT64 DefaultRangeBottom = kAllOnes;
constinit bool BinsReserved = false;

constinit EFI_MEMORY_TYPE_INFORMATION TypeReserveList[kTypeReserveRows + 1] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},
    {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {15, 0},
};

constinit bool MemoryAttributesTableLive = false;
using PublisherFn = void (*)();
constinit PublisherFn MemoryAttributesTablePublisher = PublishMemoryAttributesTable;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void NoteMemoryMapChange() {
  ++MapKeyCounter;
  if (MemoryMapChangeHook != nullptr) MemoryMapChangeHook();
}

EFI_STATUS AddMapRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute) {
  // A malformed or overlapping range, or an exhausted reserve, is refused
  // before anything changes.
  if (End < Start || !IsAligned(Start, kPageSize) || !IsAligned(End + 1, kPageSize)) return EFI_INVALID_PARAMETER;
  if (ReserveDepth >= kEntryReserveSize) return EFI_OUT_OF_RESOURCES;

  MemoryRangeEntry* below = nullptr;
  MemoryRangeEntry* above = nullptr;
  bool overlaps = false;
  VisitRecordsNear(End, [&](MemoryRangeEntry* e) {
    if (e->Start <= End && e->End >= Start) {
      overlaps = true;
      return false;
    }
    if (e->Type != Type || e->Attribute != Attribute) return true;
    if (e->End != kAllOnes && e->End + 1 == Start) below = e;
    if (End != kAllOnes && e->Start == End + 1) above = e;
    return true;
  });
  if (overlaps) return EFI_INVALID_PARAMETER;

  if (Type == EfiConventionalMemory && Start == 0 && End >= 0xFFF) ClearPageZero();
  NoteMemoryMapChange();

  if (below != nullptr) {
    Start = below->Start;
    DropMapRecord(below);
  }
  if (above != nullptr) {
    End = above->End;
    DropMapRecord(above);
  }

  MemoryRangeEntry* entry = TakeReserveEntry();
  entry->Type = Type;
  entry->Start = Start;
  entry->End = End;
  entry->Attribute = Attribute;
  LinkRecord(&MemoryMapList, entry);
  return EFI_SUCCESS;
}

void DropMapRecord(MemoryRangeEntry* Entry) {
  UnlinkRecord(Entry);
  if (Entry->PageBacked == 1) InsertTailList(&SpareEntryList, &Entry->Link);
}

void ForgetMemoryMap() {
  InitializeListHead(&MemoryMapList);
  InitializeListHead(&SpareEntryList);
  ReserveDepth = 0;
  FreeRangeCount = 0;
  FreeRangesComplete = true;
  RecordPageCount = 0;
  RecordPagesComplete = true;
}

EFI_STATUS FlushEntryReserve() {
  if (FlushGuard != 0) return EFI_SUCCESS;
  FlushGuard = 1;
  EFI_STATUS status = EFI_SUCCESS;
  while (ReserveDepth > 0) {
    if (IsListEmpty(&SpareEntryList)) {
      // This allocation adds records to the reserve itself; the loop moves
      // them too.
      const UINT64 page = AllocateCorePages(EfiBootServicesData, 1, kPageSize);
      if (page == 0) {
        // The pending records stay valid where they are.
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      RefillSpareList(page);
      continue;
    }
    MemoryRangeEntry* spare = EntryOf(SpareEntryList.ForwardLink);
    RemoveEntryList(&spare->Link);

    MemoryRangeEntry* pending = &EntryReserve[--ReserveDepth];
    if (pending->Link.ForwardLink == nullptr) {
      InsertTailList(&SpareEntryList, &spare->Link);
      continue;
    }
    UnlinkRecord(pending);
    spare->Signature = kMemoryRangeTag;
    spare->PageBacked = 1;
    spare->Type = pending->Type;
    spare->Start = pending->Start;
    spare->End = pending->End;
    spare->VirtualStart = pending->VirtualStart;
    spare->Attribute = pending->Attribute;
    InsertSorted(spare);
  }
  FlushGuard = 0;
  return status;
}

MemoryRangeEntry* FindMapRecord(UINT64 address) {
  MemoryRangeEntry* found = nullptr;
  VisitRecordsNear(address, [&](MemoryRangeEntry* e) {
    if (e->Start <= address && address < e->End) found = e;
    return found == nullptr;
  });
  return found;
}

namespace {

bool Overlaps(const MemoryRangeEntry* e, UINT64 first, UINT64 last) { return e->Start <= last && e->End >= first; }

// The record with the lowest start among those that overlap [first, last].
MemoryRangeEntry* LowestOverlapping(UINT64 first, UINT64 last) {
  MemoryRangeEntry* found = nullptr;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (Overlaps(e, first, last) && (found == nullptr || e->Start < found->Start)) found = e;
  }
  return found;
}

}  // namespace

EFI_STATUS WithdrawFreeRange(UINT64 First, UINT64 Last) {
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (Overlaps(e, First, Last) && e->Type != EfiConventionalMemory) return EFI_ACCESS_DENIED;
  }
  // At most one record holds the range with room on both sides: one split.
  if (ReserveDepth + 1 > kEntryReserveSize) return EFI_OUT_OF_RESOURCES;
  bool changed = false;
  for (LIST_ENTRY* link = MemoryMapList.ForwardLink; link != &MemoryMapList;) {
    MemoryRangeEntry* e = EntryOf(link);
    link = link->ForwardLink;
    if (!Overlaps(e, First, Last)) continue;
    changed = true;
    if (e->Start >= First && e->End <= Last) {
      DropMapRecord(e);
    } else if (e->Start < First && e->End > Last) {
      (void)CutOutMiddle(e, First, Last);
    } else if (e->Start < First) {
      e->End = First - 1;
    } else {
      e->Start = Last + 1;
    }
  }
  if (changed) {
    NoteMemoryMapChange();
    (void)FlushEntryReserve();
  }
  return EFI_SUCCESS;
}

void SetRangeAttribute(UINT64 First, UINT64 Last, UINT64 Attribute) {
  // Each piece lies inside one record, so its conversion cannot meet a gap;
  // the map changes with every piece, so the next one is looked up afresh.
  for (UINT64 at = First;;) {
    const MemoryRangeEntry* e = LowestOverlapping(at, Last);
    if (e == nullptr) return;
    const UINT64 start = Max(at, e->Start);
    const UINT64 end = Min(Last, e->End);
    if (ConvertRange(start, (end - start + 1) >> kPageShift, false, 0, Attribute) != EFI_SUCCESS) return;
    if (end == Last) return;
    at = end + 1;
  }
}

EFI_STATUS ConvertRange(UINT64 Start, UINT64 NumberOfPages, bool ChangeType, EFI_MEMORY_TYPE NewType,
                        UINT64 NewAttribute) {
  if (NumberOfPages == 0 || NumberOfPages > kMaxPages || !IsAligned(Start, kPageSize)) return EFI_INVALID_PARAMETER;
  const UINT64 End = Start + PagesToBytes(NumberOfPages) - 1;
  if (Start >= End) return EFI_INVALID_PARAMETER;

  bool outside_bin = false;
  if (IsRuntimeBinType(NewType)) {
    const TypeBinRecord& bin = TypeBin[NewType];
    outside_bin = !(bin.ReportedAsType && bin.BinStart != 0 && Start >= bin.BinStart && End <= bin.BinEnd);
  }

  // The whole range is checked before any of it changes, so that a refused
  // conversion leaves the map as it was.
  for (UINT64 at = Start;;) {
    const MemoryRangeEntry* record = FindMapRecord(at);
    if (record == nullptr) return EFI_NOT_FOUND;
    if (ChangeType && (record->Type == EfiConventionalMemory) == (NewType == EfiConventionalMemory)) {
      return EFI_NOT_FOUND;
    }
    if (record->End >= End) break;
    at = record->End + 1;
  }

  for (;;) {
    MemoryRangeEntry* record = FindMapRecord(Start);
    if (record == nullptr) return EFI_NOT_FOUND;
    const UINT64 range_end = Min(End, record->End);

    if (ChangeType) {
      // An allocation must take free memory, a free must release allocated memory.
      if ((record->Type == EfiConventionalMemory) == (NewType == EfiConventionalMemory)) return EFI_NOT_FOUND;
    }
    // A split and the piece's own record: both come from the reserve.
    if (ReserveDepth + 2 > kEntryReserveSize) return EFI_OUT_OF_RESOURCES;
    if (ChangeType) AccountConversion(record->Type, NewType, Start, (range_end - Start + 1) >> kPageShift);

    MemoryRangeEntry* cut = record;
    if (record->Start == Start) {
      record->Start = range_end + 1;
    } else if (record->End == range_end) {
      record->End = Start - 1;
    } else {
      cut = CutOutMiddle(record, Start, range_end);
    }
    const EFI_MEMORY_TYPE piece_type = ChangeType ? NewType : cut->Type;
    const UINT64 piece_attribute = ChangeType ? cut->Attribute : NewAttribute;
    if (cut->Start == cut->End + 1) DropMapRecord(cut);

    EFI_STATUS status = AddMapRange(piece_type, Start, range_end, piece_attribute);
    if (EFI_ERROR(status)) return status;  // cannot happen: the room was checked above
    (void)FlushEntryReserve();

    if (range_end == End) break;
    Start = range_end + 1;
  }

  if (outside_bin) LastUnbinnedRuntimeKey = MapKeyCounter;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Finding pages
// ---------------------------------------------------------------------------

UINT64 FindHighestFit(UINT64 MaxAddress, UINT64 MinAddress, UINT64 NumberOfPages, UINT64 Alignment) {
  if (MaxAddress < 0xFFF || NumberOfPages == 0 || NumberOfPages > kMaxPages || !IsPowerOfTwo(Alignment)) return 0;
  if ((MaxAddress & 0xFFF) != 0xFFF) MaxAddress = (MaxAddress - 0x1000) | 0xFFF;

  const UINT64 bytes = PagesToBytes(NumberOfPages);
  UINT64 best = 0;
  const auto consider = [&](const MemoryRangeEntry* e) {
    if (e->Type != EfiConventionalMemory || e->Start >= MaxAddress || e->End < MinAddress) return;
    UINT64 top = Min(e->End, MaxAddress);
    top = AlignDown(top + 1, Alignment) - 1;
    if (top < e->Start) return;
    if (top - e->Start + 1 < bytes) return;
    if (top - bytes + 1 < MinAddress) return;
    if (top > best) best = top;
  };
  if (!FreeRangesComplete) {
    // The whole map, and the index taken up again if the free records fit.
    FreeRangeCount = 0;
    for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
      consider(e);
      if (e->Type == EfiConventionalMemory && FreeRangeCount <= kFreeRangeCapacity) {
        if (FreeRangeCount < kFreeRangeCapacity) FreeRanges[FreeRangeCount] = e;
        ++FreeRangeCount;
      }
    }
    FreeRangesComplete = FreeRangeCount <= kFreeRangeCapacity;
    if (!FreeRangesComplete) FreeRangeCount = 0;
  } else {
    for (UINTN i = 0; i < FreeRangeCount; ++i) consider(FreeRanges[i]);
  }
  const UINT64 result = best - bytes + 1;
  return IsAligned(result, kPageSize) ? result : 0;
}

UINT64 FindPagesForType(UINT64 MaxAddress, UINT64 NumberOfPages, EFI_MEMORY_TYPE NewType, UINT64 Alignment) {
  for (;;) {
    if (NewType < EfiMaxMemoryType && MaxAddress >= TypeBin[NewType].BinEnd) {
      const UINT64 at = FindHighestFit(TypeBin[NewType].BinEnd, TypeBin[NewType].BinStart, NumberOfPages, Alignment);
      if (at != 0) return at;
    }
    if (MaxAddress >= DefaultRangeTop) {
      const UINT64 at = FindHighestFit(DefaultRangeTop, 0, NumberOfPages, Alignment);
      if (at != 0) {
        if (at < DefaultRangeBottom) DefaultRangeBottom = at;
        return at;
      }
    }
    const UINT64 at = FindHighestFit(MaxAddress, 0, NumberOfPages, Alignment);
    if (at != 0) return at;
    if (!AdmitUntestedMemory()) return 0;
  }
}

EFI_PHYSICAL_ADDRESS AllocateCorePages(EFI_MEMORY_TYPE MemoryType, UINT64 NumberOfPages, UINT64 Alignment) {
  const UINT64 start = FindPagesForType(kAllOnes, NumberOfPages, MemoryType, Alignment);
  if (start == 0) return 0;
  if (EFI_ERROR(ConvertRange(start, NumberOfPages, true, MemoryType))) return 0;
  return start;
}

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (Type >= MaxAllocateType || !IsAllocatableType(MemoryType) || Memory == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 max_address = kAllOnes;
  if (Type == AllocateAddress) {
    if (!IsAligned(*Memory, kPageSize) || Pages == 0 || Pages > kMaxPages) return EFI_NOT_FOUND;
    if (*Memory + PagesToBytes(Pages) - 1 <= *Memory) return EFI_NOT_FOUND;
  } else if (Type == AllocateMaxAddress) {
    max_address = *Memory;
  }

  AcquirePriorityLock(&MapLock);
  UINT64 start = *Memory;
  EFI_STATUS status = EFI_SUCCESS;
  if (Type != AllocateAddress) {
    start = FindPagesForType(max_address, Pages, MemoryType, kPageSize);
    if (start == 0) status = EFI_OUT_OF_RESOURCES;
  }
  if (status == EFI_SUCCESS) status = ConvertRange(start, Pages, true, MemoryType);
  ReleasePriorityLock(&MapLock);

  if (status == EFI_SUCCESS) {
    *Memory = start;
    PublishIfRuntime(MemoryType);
  }
  return status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  AcquirePriorityLock(&MapLock);
  MemoryRangeEntry* record = FindMapRecord(Memory);
  EFI_STATUS status;
  EFI_MEMORY_TYPE old_type = EfiConventionalMemory;
  // Arguments first (an address in no range, then a bad address or page
  // count), then ownership.
  if (record == nullptr) {
    status = EFI_NOT_FOUND;
  } else if (!IsAligned(Memory, kPageSize) || Pages == 0 || Pages > kMaxPages ||
             Memory + PagesToBytes(Pages) - 1 < Memory) {
    status = EFI_INVALID_PARAMETER;
  } else if (CoreHoldsPageIn(Memory, Pages)) {
    // The core's own pages (pool pages, map records, the pool's registry)
    // were never handed out by AllocatePages; freed here they would be
    // handed out again while still in use.
    status = EFI_NOT_FOUND;
  } else {
    old_type = record->Type;
    status = ConvertRange(Memory, Pages, true, EfiConventionalMemory);
  }
  ReleasePriorityLock(&MapLock);
  if (status == EFI_SUCCESS) PublishIfRuntime(old_type);
  return status;
}

bool CoreHoldsPageIn(UINT64 Start, UINT64 Pages) {
  if (PoolHoldsPageIn(Start, Pages)) return true;
  const UINT64 last = Start + PagesToBytes(Pages) - 1;
  if (RecordPagesComplete) {
    for (UINTN i = 0; i < RecordPageCount; ++i) {
      if (RecordPages[i] >= Start && RecordPages[i] <= last) return true;
    }
    return false;
  }
  // Every page-backed record is on the map or the spare list, so the pages
  // holding records are exactly the pages those records lie in.
  LIST_ENTRY* const lists[] = {&MemoryMapList, &SpareEntryList};
  for (LIST_ENTRY* head : lists) {
    for (MemoryRangeEntry* e : LIST_RANGE(head, MemoryRangeEntry, Link)) {
      const UINT64 at = PointerToAddress(e);
      if (e->PageBacked == 1 && at >= Start && at <= last) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Ranges from the hand-off list and the bins
// ---------------------------------------------------------------------------

void AddTypedRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 NumberOfPages, UINT64 Attribute) {
  const INT32 as_signed = static_cast<INT32>(Type);
  if (!IsAligned(Start, kPageSize) || (as_signed >= static_cast<INT32>(EfiMaxMemoryType) && as_signed <= 0x6FFFFFFF)) {
    return;
  }
  if (NumberOfPages == 0 || NumberOfPages > kMaxPages) return;
  const UINT64 end = Start + PagesToBytes(NumberOfPages) - 1;
  if (end < Start) return;
  AcquirePriorityLock(&MapLock);
  if (AddMapRange(Type, Start, end, Attribute) == EFI_SUCCESS) (void)FlushEntryReserve();
  ReleasePriorityLock(&MapLock);
  if (!BinsReserved) ReserveTypeBins();
}

namespace {

// Rows of TypeReserveList that get a bin: before the end row, a type that can
// be allocated, a non-zero size, and the first row of its type (a second row
// of the same type would overwrite the first bin's bounds).
bool RowGetsBin(UINTN row) {
  const EFI_MEMORY_TYPE type = TypeReserveList[row].Type;
  if (type >= EfiMaxMemoryType || TypeReserveList[row].NumberOfPages == 0) return false;
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
  for (UINTN i = 0; i < row; ++i) {
    if (TypeReserveList[i].Type == type && TypeReserveList[i].NumberOfPages != 0) return false;
  }
  return true;
}

UINTN TypeReserveRowCount() {
  UINTN n = 0;
  while (n < kTypeReserveRows && TypeReserveList[n].Type != EfiMaxMemoryType) ++n;
  return n;
}

}  // namespace

void ReserveTypeBins() {
  if (BinsReserved) return;
  const UINTN rows = TypeReserveRowCount();
  bool takes[kTypeReserveRows] = {};
  for (UINTN i = 0; i < rows; ++i) takes[i] = RowGetsBin(i);

  for (UINTN i = 0; i < rows; ++i) {
    if (!takes[i]) continue;
    const EFI_MEMORY_TYPE type = TypeReserveList[i].Type;
    const UINT64 pages = TypeReserveList[i].NumberOfPages;
    TypeBinRecord& bin = TypeBin[type];
    EFI_PHYSICAL_ADDRESS at = 0;
    if (AllocatePages(AllocateAnyPages, type, pages, &at) != EFI_SUCCESS) {
      for (UINTN j = 0; j < i; ++j) {
        if (!takes[j]) continue;
        TypeBinRecord& earlier = TypeBin[TypeReserveList[j].Type];
        (void)FreePages(earlier.BinStart, TypeReserveList[j].NumberOfPages);
        earlier.BinStart = 0;
        earlier.BinEnd = kAllOnes;
      }
      DefaultRangeTop = kAllOnes;
      return;
    }
    bin.BinStart = at;
    bin.BinEnd = at + PagesToBytes(pages) - 1;
    if (at < DefaultRangeTop) DefaultRangeTop = at - 1;
  }

  for (UINTN i = 0; i < rows; ++i) {
    if (!takes[i]) continue;
    TypeBinRecord& bin = TypeBin[TypeReserveList[i].Type];
    (void)FreePages(bin.BinStart, TypeReserveList[i].NumberOfPages);
    bin.BinPages = TypeReserveList[i].NumberOfPages;
  }
  // A row that got a bin restarts from 0 and grows to the peak of this
  // boot. Rows that got none (OEM types, free and persistent memory, a
  // repeated type) keep what the platform asked for, so the published
  // information does not lose them.
  for (UINTN i = 0; i < rows; ++i) {
    if (takes[i]) TypeReserveList[i].NumberOfPages = 0;
  }

  for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) {
    TypeBinRecord& bin = TypeBin[t];
    // The peak goes to the row that got the type's bin; for a type without
    // a bin, to the last row that names it.
    bool binned = false;
    for (UINTN i = 0; i < rows; ++i) {
      if (TypeReserveList[i].Type != t || binned) continue;
      bin.ReserveIndex = i;
      binned = takes[i];
    }
    bin.PagesInUse = 0;
    if (bin.BinEnd == kAllOnes) bin.BinEnd = DefaultRangeTop;
  }
  BinsReserved = true;
}

EFI_PHYSICAL_ADDRESS AllocateAlignedBootPages(UINTN Pages, UINTN Alignment) {
  if (Pages == 0) return 0;
  EFI_PHYSICAL_ADDRESS start = 0;
  if (Alignment <= kPageSize) {
    return AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &start) == EFI_SUCCESS ? start : 0;
  }
  if (!IsPowerOfTwo(Alignment)) return 0;
  const UINT64 slack = BytesToPages(Alignment);
  UINT64 total = 0;
  if (!AddFits(Pages, slack, &total)) return 0;
  if (AllocatePages(AllocateAnyPages, EfiBootServicesData, total, &start) != EFI_SUCCESS) return 0;
  const UINT64 aligned = AlignUp(start, Alignment);
  const UINT64 head = BytesToPages(aligned - start);
  const UINT64 tail = total - head - Pages;
  if (head != 0) (void)FreePages(start, head);
  if (tail != 0) (void)FreePages(aligned + PagesToBytes(Pages), tail);
  return aligned;
}
