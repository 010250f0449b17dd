// Pool: byte-sized blocks cut from pages of the requested memory type, kept
// on per-type free lists of twelve size classes; whole pages above 2688 bytes.
//
// Every block starts at a multiple of 128 within its page (all class sizes
// are multiples of 128 and a page is cut from offset 0), and no block crosses
// a page, so a page whose blocks are all free can be found and returned by
// walking it from its start.
#include "base/memory_routines.h"
#include "base/util.h"
#include "memory/memory_internal.h"

namespace {

constexpr UINT64 kBlockOverhead = sizeof(PoolBlockHead) + sizeof(PoolBlockTail);
constexpr UINT64 kMaxPoolRequest = 0xFFFFFFFFFFFFFFD0ull;
constexpr UINTN kFirstPageClass = kPoolPageClasses;  // class 7: whole pages
constexpr UINT64 kBlockGranule = 128;

// Classes of block sizes up to 2688, indexed by the size in 128-byte units
// rounded up (every class size is a multiple of 128).
constexpr UINTN kSmallClassUnits = 2688 / kBlockGranule + 1;
struct SmallClassTable {
  UINT8 Class[kSmallClassUnits];
};
constexpr SmallClassTable MakeSmallClassTable() {
  SmallClassTable t{};
  for (UINTN units = 0; units < kSmallClassUnits; ++units) {
    UINTN cls = 0;
    while (BucketSize[cls] < units * kBlockGranule) ++cls;
    t.Class[units] = static_cast<UINT8>(cls);
  }
  return t;
}
constexpr SmallClassTable kSmallClass = MakeSmallClassTable();

// SizeToBucket of a block size of at most 2688, without the search: the
// allocation and the free of a block both need its class, and searching
// makes a warm pair about 4 % slower at 256 bytes and 7 % at 2,000 (one more
// compare per class passed).
inline UINTN SmallClassOf(UINT64 size) { return kSmallClass.Class[(size + kBlockGranule - 1) / kBlockGranule]; }
inline UINTN ClassOfBlock(UINT64 size) {
  return size <= BucketSize[kPoolPageClasses - 1] ? SmallClassOf(size) : SizeToBucket(size);
}

// --- Page registry -------------------------------------------------------------------
// Linear probing with backward-shift deletion, so no tombstones. The table
// doubles into core pages when it is half full and falls back to the static
// table once the pool holds no page at all.

constexpr UINTN kInitialRegistrySlots = 128;
constexpr UINT64 kHashMultiplier = 0x9E3779B97F4A7C15ull;

constinit PoolPageEntry InitialRegistry[kInitialRegistrySlots] = {};
constinit PoolPageEntry* Registry = InitialRegistry;
constinit UINTN RegistrySlots = kInitialRegistrySlots;
constinit UINT32 RegistryShift = 64 - 7;  // 64 - log2(RegistrySlots)
constinit UINTN RegistryUsed = 0;

// The slot of the last page found. It always points into the current table
// (it is moved to the new table whenever the table is rebuilt, so it never
// points into pages given back), and it is trusted only when the slot still
// holds the page asked for: a page is in the table at most once, so a slot
// that an entry left by removal or backward shift simply misses. An
// allocation and a free of the same block then cost one compare each instead
// of a hash and a probe.
constinit PoolPageEntry* LastFoundPage = InitialRegistry;

inline UINTN SlotOf(UINT64 page, UINT32 shift) { return static_cast<UINTN>((page * kHashMultiplier) >> shift); }

// The registry entry of `page`, or null: the slot found last, else a probe
// from the page's hash slot.
[[gnu::always_inline]] inline PoolPageEntry* LookUpPage(UINT64 page) {
  // Page 0 never holds pool; it is refused first because empty slots hold 0.
  if (page == 0) return nullptr;
  if (LastFoundPage->PageNumber == page) return LastFoundPage;
  const UINTN mask = RegistrySlots - 1;
  for (UINTN i = SlotOf(page, RegistryShift);; i = (i + 1) & mask) {
    PoolPageEntry* e = &Registry[i];
    if (e->PageNumber == page) {
      LastFoundPage = e;
      return e;
    }
    if (e->PageNumber == 0) return nullptr;
  }
}

void PlaceEntry(PoolPageEntry* table, UINTN slots, UINT32 shift, const PoolPageEntry& entry) {
  UINTN i = SlotOf(entry.PageNumber, shift);
  while (table[i].PageNumber != 0) i = (i + 1) & (slots - 1);
  table[i] = entry;
}

UINT64 RegistryPages(UINTN slots) { return BytesToPages(slots * sizeof(PoolPageEntry)); }

// Moves the entries into a table of `slots` slots: the static one when it is
// that size, else fresh core pages. The old table's pages are given back.
bool RebuildRegistry(UINTN slots) {
  PoolPageEntry* table = InitialRegistry;
  if (slots != kInitialRegistrySlots) {
    const UINT64 at = AllocateCorePages(EfiBootServicesData, RegistryPages(slots), kPageSize);
    if (at == 0) return false;
    table = AddressToPointer<PoolPageEntry>(at);
  }
  PoolPageEntry* const old = Registry;
  const UINTN old_slots = RegistrySlots;
  if (table == old) return true;
  FillZero(table, slots * sizeof(PoolPageEntry));
  const UINT32 shift = static_cast<UINT32>(64 - HighBitSet64(slots));
  for (UINTN i = 0; i < old_slots; ++i) {
    if (old[i].PageNumber != 0) PlaceEntry(table, slots, shift, old[i]);
  }
  Registry = table;
  RegistrySlots = slots;
  RegistryShift = shift;
  LastFoundPage = table;
  if (old != InitialRegistry) {
    (void)ConvertRange(PointerToAddress(old), RegistryPages(old_slots), true, EfiConventionalMemory);
  }
  return true;
}

// False when the table is too full to take the entry and cannot grow.
[[nodiscard]] bool RegisterPage(UINT64 address, UINT64 pages, EFI_MEMORY_TYPE type, UINT32 live) {
  if ((RegistryUsed + 1) * 2 > RegistrySlots && !RebuildRegistry(RegistrySlots * 2) &&
      (RegistryUsed + 1) * 4 > RegistrySlots * 3) {
    return false;
  }
  PlaceEntry(Registry, RegistrySlots, RegistryShift, PoolPageEntry{address >> kPageShift, pages, type, live});
  ++RegistryUsed;
  return true;
}

void UnregisterPage(PoolPageEntry* entry) {
  const UINTN mask = RegistrySlots - 1;
  UINTN hole = static_cast<UINTN>(entry - Registry);
  for (UINTN i = (hole + 1) & mask; Registry[i].PageNumber != 0; i = (i + 1) & mask) {
    // An entry may move back into the hole unless its home slot lies
    // cyclically after the hole and at or before its own slot.
    const UINTN home = SlotOf(Registry[i].PageNumber, RegistryShift);
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!stays) {
      Registry[hole] = Registry[i];
      hole = i;
    }
  }
  // The whole slot is cleared, so that LastFoundPage, which may still point
  // at it, matches no page (page 0 never holds pool).
  Registry[hole] = PoolPageEntry{};
  --RegistryUsed;
  if (RegistryUsed == 0 && Registry != InitialRegistry) (void)RebuildRegistry(kInitialRegistrySlots);
}

