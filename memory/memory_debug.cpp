/*
 * Walks the live memory map and pool structures and stops at the first broken rule, handing back
 * false and a fixed reason string. The map check stands alone. The pool check looks block and page
 * addresses up in the map, so a damaged map can surface as a pool failure. It goes from the
 * built-in free lists to the page registry, which walks each small-block page, and then to the
 * created records. Two byte counters sum the same map list.
 */
#include "memory/memory_debug.h"

#include "base/util.h"
#include "memory/memory_internal.h"

namespace {

// Returns false so that a check can report and leave in one statement. A null why is accepted; on
// success why is left untouched, so read it only after a false result.
bool Fail(const char** why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

bool CheckRecordPool(const PoolTypeRecord* record, const char** why) {
  for (UINTN cls = 0; cls < kPoolClassCount; ++cls) {
    auto* head = const_cast<LIST_ENTRY*>(&record->FreeList[cls]);
    // Classes 7 to 11 start at 4352 bytes, more than a page, so they are never cut from pool pages
    // and their lists must stay empty.
    if (cls >= kPoolPageClasses && !IsListEmpty(head)) return Fail(why, "a whole-page class has free blocks");
    for (PoolFreeBlock* b : LIST_RANGE(head, PoolFreeBlock, Link)) {
      if (b->Signature != kPoolFreeTag) return Fail(why, "a free block lacks its tag");
      if (b->ClassIndex != cls) return Fail(why, "a free block sits on the list of another class");
      const UINT64 at = PointerToAddress(b);
      // A 384-byte block at page offset 3712 ends exactly at 4096 and passes; at 3840 it would end
      // at 4224 and fail.
      if ((at & (kPageSize - 1)) + BucketSize[cls] > kPageSize) return Fail(why, "a free block crosses a page");
      // The small class sizes are all multiples of 128, so blocks laid end to end from the page
      // start keep that alignment.
      if ((at & 127) != 0) return Fail(why, "a free block is not at a multiple of 128 in its page");
      const MemoryRangeEntry* range = FindMapRecord(at);
      if (range == nullptr || range->Type != record->MemoryType) {
        return Fail(why, "a free block lies outside a map range of its pool's type");
      }
      const PoolPageEntry* page = FindPoolPage(at);
      if (page == nullptr || page->Pages != 0 || page->MemoryType != record->MemoryType) {
        return Fail(why, "a free block lies in no registered small-block page of its pool's type");
      }
    }
  }
  return true;
}

// A registered page of small blocks walks from its start to its end over free
// and allocated blocks, and as many of them are allocated as it counts.
bool CheckSmallPage(const PoolPageEntry* entry, const char** why) {
  const UINT64 page = entry->PageNumber << kPageShift;
  UINT64 offset = 0;
  UINT32 live = 0;
  while (offset < kPageSize) {
    // Both views read the same address; Signature is the first field of each, so the tag decides
    // which one applies.
    const auto* free_block = AddressToPointer<PoolFreeBlock>(page + offset);
    const auto* head = AddressToPointer<PoolBlockHead>(page + offset);
    // Bounding the class keeps the BucketSize index in range and the step at 128 bytes or more, so
    // the walk ends.
    if (free_block->Signature == kPoolFreeTag && free_block->ClassIndex < kPoolPageClasses) {
      offset += BucketSize[free_block->ClassIndex];
    } else if (head->Signature == kPoolHeadTag && head->Size <= BucketSize[kPoolPageClasses - 1]) {
      if (head->MemoryType != entry->MemoryType) return Fail(why, "a block's type differs from its page's");
      // Size is the block's own size, but it occupies its whole class: 700 bytes advance the walk
      // by 1024.
      offset += BucketSize[SizeToBucket(head->Size)];
      ++live;
    } else {
      return Fail(why, "a pool page holds something that is neither a free nor an allocated block");
    }
  }
  // The loop can only end at or past the page end, so a mismatch means the last block overshoots,
  // as 2688 bytes at offset 2688 would.
  if (offset != kPageSize) return Fail(why, "a pool page's blocks do not end at the page's end");
  if (live != entry->LiveBlocks) return Fail(why, "a pool page's count of allocated blocks is wrong");
  if (live == 0) return Fail(why, "a pool page with every block free was kept");
  return true;
}

bool CheckPoolRegistry(const char** why) {
  UINTN slots = 0;
  UINTN used = 0;
  const PoolPageEntry* table = PoolPageSlots(&slots, &used);
  // At most three quarters may be in use: of 64 slots, 48 pass and 49 fail.
  if (!IsPowerOfTwo(slots) || used * 4 > slots * 3) return Fail(why, "the pool page registry is too full");
  UINTN found = 0;
  for (UINTN i = 0; i < slots; ++i) {
    const PoolPageEntry* e = &table[i];
    if (e->PageNumber == 0) continue;
    ++found;
    // Comparing the slot address, not just the key, also catches a page number entered twice,
    // since a lookup returns only one of the two slots.
    if (FindPoolPage(e->PageNumber << kPageShift) != e) return Fail(why, "a registered page cannot be found");
    const MemoryRangeEntry* range = FindMapRecord(e->PageNumber << kPageShift);
    const UINT64 pages = e->Pages == 0 ? 1 : e->Pages;
    // End is the last byte, hence the + 1: two pages at 0x5000 just fit a range ending at 0x6FFF.
    if (range == nullptr || range->Type != e->MemoryType || range->Type == EfiConventionalMemory ||
        range->End - (e->PageNumber << kPageShift) + 1 < PagesToBytes(pages)) {
      return Fail(why, "a registered pool page lies outside a map range of its type");
    }
    // Runs after the range test, so only pages the map records under the entry's type are read.
    if (e->Pages == 0 && !CheckSmallPage(e, why)) return false;
  }
  if (found != used) return Fail(why, "the pool page registry miscounts its entries");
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
    // End is inclusive, so End + 1 is the aligned value: 0x1000 to 0x1FFF gives 0x2000.
    if (!IsAligned(e->Start, kPageSize) || !IsAligned(e->End + 1, kPageSize)) {
      return Fail(why, "a record is not page-granular");
    }
    if (previous != nullptr) {
      if (previous->End >= e->Start) return Fail(why, "records overlap or are out of order");
      // The test above has returned unless previous->End is below e->Start, so this + 1 cannot
      // wrap.
      if (previous->End + 1 == e->Start && previous->Type == e->Type && previous->Attribute == e->Attribute) {
        return Fail(why, "two touching records of equal type and attribute were not merged");
      }
    }
    previous = e;
  }
  if (RecordPagesComplete) {
    LIST_ENTRY* const lists[] = {&MemoryMapList, &SpareEntryList};
    for (LIST_ENTRY* head : lists) {
      for (MemoryRangeEntry* e : LIST_RANGE(head, MemoryRangeEntry, Link)) {
        // Reserve slots do not live in a page of records, so there is no page to look up for them.
        if (e->PageBacked != 1) continue;
        const UINT64 page = PointerToAddress(e) & ~UINT64{kPageSize - 1};
        bool known = false;
        for (UINTN i = 0; i < RecordPageCount; ++i) known |= RecordPages[i] == page;
        if (!known) return Fail(why, "a page of records is missing from their index");
      }
    }
  }
  if (FreeRangesComplete) {
    UINTN free_records = 0;
    for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
      free_records += e->Type == EfiConventionalMemory ? 1 : 0;
    }
    if (FreeRangeCount != free_records) return Fail(why, "the index of free records miscounts them");
    for (UINTN i = 0; i < FreeRangeCount; ++i) {
      bool listed = false;
      for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) listed |= e == FreeRanges[i];
      // The listed test comes first so that a pointer not found in the map is never dereferenced.
      if (!listed || FreeRanges[i]->Type != EfiConventionalMemory) {
        return Fail(why, "the index of free records holds a record that is not a free one of the map");
      }
    }
  }
  return true;
}

bool CheckPoolInvariants(const char** why) {
  for (const PoolTypeRecord& r : BuiltInPoolRecords) {
    // A null link means the list heads were never initialised, and walking them would follow null.
    if (r.FreeList[0].ForwardLink == nullptr) continue;  // pool not brought up yet
    if (!CheckRecordPool(&r, why)) return false;
  }
  // Until this list head is set up, the registry check is skipped as well.
  if (CreatedPoolRecords.ForwardLink == nullptr) return true;
  if (!CheckPoolRegistry(why)) return false;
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
  // Both bounds are inclusive: 0x1000 to 0x2FFF counts as 0x2000 bytes.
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
