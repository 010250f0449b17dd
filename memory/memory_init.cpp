// The first memory range: one piece of tested system memory that the earlier
// phase has not allocated, large enough for the core to bootstrap itself.
#include "memory/memory_init.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "common/hand_off_list.h"
#include "diag/stop.h"
#include "memory/gcd.h"
#include "memory/memory_internal.h"

namespace {

constexpr UINT32 kTestedMask = 0x85C387;
constexpr UINT32 kTestedValue =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;
constexpr UINT64 kBootstrapBytes = 0x10000;
constexpr UINTN kMaxTypeInformationBytes = kTypeReserveRows * sizeof(EFI_MEMORY_TYPE_INFORMATION);

// a + b, or all ones when the sum does not fit.
UINT64 SaturatingAdd(UINT64 a, UINT64 b) {
  UINT64 sum;
  return AddFits(a, b, &sum) ? sum : ~UINT64{0};
}

bool IsTestedSystemMemory(const EFI_HOB_RESOURCE_DESCRIPTOR* r) {
  return r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && (r->ResourceAttribute & kTestedMask) == kTestedValue;
}

// [start, end) rounded inward to whole pages.
struct Candidate {
  UINT64 Base = 0;
  UINT64 Length = 0;
};
Candidate RoundInward(UINT64 start, UINT64 end) {
  Candidate c;
  c.Base = AlignUp(start, kPageSize);
  if (c.Base < start || end <= c.Base) return Candidate{};
  c.Length = AlignDown(end - c.Base, kPageSize);
  return c;
}

// A candidate is taken when it is long enough and a hole in it is too; the
// hole is rounded to pages again, since allocations need not be page-aligned.
bool TryCandidate(Candidate c, UINT64 minimum, const VOID* list, Candidate* taken) {
  if (c.Length < minimum || c.Length == 0) return false;
  UINT64 base = c.Base;
  UINT64 length = c.Length;
  if (FindUnallocatedHole(&base, &length, minimum, list) != EFI_SUCCESS) return false;
  const Candidate hole = RoundInward(base, base + length);
  if (hole.Length < minimum || hole.Length == 0) return false;
  *taken = hole;
  return true;
}

// Whether the GCD map will hold the whole resource as system memory, so that
// a first range taken from it is memory the GCD map confirms: the maps add
// the resources in list order, and an addition that leaves the processor's
// address space, or overlaps a resource added before it, is refused (the
// earlier one is taken to win even when it was refused itself).
bool HeldAsSystemMemory(const EFI_HOB_RESOURCE_DESCRIPTOR* r, const VOID* list) {
  const auto* cpu = reinterpret_cast<const EFI_HOB_CPU*>(FindHobOfType(EFI_HOB_TYPE_CPU, list));
  const UINT64 top = SpaceTopOf(cpu != nullptr ? cpu->SizeOfMemorySpace : 64);
  if (r->ResourceLength == 0 || r->PhysicalStart > top || r->ResourceLength - 1 > top - r->PhysicalStart) return false;
  const UINT64 end = r->PhysicalStart + r->ResourceLength;  // no wrap: it fits below top
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h == &r->Header) return true;
    if (h->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    const auto* earlier = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    if (ResourceMemoryType(earlier) == EfiGcdMemoryTypeNonExistent || earlier->ResourceLength == 0) continue;
    const UINT64 earlier_end = SaturatingAdd(earlier->PhysicalStart, earlier->ResourceLength);
    if (earlier->PhysicalStart < end && earlier_end > r->PhysicalStart) return false;
  }
  return true;
}


}  // namespace

UINT64 FirstRangeMinimum() {
  UINT64 pages = 0;
  for (UINTN i = 0; i < kTypeReserveRows && TypeReserveList[i].Type != EfiMaxMemoryType; ++i) {
    pages += TypeReserveList[i].NumberOfPages;
  }
  return kBootstrapBytes + PagesToBytes(pages);
}

const EFI_HOB_RESOURCE_DESCRIPTOR* PhitResource(const VOID* hand_off_list) {
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = PhitOf(hand_off_list);
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(hand_off_list)) {
    if (h->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    if (!IsTestedSystemMemory(r)) continue;
    if (r->PhysicalStart <= phit->EfiFreeMemoryBottom &&
        phit->EfiFreeMemoryTop <= SaturatingAdd(r->PhysicalStart, r->ResourceLength)) {
      return r;
    }
  }
  return nullptr;
}

namespace {

// Calls visit(start, end) for every range the earlier phase occupies: each
// memory allocation record that is not empty, and the list itself (up to
// EfiFreeMemoryBottom), which no memory range may take while it is read.
template <typename Visit>
void ForEachOccupied(const VOID* list_start, Visit visit) {
  const UINT64 list_at = PointerToAddress(list_start);
  if (PhitOf(list_start)->EfiFreeMemoryBottom > list_at) visit(list_at, PhitOf(list_start)->EfiFreeMemoryBottom);
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list_start)) {
    if (h->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) continue;
    const auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
    if (a->AllocDescriptor.MemoryLength == 0) continue;
    const UINT64 start = a->AllocDescriptor.MemoryBaseAddress;
    visit(start, SaturatingAdd(start, a->AllocDescriptor.MemoryLength));
  }
}

}  // namespace