void ResetRegistry() {
  FillZero(InitialRegistry, sizeof InitialRegistry);
  Registry = InitialRegistry;
  RegistrySlots = kInitialRegistrySlots;
  RegistryShift = 64 - 7;
  RegistryUsed = 0;
  LastFoundPage = InitialRegistry;
}

PoolFreeBlock* FreeBlockOf(LIST_ENTRY* link) { return CONTAINER_OF(link, PoolFreeBlock, Link); }

void PushFree(PoolTypeRecord* record, UINT64 at, UINTN cls) {
  auto* block = AddressToPointer<PoolFreeBlock>(at);
  block->Signature = kPoolFreeTag;
  block->ClassIndex = static_cast<UINT32>(cls);
  InsertHeadList(&record->FreeList[cls], &block->Link);
}

// The record of a type without creating one.
[[gnu::always_inline]] inline PoolTypeRecord* LookUpPoolTypeRecord(EFI_MEMORY_TYPE type) {
  if (type < kBuiltInPoolRecords) return &BuiltInPoolRecords[type];
  if (type < MEMORY_TYPE_OEM_RESERVED_MIN) return nullptr;
  for (PoolTypeRecord* r : LIST_RANGE(&CreatedPoolRecords, PoolTypeRecord, Link)) {
    if (r->MemoryType == type) return r;
  }
  return nullptr;
}

