// Memory services, inside view: the memory map records, the type bins, the
// pool records and the operations the GCD maps and the start-up code use.
//
// Rules:
//   - MapLock (TPL_NOTIFY) guards the map, the entry reserve, the spare list,
//     the bins, the counters and the pool. Every public service takes it;
//     every operation declared here expects the caller to hold it, unless its
//     comment says it takes the lock itself.
//   - A map change never allocates while a record is being taken: new
//     records come from EntryReserve and FlushEntryReserve replaces them
//     afterwards. Call FlushEntryReserve after every AddMapRange sequence.
//   - AdmitUntestedMemory and GetMemoryMap also take GcdMemoryLock.
#pragma once

#include "base/list.h"
#include "efi/hob.h"
#include "event/tpl.h"
#include "memory/memory.h"

// ---------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------
inline constexpr UINT64 kMemoryRangeTag = Tag64("mmap");

// One range of the memory map. Start is the first byte, End the last.
struct MemoryRangeEntry {
  UINT64 Signature;
  LIST_ENTRY Link;    // in MemoryMapList, or SpareEntryList when spare
  UINT8 PageBacked;   // 1: lives in a page cut into records; 0: an EntryReserve slot
  EFI_MEMORY_TYPE Type;
  UINT64 Start;
  UINT64 End;
  UINT64 VirtualStart;
  UINT64 Attribute;
};
static_assert(sizeof(MemoryRangeEntry) == 64, "64 records fill one page");
static_assert(offsetof(MemoryRangeEntry, Link) == 8);
static_assert(offsetof(MemoryRangeEntry, Type) == 28);
static_assert(offsetof(MemoryRangeEntry, Start) == 32);

inline constexpr UINTN kEntryReserveSize = 6;
inline constexpr UINTN kRecordsPerSparePage = 4096 / sizeof(MemoryRangeEntry);

extern PriorityLock MapLock;
extern LIST_ENTRY MemoryMapList;
extern LIST_ENTRY SpareEntryList;
extern MemoryRangeEntry EntryReserve[kEntryReserveSize];
extern UINTN ReserveDepth;
extern UINT64 MapKeyCounter;
extern UINT64 LastUnbinnedRuntimeKey;

// One row per memory type below EfiMaxMemoryType.
struct TypeBinRecord {
  UINT64 BinStart;     // 0 when the type has no bin
  UINT64 BinEnd;       // all ones when the type has no bin (before the bins exist)
  UINT64 PagesInUse;   // pages of this type inside its bin or the default range
  UINT64 BinPages;
  UINT64 ReserveIndex; // row of TypeReserveList that names this type
  UINT8 ReportedAsType;
  UINT8 RuntimeType;
};

inline constexpr UINTN kTypeBinCount = 16;
extern TypeBinRecord TypeBin[kTypeBinCount];
extern UINT64 DefaultRangeTop;
extern UINT64 DefaultRangeBottom;
extern bool BinsReserved;

// Owned by the memory attributes table: once it is live, every successful
// page or pool change of runtime code or data calls the publisher, which is
// PublishMemoryAttributesTable (tests may watch the calls through it).
extern bool MemoryAttributesTableLive;
extern void (*MemoryAttributesTablePublisher)();

// Memory types pages and pool are handed out as: 0 to 14 except free and
// persistent memory, and the OEM and OS values from 0x70000000 up.
inline bool IsAllocatableType(EFI_MEMORY_TYPE type) {
  constexpr UINT32 kFreeTypes = (1u << EfiConventionalMemory) | (1u << EfiPersistentMemory);
  if (type < EfiMaxMemoryType) return ((kFreeTypes >> type) & 1) == 0;
  return type >= MEMORY_TYPE_OEM_RESERVED_MIN;
}

// Adds a range as one record, absorbing equal neighbours. Fails with
// EFI_OUT_OF_RESOURCES (map unchanged) when the entry reserve is exhausted.
EFI_STATUS AddMapRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute);
// Unlinks a record; page-backed records go back to the spare list.
void DropMapRecord(MemoryRangeEntry* Entry);
// Moves the records taken from EntryReserve into page-backed records.
// Fails with EFI_OUT_OF_RESOURCES when no page for spare records exists; the
// pending records then stay valid in the reserve.
EFI_STATUS FlushEntryReserve();

// ChangeType true: the pages get NewType and keep their attributes.
// ChangeType false: the pages get NewAttribute and keep their types.
[[nodiscard]] EFI_STATUS ConvertRange(UINT64 Start, UINT64 NumberOfPages, bool ChangeType, EFI_MEMORY_TYPE NewType,
                                      UINT64 NewAttribute = 0);

// Highest free range of NumberOfPages pages inside [MinAddress, MaxAddress]
// whose end + 1 is aligned to Alignment: its start, or 0.
UINT64 FindHighestFit(UINT64 MaxAddress, UINT64 MinAddress, UINT64 NumberOfPages, UINT64 Alignment);
// Where pages of NewType go: the type's bin, the default range, anywhere
// below MaxAddress, then again after admitting untested memory. 0 if none.
UINT64 FindPagesForType(UINT64 MaxAddress, UINT64 NumberOfPages, EFI_MEMORY_TYPE NewType, UINT64 Alignment);
// Promotes present, initialised, untested GCD memory to tested system memory
// and adds it to the map. Takes GcdMemoryLock itself. True if any was added.
bool AdmitUntestedMemory();

// Memory the earlier phase allocated, with its type. Takes MapLock itself
// (so the caller must not hold it), then reserves the bins if not done yet.
void AddTypedRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 NumberOfPages, UINT64 Attribute);
// Sets aside one bin per row of TypeReserveList, top-down in row order.
// Takes no lock: it calls AllocatePages/FreePages. Does nothing once done.
void ReserveTypeBins();

