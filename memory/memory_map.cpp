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

bool InsideBin(const MemoryRangeEntry* e, EFI_MEMORY_TYPE type) {
  return e->Start >= TypeBin[type].BinStart && e->End <= TypeBin[type].BinEnd;
}

// Whether a GCD record is described to the caller of GetMemoryMap.
bool IsReportedGcd(const SpaceMapEntry* g) {
  return g->GcdMemoryType == EfiGcdMemoryTypePersistent || g->GcdMemoryType == EfiGcdMemoryTypeReserved ||
         (g->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && (g->Attributes & EFI_MEMORY_RUNTIME) != 0);
}

// Descriptors the map needs, counted the way the merging is expected to go.
UINTN CountNeededDescriptors() {
  UINTN n = 0;
  for (SpaceMapEntry* g : SPACE_MAP_RANGE(&MemorySpaceList)) {
    if (IsReportedGcd(g)) ++n;
  }
  for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) {
    if (IsReportedBin(t)) ++n;
  }
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->Type >= EfiMaxMemoryType) {
      ++n;
    } else if (e->Type == EfiConventionalMemory) {
      bool inside = false;
      for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) inside = inside || (IsReportedBin(t) && InsideBin(e, t));
      if (!inside) ++n;
    } else {
      const TypeBinRecord& own = TypeBin[e->Type];
      if (IsReportedBin(e->Type) && e->Start <= own.BinEnd + 1 && e->End + 1 >= own.BinStart) continue;
      bool inside_other = false;
      for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) {
        inside_other = inside_other || (t != e->Type && IsReportedBin(t) && InsideBin(e, t));
      }
      n += inside_other ? 2 : 1;
    }
  }
  return n;
}

// What may be written, whatever the estimate says: one descriptor per map
// record and per GCD record.
UINTN CountDescriptorBound() {
  return CountListEntriesSlow(&MemoryMapList) + CountListEntriesSlow(&MemorySpaceList);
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
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    EFI_MEMORY_TYPE type = e->Type;
    if (type == EfiConventionalMemory) {
      for (EFI_MEMORY_TYPE t = 0; t < EfiMaxMemoryType; ++t) {
        if (IsReportedBin(t) && InsideBin(e, t)) type = t;
      }
    }
    UINT64 attribute = e->Attribute;
    if (type < EfiMaxMemoryType && TypeBin[type].RuntimeType) attribute |= EFI_MEMORY_RUNTIME;
    if (!out->Emit(type, e->Start, (e->End - e->Start + 1) >> kPageShift, attribute)) return false;
  }
  return true;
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
    // The estimate counts on merges inside the bins; a map whose records do
    // not merge as expected is written only as far as the buffer goes, and
    // then reported too small with a size that always suffices.
    DescriptorWriter out(MemoryMap, *MemoryMapSize / kMemoryDescriptorSize);
    if (WriteMapRecords(&out) && WriteGcdRuns(&out)) {
      status = EFI_SUCCESS;
      size = out.Count() * kMemoryDescriptorSize;
    } else {
      status = EFI_BUFFER_TOO_SMALL;
      size = Max(size, CountDescriptorBound() * kMemoryDescriptorSize);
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
  AcquirePriorityLock(&GcdMemoryLock);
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