void InitRecord(PoolTypeRecord* record, UINT64 signature, EFI_MEMORY_TYPE type) {
  record->Signature = signature;
  record->Used = 0;
  record->MemoryType = type;
  for (LIST_ENTRY& list : record->FreeList) InitializeListHead(&list);
}

// Lays blocks of the classes from `from_class` down to 0 over [at, at + length).
void CutGreedily(PoolTypeRecord* record, UINT64 at, UINT64 length, UINTN from_class) {
  for (UINTN cls = from_class + 1; cls-- > 0;) {
    while (length >= BucketSize[cls]) {
      PushFree(record, at, cls);
      at += BucketSize[cls];
      length -= BucketSize[cls];
    }
  }
}

// A block we handed out: its page is found in the registry before its head is
// read, so that no stray address is dereferenced.
[[gnu::always_inline]] inline PoolBlockHead* LiveBlockHead(VOID* buffer, PoolPageEntry** page_out) {
  const UINT64 buffer_at = PointerToAddress(buffer);
  if (buffer_at < sizeof(PoolBlockHead)) return nullptr;
  const UINT64 head_at = buffer_at - sizeof(PoolBlockHead);
  if (!IsAligned(head_at, kBlockGranule)) return nullptr;
  PoolPageEntry* page = LookUpPage(head_at >> kPageShift);
  if (page == nullptr) return nullptr;
  auto* head = AddressToPointer<PoolBlockHead>(head_at);
  if (head->Signature != kPoolHeadTag || head->MemoryType != page->MemoryType) return nullptr;
  const UINT64 size = head->Size;
  if (size < kBlockOverhead || !IsAligned(size, 8)) return nullptr;
  if (page->Pages == 0) {
    // A small block lies within its page, and the page counts it as live.
    if (size > BucketSize[kPoolPageClasses - 1] || (head_at & (kPageSize - 1)) + size > kPageSize ||
        page->LiveBlocks == 0) {
      return nullptr;
    }
  } else if (!IsAligned(head_at, kPageSize) || size <= BucketSize[kPoolPageClasses - 1] ||
             BytesToPages(size) != page->Pages) {
    return nullptr;
  }
  const auto* tail = AddressToPointer<PoolBlockTail>(head_at + size - sizeof(PoolBlockTail));
  if (tail->Signature != kPoolTailTag || tail->Size != size) return nullptr;
  *page_out = page;
  return head;
}

// The record a block is given back to, when the block passes every
// acceptance rule: its own head, tail and registry entry, a record of its
// type, and no more bytes than the record counts as used. Null otherwise.
[[gnu::always_inline]] inline PoolTypeRecord* AcceptedBlock(VOID* buffer, PoolBlockHead** head_out,
                                                            PoolPageEntry** page_out) {
  PoolBlockHead* const head = LiveBlockHead(buffer, page_out);
  if (head == nullptr) return nullptr;
  PoolTypeRecord* const record = LookUpPoolTypeRecord(head->MemoryType);
  if (record == nullptr || record->Used < head->Size) return nullptr;
  *head_out = head;
  return record;
}

