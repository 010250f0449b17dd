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

constinit bool PoolRecordsReady = false;

PoolFreeBlock* FreeBlockOf(LIST_ENTRY* link) { return CONTAINER_OF(link, PoolFreeBlock, Link); }

void PushFree(PoolTypeRecord* record, UINT64 at, UINTN cls) {
  auto* block = AddressToPointer<PoolFreeBlock>(at);
  block->Signature = kPoolFreeTag;
  block->ClassIndex = static_cast<UINT32>(cls);
  InsertHeadList(&record->FreeList[cls], &block->Link);
}

bool IsPoolType(EFI_MEMORY_TYPE type) {
  const INT32 as_signed = static_cast<INT32>(type);
  if (as_signed >= static_cast<INT32>(EfiMaxMemoryType) && as_signed <= 0x6FFFFFFF) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory;
}

// The record of a type without creating one.
PoolTypeRecord* LookUpPoolTypeRecord(EFI_MEMORY_TYPE type) {
  if (!PoolRecordsReady) ResetPoolRecords();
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

// A block we handed out: checked against the memory map before its head is
// read, so that no stray address is dereferenced.
PoolBlockHead* LiveBlockHead(VOID* buffer) {
  const UINT64 head_at = PointerToAddress(buffer) - sizeof(PoolBlockHead);
  if (PointerToAddress(buffer) < sizeof(PoolBlockHead) || !IsAligned(head_at, kBlockGranule)) return nullptr;
  const MemoryRangeEntry* range = FindMapRecord(head_at);
  if (range == nullptr || range->Type == EfiConventionalMemory) return nullptr;
  auto* head = AddressToPointer<PoolBlockHead>(head_at);
  if (head->Signature != kPoolHeadTag || head->MemoryType != range->Type) return nullptr;
  const UINT64 size = head->Size;
  if (size < kBlockOverhead || !IsAligned(size, 8) || size > range->End - head_at + 1) return nullptr;
  if (SizeToBucket(size) < kFirstPageClass) {
    if ((head_at & (kPageSize - 1)) + size > kPageSize) return nullptr;
  } else if (!IsAligned(head_at, kPageSize)) {
    return nullptr;
  }
  const auto* tail = AddressToPointer<PoolBlockTail>(head_at + size - sizeof(PoolBlockTail));
  if (tail->Signature != kPoolTailTag || tail->Size != size) return nullptr;
  return head;
}

// Returns the page holding a just-freed small block to the memory map when
// every block in it is free.
void ReturnPageIfFree(PoolTypeRecord* record, UINT64 page) {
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
  }
}

}  // namespace

constinit PoolTypeRecord BuiltInPoolRecords[kBuiltInPoolRecords] = {};
constinit LIST_ENTRY CreatedPoolRecords = {&CreatedPoolRecords, &CreatedPoolRecords};

void ResetPoolRecords() {
  for (UINTN i = 0; i < kBuiltInPoolRecords; ++i) InitRecord(&BuiltInPoolRecords[i], 0, static_cast<UINT32>(i));
  InitializeListHead(&CreatedPoolRecords);
  PoolRecordsReady = true;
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

VOID* AllocatePoolBlock(EFI_MEMORY_TYPE PoolType, UINT64 Size) {
  if (Size > kMaxPoolRequest) return nullptr;
  const UINT64 block_size = AlignUp(Size, 8) + kBlockOverhead;
  const UINTN cls = SizeToBucket(block_size);
  PoolTypeRecord* record = FindPoolTypeRecord(PoolType);
  if (record == nullptr) return nullptr;

  UINT64 block = 0;
  if (cls >= kFirstPageClass) {
    block = AllocateCorePages(PoolType, BytesToPages(block_size), kPageSize);
    if (block == 0) return nullptr;
  } else if (!IsListEmpty(&record->FreeList[cls])) {
    LIST_ENTRY* link = record->FreeList[cls].ForwardLink;
    RemoveEntryList(link);
    block = PointerToAddress(FreeBlockOf(link));
  } else {
    UINTN larger = cls + 1;
    while (larger < kPoolPageClasses && IsListEmpty(&record->FreeList[larger])) ++larger;
    UINT64 area_length;
    UINTN cut_from;
    if (larger < kPoolPageClasses) {
      LIST_ENTRY* link = record->FreeList[larger].ForwardLink;
      RemoveEntryList(link);
      block = PointerToAddress(FreeBlockOf(link));
      area_length = BucketSize[larger];
      cut_from = larger - 1;
    } else {
      block = AllocateCorePages(PoolType, 1, kPageSize);
      if (block == 0) return nullptr;
      area_length = kPageSize;
      cut_from = kPoolPageClasses - 1;
    }
    CutGreedily(record, block + BucketSize[cls], area_length - BucketSize[cls], cut_from);
  }

  auto* head = AddressToPointer<PoolBlockHead>(block);
  head->Signature = kPoolHeadTag;
  head->MemoryType = PoolType;
  head->Size = block_size;
  auto* tail = AddressToPointer<PoolBlockTail>(block + block_size - sizeof(PoolBlockTail));
  tail->Signature = kPoolTailTag;
  tail->Size = block_size;
  record->Used += block_size;
  return AddressToPointer<VOID>(block + sizeof(PoolBlockHead));
}

EFI_STATUS FreePoolBlock(VOID* Buffer, EFI_MEMORY_TYPE* PoolType) {
  PoolBlockHead* head = LiveBlockHead(Buffer);
  if (head == nullptr) return EFI_INVALID_PARAMETER;
  PoolTypeRecord* record = LookUpPoolTypeRecord(head->MemoryType);
  const UINT64 size = head->Size;
  if (record == nullptr || record->Used < size) return EFI_INVALID_PARAMETER;

  const EFI_MEMORY_TYPE type = head->MemoryType;
  const UINT64 head_at = PointerToAddress(head);
  const UINTN cls = SizeToBucket(size);
  if (cls >= kFirstPageClass) {
    head->Signature = 0;
    if (ConvertRange(head_at, BytesToPages(size), true, EfiConventionalMemory) != EFI_SUCCESS) {
      head->Signature = kPoolHeadTag;
      return EFI_INVALID_PARAMETER;
    }
    record->Used -= size;
  } else {
    record->Used -= size;
    PushFree(record, head_at, cls);
    ReturnPageIfFree(record, AlignDown(head_at, kPageSize));
  }
  if (PoolType != nullptr) *PoolType = type;

  if (record->Signature == kPoolTypeTag && record->Used == 0) {
    RemoveEntryList(&record->Link);
    record->Signature = 0;
    (void)FreePoolBlock(record, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!IsPoolType(PoolType) || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size > kMaxPoolRequest) return EFI_OUT_OF_RESOURCES;
  if (TryAcquirePriorityLock(&MapLock) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  *Buffer = AllocatePoolBlock(PoolType, Size);
  ReleasePriorityLock(&MapLock);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  if (MemoryAttributesTableLive && MemoryAttributesTablePublisher != nullptr &&
      (PoolType == EfiRuntimeServicesCode || PoolType == EfiRuntimeServicesData)) {
    MemoryAttributesTablePublisher();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
  AcquirePriorityLock(&MapLock);
  const EFI_STATUS status = FreePoolBlock(Buffer, &type);
  ReleasePriorityLock(&MapLock);
  if (status == EFI_SUCCESS && MemoryAttributesTableLive && MemoryAttributesTablePublisher != nullptr &&
      (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData)) {
    MemoryAttributesTablePublisher();
  }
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
