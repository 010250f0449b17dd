// GetMemoryMap and the admission of untested memory: the two places where
// the memory map reads the GCD memory space map.
#include "base/memory_routines.h"
#include "base/util.h"
#include "memory/gcd.h"
#include "memory/memory_internal.h"

namespace {

constexpr UINT64 kAllOnes = ~UINT64{0};
constexpr UINT64 kTestFlags = PresentFlag | InitializedFlag | TestedFlag;
// Cacheability and protection bits copied from GCD capabilities.
constexpr UINT64 kGcdCapabilityMask = 0x2701F;

bool IsReportedBin(EFI_MEMORY_TYPE type) {
  return type < EfiMaxMemoryType && TypeBin[type].ReportedAsType != 0 && TypeBin[type].BinPages > 0;
}

// Whether a GCD record is described to the caller of GetMemoryMap.
bool IsReportedGcd(const SpaceMapEntry* g) {
  return g->GcdMemoryType == EfiGcdMemoryTypePersistent || g->GcdMemoryType == EfiGcdMemoryTypeReserved ||
         (g->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && (g->Attributes & EFI_MEMORY_RUNTIME) != 0);
}

// One descriptor's worth of a map record: the whole record, or for free
// memory the part before, inside or after a reported bin.
struct Piece {
  EFI_MEMORY_TYPE Type;
  UINT64 Start;
  UINT64 End;
  UINT64 Attribute;
};

// Cuts every map record into pieces, in map order. Free memory inside a
// reported bin is reported as the bin's type, so that the types that must
// stay at stable addresses across boots keep their ranges even while
// parts of them are free; the cut is made at the bin's edges, since the
// free record around a bin usually reaches past it once the bins were
// freed and merged with their neighbours.
template <typename Visit>
bool ForEachPiece(Visit visit) {
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    for (UINT64 at = e->Start;;) {
      EFI_MEMORY_TYPE type = e->Type;
      UINT64 end = e->End;
      if (type == EfiConventionalMemory) {
        for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) {
          if (!IsReportedBin(t)) continue;
          const TypeBinRecord& bin = TypeBin[t];
          if (bin.BinStart <= at && at <= bin.BinEnd) {
            type = t;
            end = Min(end, bin.BinEnd);
          } else if (bin.BinStart > at && bin.BinStart <= end) {
            end = bin.BinStart - 1;
          }
        }
      }
      UINT64 attribute = e->Attribute;
      if (type < EfiMaxMemoryType && TypeBin[type].RuntimeType) attribute |= EFI_MEMORY_RUNTIME;
      if (!visit(Piece{type, at, end, attribute})) return false;
      if (end == e->End) break;
      at = end + 1;
    }
  }
  return true;
}

// Descriptors the map needs: one per piece, pieces that touch and agree
// counted once (the list is in address order, so only a piece and the one
// before it can merge), and one per reported GCD record. The writer merges
// at least as much, so what it writes always fits.
UINTN CountNeededDescriptors() {
  UINTN n = 0;
  for (SpaceMapEntry* g : SPACE_MAP_RANGE(&MemorySpaceList)) {
    if (IsReportedGcd(g)) ++n;
  }
  bool have_last = false;
  Piece last{};
  (void)ForEachPiece([&](const Piece& p) {
    const bool merges = have_last && p.Type == last.Type && p.Attribute == last.Attribute && last.End + 1 == p.Start;
    if (!merges) ++n;
    last = p;
    have_last = true;
    return true;
  });
  return n;
}

EFI_MEMORY_DESCRIPTOR* DescriptorAt(EFI_MEMORY_DESCRIPTOR* first, UINTN index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(first) + index * kMemoryDescriptorSize);
}

// Writes descriptors into the caller's buffer, never past `capacity` of them.
class DescriptorWriter {
 public:
  DescriptorWriter(EFI_MEMORY_DESCRIPTOR* first, UINTN capacity) : first_(first), capacity_(capacity) {}