// Merges the descriptor at New into an earlier one from First on when they
// touch and agree; returns where the next descriptor goes.
EFI_MEMORY_DESCRIPTOR* MergeIntoPrevious(EFI_MEMORY_DESCRIPTOR* First, EFI_MEMORY_DESCRIPTOR* New,
                                         UINTN DescriptorSize);

// The memory map record holding `address` (Start <= address < End), or null.
MemoryRangeEntry* FindMapRecord(UINT64 address);
// Moves the map key and signals the memory-map-change group: every change
// to what GetMemoryMap would return goes through here.
void NoteMemoryMapChange();
// Takes the free pages of [First, Last] (page-granular) out of the map, for
// memory leaving the core's hands in the GCD map. EFI_ACCESS_DENIED, with
// nothing changed, when any page of it is allocated.
[[nodiscard]] EFI_STATUS WithdrawFreeRange(UINT64 First, UINT64 Last);
// Gives every map page of [First, Last] (page-granular) the attribute; the
// pages of the range outside the map stay outside.
void SetRangeAttribute(UINT64 First, UINT64 Last, UINT64 Attribute);
// True when one of the pages is the core's own: a pool page, a page of map
// records or of the pool's page registry. FreePages refuses those.
bool CoreHoldsPageIn(UINT64 Start, UINT64 Pages);

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
inline constexpr UINTN kPoolClassCount = 12;
inline constexpr UINTN kPoolPageClasses = 7;  // classes 0..6 are cut from pool pages
inline constexpr UINT32 BucketSize[kPoolClassCount] = {128,  256,  384,   640,   1024,  1664,
                                                       2688, 4352, 7040, 11392, 18432, 29824};

inline constexpr UINT64 kPoolTypeTag = Tag64("plst");
inline constexpr UINT32 kPoolHeadTag = Tag32("phd0");
inline constexpr UINT32 kPoolTailTag = Tag32("ptal");
inline constexpr UINT32 kPoolFreeTag = Tag32("pfr0");

struct PoolTypeRecord {
  UINT64 Signature;  // 0 for the built-in records, "plst" for created ones
  UINT64 Used;       // bytes in use, heads and tails included
  EFI_MEMORY_TYPE MemoryType;
  LIST_ENTRY FreeList[kPoolClassCount];
  LIST_ENTRY Link;   // in CreatedPoolRecords
};
static_assert(offsetof(PoolTypeRecord, MemoryType) == 16);
static_assert(offsetof(PoolTypeRecord, FreeList) == 24);

struct PoolBlockHead {
  UINT32 Signature;
  UINT32 Unwritten0;  // holds the class index left by a free block
  UINT32 MemoryType;
  UINT32 Unwritten1;
  UINT64 Size;        // block size, head and tail included
};
static_assert(sizeof(PoolBlockHead) == 24);

struct PoolBlockTail {
  UINT32 Signature;
  UINT32 Unwritten;
  UINT64 Size;
};
static_assert(sizeof(PoolBlockTail) == 16);

struct PoolFreeBlock {
  UINT32 Signature;
  UINT32 ClassIndex;
  LIST_ENTRY Link;
};
static_assert(sizeof(PoolFreeBlock) == 24);
static_assert(offsetof(PoolFreeBlock, Link) == 8);

// The pool's page registry: every page of small blocks (with its count of
// allocated blocks) and the first page of every whole-page block (with its
// page count), keyed by page number in an open-addressing hash set that lives
// in a static table and, once that fills, in core pages. FreePool finds a
// block's page here before it reads the head, so a stray address is refused
// without touching memory the pool does not own.
struct PoolPageEntry {
  UINT64 PageNumber;  // 0: empty slot (page 0 never holds pool)
  UINT64 Pages;       // 0: a page of small blocks; else the pages of one whole-page block
  EFI_MEMORY_TYPE MemoryType;
  UINT32 LiveBlocks;  // allocated blocks in a page of small blocks
};
static_assert(sizeof(PoolPageEntry) == 24);

// The registry entry of the pool page holding `address`, or null.
const PoolPageEntry* FindPoolPage(UINT64 address);
// The registry's slots (a power of two) and the number in use, for checkers.
const PoolPageEntry* PoolPageSlots(UINTN* slots, UINTN* used);
// Adds the page holding `address` (false when the table is full and cannot
// grow), and removes it. The pool calls these; tests may too.
[[nodiscard]] bool RegisterPoolPage(UINT64 address, UINT64 pages, EFI_MEMORY_TYPE type, UINT32 live_blocks);
void UnregisterPoolPage(UINT64 address);
// True when a registered pool page, or a page of the registry itself, lies
// in the `pages` pages from `start`.
bool PoolHoldsPageIn(UINT64 start, UINT64 pages);

inline constexpr UINTN kBuiltInPoolRecords = 15;
extern PoolTypeRecord BuiltInPoolRecords[kBuiltInPoolRecords];
extern LIST_ENTRY CreatedPoolRecords;

// Empties the built-in pool records (first step of the memory bring-up).
void ResetPoolRecords();
// First class whose size holds Size; 12 if none.
UINTN SizeToBucket(UINT64 Size);
// The record of a type, created on first use for OEM and OS types; null for
// unsupported types or when no pool is left for a new record.
PoolTypeRecord* FindPoolTypeRecord(EFI_MEMORY_TYPE MemoryType);
// AllocatePool / FreePool with MapLock held by the caller.
VOID* AllocatePoolBlock(EFI_MEMORY_TYPE PoolType, UINT64 Size);
[[nodiscard]] EFI_STATUS FreePoolBlock(VOID* Buffer, EFI_MEMORY_TYPE* PoolType);