// Returns a page whose blocks are all free (its live count fell to 0) to the
// memory map. The walk only confirms the layout before the blocks are
// unlinked; a page that does not walk cleanly stays in the pool.
void ReturnFreePage(PoolTypeRecord* record, PoolPageEntry* entry) {
  const UINT64 page = entry->PageNumber << kPageShift;
  UINT64 offset = 0;
  while (offset < kPageSize) {
    const auto* block = AddressToPointer<PoolFreeBlock>(page + offset);
    if (block->Signature != kPoolFreeTag || block->ClassIndex >= kPoolPageClasses) return;
    offset += BucketSize[block->ClassIndex];
  }
  if (offset != kPageSize) return;
  for (offset = 0; offset < kPageSize;) {
    auto* block = AddressToPointer<PoolFreeBlock>(page + offset);
    RemoveEntryList(&block->Link);
    offset += BucketSize[block->ClassIndex];
  }
  if (ConvertRange(page, 1, true, EfiConventionalMemory) != EFI_SUCCESS) {
    // The page stays in the pool: put its blocks back.
    for (offset = 0; offset < kPageSize;) {
      auto* block = AddressToPointer<PoolFreeBlock>(page + offset);
      InsertHeadList(&record->FreeList[block->ClassIndex], &block->Link);
      offset += BucketSize[block->ClassIndex];
    }
    return;
  }
  UnregisterPage(entry);
}

// A created record with nothing in use is unlinked and freed.
void DropIdleRecord(PoolTypeRecord* record) {
  if (record->Signature != kPoolTypeTag || record->Used != 0) return;
  RemoveEntryList(&record->Link);
  record->Signature = 0;
  (void)FreePoolBlock(record, nullptr);
}

// A small accepted block goes back on its class's list, and its record and
// page count it no more.
[[gnu::always_inline]] inline void ListFreedBlock(PoolTypeRecord* record, PoolBlockHead* head, PoolPageEntry* page) {
  const UINT64 size = head->Size;
  record->Used -= size;
  PushFree(record, PointerToAddress(head), SmallClassOf(size));
  --page->LiveBlocks;
}