  // False when a descriptor that merges with nothing finds no room.
  bool Emit(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages, UINT64 attribute) {
    if (count_ == capacity_) {
      // No room for a new slot: only a merge into an earlier one fits.
      EFI_MEMORY_DESCRIPTOR probe{type, 0, start, 0, pages, attribute};
      return TryMergeInto(&probe);
    }
    EFI_MEMORY_DESCRIPTOR* slot = DescriptorAt(first_, count_);
    FillZero(slot, kMemoryDescriptorSize);
    slot->Type = type;
    slot->PhysicalStart = start;
    slot->VirtualStart = 0;
    slot->NumberOfPages = pages;
    slot->Attribute = attribute;
    EFI_MEMORY_DESCRIPTOR* next = MergeIntoPrevious(first_, slot, kMemoryDescriptorSize);
    count_ = static_cast<UINTN>((reinterpret_cast<UINT8*>(next) - reinterpret_cast<UINT8*>(first_)) /
                                kMemoryDescriptorSize);
    return true;
  }
  UINTN Count() const { return count_; }

 private:
  bool TryMergeInto(EFI_MEMORY_DESCRIPTOR* probe) {
    for (UINTN i = 0; i < count_; ++i) {
      EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(first_, i);
      if (d->Type != probe->Type || d->Attribute != probe->Attribute) continue;
      if (d->PhysicalStart + PagesToBytes(d->NumberOfPages) == probe->PhysicalStart) {
        d->NumberOfPages += probe->NumberOfPages;
        return true;
      }
      if (d->PhysicalStart - PagesToBytes(probe->NumberOfPages) == probe->PhysicalStart) {
        d->PhysicalStart = probe->PhysicalStart;
        d->VirtualStart = probe->VirtualStart;
        d->NumberOfPages += probe->NumberOfPages;
        return true;
      }
    }
    return false;
  }

  EFI_MEMORY_DESCRIPTOR* first_;
  UINTN capacity_;
  UINTN count_ = 0;
};

bool WriteMapRecords(DescriptorWriter* out) {
  return ForEachPiece([out](const Piece& p) {
    return out->Emit(p.Type, p.Start, (p.End - p.Start + 1) >> kPageShift, p.Attribute);
  });
}

bool SameRun(const SpaceMapEntry* a, const SpaceMapEntry* b) {
  return a->Capabilities == b->Capabilities && a->Attributes == b->Attributes &&
         a->GcdMemoryType == b->GcdMemoryType && a->GcdIoType == b->GcdIoType;
}