// The highest stretch of the range that nothing occupied touches and that is
// at least minimal_length long. The part above an occupied range is always
// preferred to the part below it, so the stretch found is the highest one;
// it is searched from the top down rather than by splitting recursively,
// which keeps a list of many allocations from costing exponential time.
EFI_STATUS FindUnallocatedHole(UINT64* base, UINT64* length, UINT64 minimal_length, const VOID* list_start) {
  const UINT64 lo_bound = *base;
  const UINT64 hi_bound = SaturatingAdd(*base, *length);

  bool any = false;
  ForEachOccupied(list_start, [&](UINT64 start, UINT64 end) { any = any || (end > lo_bound && start < hi_bound); });
  if (!any) return EFI_SUCCESS;

  UINT64 hi = hi_bound;
  while (hi > lo_bound) {
    // If the byte below hi is occupied, move below the range holding it.
    UINT64 covered_from = hi;
    UINT64 lo = lo_bound;
    ForEachOccupied(list_start, [&](UINT64 start, UINT64 end) {
      if (start < hi && end >= hi) covered_from = Min(covered_from, start);
      if (end < hi && end > lo) lo = end;
    });
    if (covered_from < hi) {
      hi = Max(covered_from, lo_bound);
      continue;
    }
    if (hi - lo >= minimal_length) {
      *base = lo;
      *length = hi - lo;
      return EFI_SUCCESS;
    }
    hi = lo;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS BringUpMemory(VOID* hand_off_list, EFI_PHYSICAL_ADDRESS* base, UINT64* length) {
  ResetPoolRecords();

  const EFI_HOB_GUID_TYPE* info = FindGuidHob(&EFI_MEMORY_TYPE_INFORMATION_GUID, hand_off_list);
  if (info != nullptr) {
    const UINTN size = GuidHobDataSize(info);
    if (size >= 1 && size <= kMaxTypeInformationBytes) CopyMem(TypeReserveList, GuidHobData(info), size);
  }
  const UINT64 minimum = FirstRangeMinimum();

  const EFI_HOB_HANDOFF_INFO_TABLE* phit = PhitOf(hand_off_list);
  const EFI_HOB_RESOURCE_DESCRIPTOR* phit_resource = PhitResource(hand_off_list);
  if (phit_resource != nullptr && !HeldAsSystemMemory(phit_resource, hand_off_list)) phit_resource = nullptr;
  const EFI_HOB_RESOURCE_DESCRIPTOR* source = nullptr;
  Candidate taken;
  Candidate below_list;
  if (phit_resource != nullptr) {
    // Every candidate is cut to the resource: a PHIT whose fields lie outside
    // it, or run backwards, names no memory beyond it.
    const UINT64 resource_start = phit_resource->PhysicalStart;
    const UINT64 resource_end = SaturatingAdd(resource_start, phit_resource->ResourceLength);
    auto inside = [&](UINT64 start, UINT64 end) {
      return RoundInward(Max(start, resource_start), Min(end, resource_end));
    };
    below_list = inside(resource_start, PointerToAddress(hand_off_list));
    bool found = false;
    if (resource_end > AlignUp(phit->EfiMemoryTop, kPageSize)) {
      found = TryCandidate(inside(phit->EfiMemoryTop, resource_end), minimum, hand_off_list, &taken);
    }
    if (!found) {
      found = TryCandidate(inside(phit->EfiFreeMemoryBottom, phit->EfiFreeMemoryTop), minimum, hand_off_list, &taken);
    }
    if (!found) found = TryCandidate(below_list, minimum, hand_off_list, &taken);
    if (found) source = phit_resource;
  }

  if (source == nullptr) {
    for (EFI_HOB_GENERIC_HEADER* h : HobRange(hand_off_list)) {
      if (h->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
      const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
      if (r == phit_resource || !IsTestedSystemMemory(r) || !HeldAsSystemMemory(r, hand_off_list)) continue;
      if (source != nullptr && r->PhysicalStart <= source->PhysicalStart) continue;
      Candidate c;
      if (TryCandidate(RoundInward(r->PhysicalStart, SaturatingAdd(r->PhysicalStart, r->ResourceLength)), minimum,
                       hand_off_list, &c)) {
        taken = c;
        source = r;
      }
    }
  }

  if (source == nullptr) {
    // The last resort is the memory below the list, and only if it is safe:
    // not empty, large enough for the bins, and allocated to nobody.
    if (phit_resource == nullptr) StopStartup(EFI_OUT_OF_RESOURCES, "no tested system memory holds the PHIT's free memory and no other tested system memory is large enough for the first memory range");
    if (below_list.Length == 0) StopStartup(EFI_OUT_OF_RESOURCES, "no memory range is large enough for the first memory range");
    if (below_list.Length < minimum - kBootstrapBytes) StopStartup(EFI_OUT_OF_RESOURCES, "the memory below the hand-off list is too small for the memory type bins");
    UINT64 hole_base = below_list.Base;
    UINT64 hole_length = below_list.Length;
    if (FindUnallocatedHole(&hole_base, &hole_length, below_list.Length, hand_off_list) != EFI_SUCCESS ||
        hole_base != below_list.Base || hole_length != below_list.Length) {
      StopStartup(EFI_OUT_OF_RESOURCES, "the memory below the hand-off list overlaps a memory allocation record");
    }
    taken = below_list;
    source = phit_resource;
  }

  const UINT64 capabilities = ResourceToCapabilities(EfiGcdMemoryTypeSystemMemory, source->ResourceAttribute);
  AcquirePriorityLock(&MapLock);
  EFI_STATUS status = AddMapRange(EfiConventionalMemory, taken.Base, taken.Base + taken.Length - 1, capabilities);
  if (status == EFI_SUCCESS) status = FlushEntryReserve();
  ReleasePriorityLock(&MapLock);
  if (EFI_ERROR(status)) StopStartup(status, "the first memory range could not be added to the memory map");

  if (!BinsReserved) ReserveTypeBins();
  *base = taken.Base;
  *length = taken.Length;
  return EFI_SUCCESS;
}
