#include "memory/memory_debug.h"

#include "base/util.h"
#include "memory/memory_internal.h"

namespace {

bool Fail(const char** why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

bool CheckRecordPool(const PoolTypeRecord* record, const char** why) {
  for (UINTN cls = 0; cls < kPoolClassCount; ++cls) {
    auto* head = const_cast<LIST_ENTRY*>(&record->FreeList[cls]);
    if (cls >= kPoolPageClasses && !IsListEmpty(head)) return Fail(why, "a whole-page class has free blocks");
    for (PoolFreeBlock* b : LIST_RANGE(head, PoolFreeBlock, Link)) {
      if (b->Signature != kPoolFreeTag) return Fail(why, "a free block lacks its tag");
      if (b->ClassIndex != cls) return Fail(why, "a free block sits on the list of another class");
      const UINT64 at = PointerToAddress(b);
      if ((at & (kPageSize - 1)) + BucketSize[cls] > kPageSize) return Fail(why, "a free block crosses a page");
      if ((at & 127) != 0) return Fail(why, "a free block is not at a multiple of 128 in its page");
      const MemoryRangeEntry* range = FindMapRecord(at);
      if (range == nullptr || range->Type != record->MemoryType) {
        return Fail(why, "a free block lies outside a map range of its pool's type");
      }
    }
  }
  return true;
}

}  // namespace

bool CheckMemoryMapInvariants(const char** why) {
  if (ReserveDepth != 0) return Fail(why, "records are still pending in the entry reserve");
  const MemoryRangeEntry* previous = nullptr;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->Signature != kMemoryRangeTag) return Fail(why, "a record lacks its tag");
    if (e->PageBacked != 1) return Fail(why, "a reserve record is still linked");
    if (e->End < e->Start) return Fail(why, "a record ends before it starts");
    if (!IsAligned(e->Start, kPageSize) || !IsAligned(e->End + 1, kPageSize)) {
      return Fail(why, "a record is not page-granular");
    }
    if (previous != nullptr) {
      if (previous->End >= e->Start) return Fail(why, "records overlap or are out of order");
      if (previous->End + 1 == e->Start && previous->Type == e->Type && previous->Attribute == e->Attribute) {
        return Fail(why, "two touching records of equal type and attribute were not merged");
      }
    }
    previous = e;
  }
  return true;
}

bool CheckPoolInvariants(const char** why) {
  for (const PoolTypeRecord& r : BuiltInPoolRecords) {
    if (r.FreeList[0].ForwardLink == nullptr) continue;  // pool not brought up yet
    if (!CheckRecordPool(&r, why)) return false;
  }
  if (CreatedPoolRecords.ForwardLink == nullptr) return true;
  for (PoolTypeRecord* r : LIST_RANGE(&CreatedPoolRecords, PoolTypeRecord, Link)) {
    if (r->Signature != kPoolTypeTag) return Fail(why, "a created pool record lacks its tag");
    if (r->MemoryType < MEMORY_TYPE_OEM_RESERVED_MIN) return Fail(why, "a created pool record has a built-in type");
    if (r->Used == 0) return Fail(why, "a created pool record with nothing in use was kept");
    if (!CheckRecordPool(r, why)) return false;
  }
  return true;
}

UINT64 MemoryMapBytes() {
  UINT64 bytes = 0;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) bytes += e->End - e->Start + 1;
  return bytes;
}

UINT64 FreeMemoryBytes() {
  UINT64 bytes = 0;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->Type == EfiConventionalMemory) bytes += e->End - e->Start + 1;
  }
  return bytes;
}