bool WriteGcdRuns(DescriptorWriter* out) {
  LIST_ENTRY* link = MemorySpaceList.ForwardLink;
  while (link != &MemorySpaceList) {
    const SpaceMapEntry* first = SpaceEntryOf(link);
    const SpaceMapEntry* last = first;
    link = link->ForwardLink;
    while (link != &MemorySpaceList && SameRun(first, SpaceEntryOf(link))) {
      last = SpaceEntryOf(link);
      link = link->ForwardLink;
    }
    const UINT64 start = first->BaseAddress;
    const UINT64 pages = (last->EndAddress - start + 1) >> kPageShift;
    const UINT64 base_attribute = (first->Capabilities & kGcdCapabilityMask) | first->Attributes;
    bool ok = true;
    if (first->GcdMemoryType == EfiGcdMemoryTypeReserved) {
      ok = out->Emit(EfiReservedMemoryType, start, pages, base_attribute & ~(EFI_MEMORY_ISA_VALID | EFI_MEMORY_RUNTIME));
    } else if (first->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo &&
               (first->Attributes & EFI_MEMORY_RUNTIME) != 0) {
      const EFI_MEMORY_TYPE type =
          (first->Attributes & EFI_MEMORY_ISA_VALID) != 0 ? EfiMemoryMappedIOPortSpace : EfiMemoryMappedIO;
      ok = out->Emit(type, start, pages, base_attribute & ~EFI_MEMORY_ISA_VALID);
    } else if (first->GcdMemoryType == EfiGcdMemoryTypePersistent) {
      ok = out->Emit(EfiPersistentMemory, start, pages, base_attribute | EFI_MEMORY_NV);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

EFI_MEMORY_DESCRIPTOR* MergeIntoPrevious(EFI_MEMORY_DESCRIPTOR* First, EFI_MEMORY_DESCRIPTOR* New,
                                         UINTN DescriptorSize) {
  for (auto* d = First; d != New;
       d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(d) + DescriptorSize)) {
    if (d->Type != New->Type || d->Attribute != New->Attribute) continue;
    if (d->PhysicalStart + PagesToBytes(d->NumberOfPages) == New->PhysicalStart) {
      d->NumberOfPages += New->NumberOfPages;
      return New;
    }
    if (d->PhysicalStart - PagesToBytes(New->NumberOfPages) == New->PhysicalStart) {
      d->PhysicalStart = New->PhysicalStart;
      d->VirtualStart = New->VirtualStart;
      d->NumberOfPages += New->NumberOfPages;
      return New;
    }
  }
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(New) + DescriptorSize);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;

  AcquirePriorityLock(&GcdMemoryLock);
  if (DescriptorSize != nullptr) *DescriptorSize = kMemoryDescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;

  AcquirePriorityLock(&MapLock);
  UINTN size = CountNeededDescriptors() * kMemoryDescriptorSize;
  EFI_STATUS status;
  if (*MemoryMapSize < size) {
    status = EFI_BUFFER_TOO_SMALL;
  } else if (MemoryMap == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // The count above bounds what is written; the writer still never goes
    // past the buffer, and a map that would not fit is reported too small.
    DescriptorWriter out(MemoryMap, *MemoryMapSize / kMemoryDescriptorSize);
    if (WriteMapRecords(&out) && WriteGcdRuns(&out)) {
      status = EFI_SUCCESS;
      size = out.Count() * kMemoryDescriptorSize;
    } else {
      status = EFI_BUFFER_TOO_SMALL;
    }
  }
  if (MapKey != nullptr) *MapKey = MapKeyCounter;
  ReleasePriorityLock(&MapLock);
  ReleasePriorityLock(&GcdMemoryLock);
  *MemoryMapSize = size;
  return status;
}

bool AdmitUntestedMemory() {
  bool promoted = false;
  // Pages are needed while the GCD lock is held when a GCD service frees
  // records or withdraws memory, and when this very admission flushes the
  // map's records: untested memory then waits for the next allocation,
  // rather than the lock being taken a second time.
  if (TryAcquirePriorityLock(&GcdMemoryLock) != EFI_SUCCESS) return false;
  for (SpaceMapEntry* g : SPACE_MAP_RANGE(&MemorySpaceList)) {
    if (g->GcdMemoryType != EfiGcdMemoryTypeReserved || g->EndAddress == kAllOnes) continue;
    if ((g->Capabilities & kTestFlags) != (PresentFlag | InitializedFlag)) continue;
    // Space that a driver claimed stays its own, tested or not.
    if (g->ImageHandle != nullptr) continue;
    const UINT64 start = AlignUp(g->BaseAddress, kPageSize);
    const UINT64 end = AlignDown(g->EndAddress + 1, kPageSize) - 1;
    // A range that holds no whole page stays untested: the map takes pages only.
    if (end <= start || end == kAllOnes) continue;
    const UINT64 capabilities = g->Capabilities & ~(kTestFlags | EFI_MEMORY_RUNTIME);
    if (AddMapRange(EfiConventionalMemory, start, end, capabilities) != EFI_SUCCESS) continue;
    g->GcdMemoryType = (g->Capabilities & EFI_MEMORY_MORE_RELIABLE) != 0 ? EfiGcdMemoryTypeMoreReliable
                                                                         : EfiGcdMemoryTypeSystemMemory;
    g->Capabilities |= TestedFlag;
    g->ImageHandle = CoreOwnerHandle();
    g->DeviceHandle = nullptr;
    (void)FlushEntryReserve();
    promoted = true;
  }
  ReleasePriorityLock(&GcdMemoryLock);
  return promoted;
}