// Gives an accepted block back: whole pages to the memory map; a small block
// to its list, and its page to the map when no live block is left in it; a
// created record left with nothing in use goes too.
[[gnu::noinline]] EFI_STATUS EFIAPI GiveBackBlock(PoolTypeRecord* record, PoolBlockHead* head, PoolPageEntry* page) {
  if (page->Pages != 0) {
    if (ConvertRange(PointerToAddress(head), page->Pages, true, EfiConventionalMemory) != EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
    record->Used -= head->Size;
    UnregisterPage(page);
  } else {
    ListFreedBlock(record, head, page);
    if (page->LiveBlocks == 0) ReturnFreePage(record, page);
  }
  DropIdleRecord(record);
  return EFI_SUCCESS;
}

// Takes the first block of a small class's free list, counting it in its page.
[[gnu::always_inline]] inline bool PopListed(PoolTypeRecord* record, UINTN cls, UINT64* block) {
  LIST_ENTRY* link = record->FreeList[cls].ForwardLink;
  const UINT64 at = PointerToAddress(FreeBlockOf(link));
  PoolPageEntry* page = LookUpPage(at >> kPageShift);
  if (page == nullptr) return false;  // a block of no registered page is never handed out
  RemoveEntryList(link);
  ++page->LiveBlocks;
  *block = at;
  return true;
}

// Writes the head and tail of a new block and counts it in its record.
[[gnu::always_inline]] inline VOID* FinishBlock(PoolTypeRecord* record, UINT64 block, EFI_MEMORY_TYPE type,
                                                UINT64 block_size) {
  auto* head = AddressToPointer<PoolBlockHead>(block);
  head->Signature = kPoolHeadTag;
  head->MemoryType = type;
  head->Size = block_size;
  auto* tail = AddressToPointer<PoolBlockTail>(block + block_size - sizeof(PoolBlockTail));
  tail->Signature = kPoolTailTag;
  tail->Size = block_size;
  record->Used += block_size;
  return AddressToPointer<VOID>(block + sizeof(PoolBlockHead));
}

// The request's size rounded up to 8, plus the head and the tail.
constexpr UINT64 BlockSizeFor(UINT64 size) { return AlignUp(size, 8) + kBlockOverhead; }

// A block of a built-in type's small class taken from its list, or null when
// the type is not built in, the block is given whole pages, or the list
// holds none.
[[gnu::always_inline]] inline VOID* TakeListedBlock(EFI_MEMORY_TYPE type, UINT64 block_size) {
  if (type >= kBuiltInPoolRecords || block_size > BucketSize[kPoolPageClasses - 1]) return nullptr;
  PoolTypeRecord* const record = &BuiltInPoolRecords[type];
  const UINTN cls = SmallClassOf(block_size);
  UINT64 block = 0;
  if (IsListEmpty(&record->FreeList[cls]) || !PopListed(record, cls, &block)) return nullptr;
  return FinishBlock(record, block, type, block_size);
}

bool IsRuntimeType(EFI_MEMORY_TYPE type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

// Once the memory attributes table is live, every success of AllocatePool or
// FreePool for runtime code or data publishes it again.
bool RefreshesAttributesTable(EFI_MEMORY_TYPE type) { return MemoryAttributesTableLive && IsRuntimeType(type); }

[[gnu::noinline]] void EFIAPI PublishAttributesTable() {
  if (MemoryAttributesTablePublisher != nullptr) MemoryAttributesTablePublisher();
}

// Valid from load (every list empty), so that no path needs to ask whether
// the records were set up; the memory bring-up empties them again.
constexpr PoolTypeRecord EmptyBuiltInRecord(UINT32 type) {
  PoolTypeRecord record{0, 0, type, {}, {nullptr, nullptr}};
  for (UINTN cls = 0; cls < kPoolClassCount; ++cls) {
    LIST_ENTRY* const head = &BuiltInPoolRecords[type].FreeList[cls];
    record.FreeList[cls] = LIST_ENTRY{head, head};
  }
  return record;
}

}  // namespace

constinit PoolTypeRecord BuiltInPoolRecords[kBuiltInPoolRecords] = {
    EmptyBuiltInRecord(0),  EmptyBuiltInRecord(1),  EmptyBuiltInRecord(2),  EmptyBuiltInRecord(3),
    EmptyBuiltInRecord(4),  EmptyBuiltInRecord(5),  EmptyBuiltInRecord(6),  EmptyBuiltInRecord(7),
    EmptyBuiltInRecord(8),  EmptyBuiltInRecord(9),  EmptyBuiltInRecord(10), EmptyBuiltInRecord(11),
    EmptyBuiltInRecord(12), EmptyBuiltInRecord(13), EmptyBuiltInRecord(14)};
static_assert(kBuiltInPoolRecords == 15, "one initialiser per built-in record");
constinit LIST_ENTRY CreatedPoolRecords = {&CreatedPoolRecords, &CreatedPoolRecords};

void ResetPoolRecords() {
  for (UINTN i = 0; i < kBuiltInPoolRecords; ++i) InitRecord(&BuiltInPoolRecords[i], 0, static_cast<UINT32>(i));
  InitializeListHead(&CreatedPoolRecords);
  ResetRegistry();
}

const PoolPageEntry* FindPoolPage(UINT64 address) { return LookUpPage(address >> kPageShift); }

bool RegisterPoolPage(UINT64 address, UINT64 pages, EFI_MEMORY_TYPE type, UINT32 live_blocks) {
  return RegisterPage(address, pages, type, live_blocks);
}

void UnregisterPoolPage(UINT64 address) {
  if (PoolPageEntry* e = LookUpPage(address >> kPageShift); e != nullptr) UnregisterPage(e);
}

bool PoolHoldsPageIn(UINT64 start, UINT64 pages) {
  if (pages == 0) return false;
  const UINT64 first = start >> kPageShift;
  const UINT64 last = pages - 1 > ~UINT64(0) - first ? ~UINT64(0) : first + pages - 1;
  if (Registry != InitialRegistry) {
    const UINT64 table = PointerToAddress(Registry) >> kPageShift;
    if (table <= last && table + RegistryPages(RegistrySlots) - 1 >= first) return true;
  }
  if (RegistryUsed == 0) return false;
  for (UINTN i = 0; i < RegistrySlots; ++i) {
    const PoolPageEntry& e = Registry[i];
    if (e.PageNumber == 0 || e.PageNumber > last) continue;
    const UINT64 e_last = e.PageNumber + (e.Pages == 0 ? 0 : e.Pages - 1);
    if (e_last >= first) return true;
  }
  return false;
}

const PoolPageEntry* PoolPageSlots(UINTN* slots, UINTN* used) {
  *slots = RegistrySlots;
  *used = RegistryUsed;
  return Registry;
}

UINTN SizeToBucket(UINT64 Size) {
  for (UINTN i = 0; i < kPoolClassCount; ++i) {
    if (BucketSize[i] >= Size) return i;
  }
  return kPoolClassCount;
}

PoolTypeRecord* FindPoolTypeRecord(EFI_MEMORY_TYPE MemoryType) {
  if (MemoryType >= kBuiltInPoolRecords && MemoryType < MEMORY_TYPE_OEM_RESERVED_MIN) return nullptr;
  PoolTypeRecord* record = LookUpPoolTypeRecord(MemoryType);
  if (record != nullptr) return record;
  record = static_cast<PoolTypeRecord*>(AllocatePoolBlock(EfiBootServicesData, sizeof(PoolTypeRecord)));
  if (record == nullptr) return nullptr;
  InitRecord(record, kPoolTypeTag, MemoryType);
  InsertHeadList(&CreatedPoolRecords, &record->Link);
  return record;
}

namespace {

// The block of `block_size` bytes (class `cls`) for a record: its address,
// or 0 when no memory is left for it.
UINT64 CarveBlock(PoolTypeRecord* record, EFI_MEMORY_TYPE type, UINT64 block_size, UINTN cls) {
  UINT64 block = 0;
  if (cls >= kFirstPageClass) {
    const UINT64 pages = BytesToPages(block_size);
    block = AllocateCorePages(type, pages, kPageSize);
    if (block == 0) return 0;
    if (!RegisterPage(block, pages, type, 0)) {
      (void)ConvertRange(block, pages, true, EfiConventionalMemory);
      return 0;
    }
    return block;
  }
  if (!IsListEmpty(&record->FreeList[cls])) return PopListed(record, cls, &block) ? block : 0;
  UINTN larger = cls + 1;
  while (larger < kPoolPageClasses && IsListEmpty(&record->FreeList[larger])) ++larger;
  UINT64 area_length;
  UINTN cut_from;
  if (larger < kPoolPageClasses) {
    if (!PopListed(record, larger, &block)) return 0;
    area_length = BucketSize[larger];
    cut_from = larger - 1;
  } else {
    block = AllocateCorePages(type, 1, kPageSize);
    if (block == 0) return 0;
    if (!RegisterPage(block, 0, type, 1)) {
      (void)ConvertRange(block, 1, true, EfiConventionalMemory);
      return 0;
    }
    area_length = kPageSize;
    cut_from = kPoolPageClasses - 1;
  }
  CutGreedily(record, block + BucketSize[cls], area_length - BucketSize[cls], cut_from);
  return block;
}

// The block for a request that no listed block of a built-in type serves:
// the type's record (created on first use), a block of the class's list or
// one cut from a larger block or a new page, or whole pages. Null when no
// memory is left.
[[gnu::noinline]] VOID* EFIAPI CarveNewBlock(EFI_MEMORY_TYPE type, UINT64 block_size) {
  PoolTypeRecord* record = FindPoolTypeRecord(type);
  if (record == nullptr) return nullptr;
  const UINT64 block = CarveBlock(record, type, block_size, ClassOfBlock(block_size));
  if (block == 0) {
    // A record created for this request holds nothing: it goes again.
    DropIdleRecord(record);
    return nullptr;
  }
  return FinishBlock(record, block, type, block_size);
}

// AllocatePoolBlock's body: a listed block when one serves, else whatever
// CarveNewBlock makes. It is inline in AllocatePool, as ReleaseBlock is in
// FreePool, because calling AllocatePoolBlock and FreePoolBlock instead makes
// a warm allocation and free about 13 % slower (the two calls and the
// registers both sides of each save).
[[gnu::always_inline]] inline VOID* TakeBlock(EFI_MEMORY_TYPE type, UINT64 size) {
  if (size > kMaxPoolRequest) return nullptr;
  const UINT64 block_size = BlockSizeFor(size);
  VOID* const block = TakeListedBlock(type, block_size);
  return block != nullptr ? block : CarveNewBlock(type, block_size);
}

// FreePoolBlock's body, inline in FreePool. A small block of a built-in type
// whose page keeps other live blocks only goes back on its list; everything
// else (pages back to the map, a created record that falls idle) is
// GiveBackBlock's.
[[gnu::always_inline]] inline EFI_STATUS ReleaseBlock(VOID* buffer, EFI_MEMORY_TYPE* PoolType) {
  PoolBlockHead* head = nullptr;
  PoolPageEntry* page = nullptr;
  PoolTypeRecord* const record = AcceptedBlock(buffer, &head, &page);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_MEMORY_TYPE type = head->MemoryType;
  if (page->Pages == 0 && page->LiveBlocks > 1 && type < kBuiltInPoolRecords) {
    ListFreedBlock(record, head, page);
  } else if (const EFI_STATUS status = GiveBackBlock(record, head, page); status != EFI_SUCCESS) {
    return status;
  }
  if (PoolType != nullptr) *PoolType = type;
  return EFI_SUCCESS;
}

}  // namespace

VOID* AllocatePoolBlock(EFI_MEMORY_TYPE PoolType, UINT64 Size) { return TakeBlock(PoolType, Size); }

EFI_STATUS FreePoolBlock(VOID* Buffer, EFI_MEMORY_TYPE* PoolType) { return ReleaseBlock(Buffer, PoolType); }

// --- The services ----------------------------------------------------------------------
// Everything the services call is inline or of their own calling convention
// (EFIAPI): on the host a call from an EFIAPI function to one of the host's
// convention makes the caller save ten vector registers on every entry, which
// costs more than the rest of a warm allocation.

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!IsAllocatableType(PoolType) || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size > kMaxPoolRequest) return EFI_OUT_OF_RESOURCES;
  // Code running while MapLock is held (a notification above TPL_NOTIFY, an
  // interrupt-time callback) gets no memory rather than a corrupted map.
  if (TryAcquirePriorityLock(&MapLock) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  VOID* const block = TakeBlock(PoolType, Size);
  ReleasePriorityLock(&MapLock);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = block;
  if (RefreshesAttributesTable(PoolType)) PublishAttributesTable();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  AcquirePriorityLock(&MapLock);
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
  const EFI_STATUS status = ReleaseBlock(Buffer, &type);
  ReleasePriorityLock(&MapLock);
  if (status == EFI_SUCCESS && RefreshesAttributesTable(type)) PublishAttributesTable();
  return status;
}

VOID* AllocateBootPool(UINTN Size) {
  VOID* p = nullptr;
  return AllocatePool(EfiBootServicesData, Size, &p) == EFI_SUCCESS ? p : nullptr;
}

VOID* AllocateClearedPool(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID* p = nullptr;
  if (AllocatePool(PoolType, Size, &p) != EFI_SUCCESS) return nullptr;
  if (Size != 0) FillZero(p, Size);
  return p;
}

VOID* DuplicatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source) {
  VOID* p = nullptr;
  if (AllocatePool(PoolType, Size, &p) != EFI_SUCCESS) return nullptr;
  if (Size != 0 && p != Source) CopyMem(p, Source, Size);
  return p;
}
