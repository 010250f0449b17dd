// The pool services' common paths: a block freed in the page looked up last
// is checked as fully as any other, an empty registry slot is never taken for
// a page, notifications that became due run when the pool lock is released,
// and runtime blocks refresh the memory attributes table on either path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "event/event_record.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

PoolBlockHead* HeadOf(void* p) { return reinterpret_cast<PoolBlockHead*>(static_cast<uint8_t*>(p) - sizeof(PoolBlockHead)); }
PoolBlockTail* TailOf(PoolBlockHead* head) {
  return reinterpret_cast<PoolBlockTail*>(reinterpret_cast<uint8_t*>(head) + head->Size - sizeof(PoolBlockTail));
}

// Writes a head and tail that claim `size` bytes at `head` (the tail may be
// misaligned, so it is written bytewise).
void Forge(PoolBlockHead* head, uint64_t size) {
  head->Size = size;
  const PoolBlockTail tail{kPoolTailTag, 0, size};
  std::memcpy(reinterpret_cast<uint8_t*>(head) + size - sizeof(PoolBlockTail), &tail, sizeof tail);
}

// --- Refusal in the page looked up last --------------------------------------------------

enum class Damage {
  HeadTag,
  HeadType,
  SizeNotMultipleOf8,
  SizeBelowHeadAndTail,
  SizeZero,
  SizeAboveSmallClasses,
  CrossesPageEnd,
  TailTag,
  TailSize,
  UsedBelowSize,
};

struct DamageCase {
  const char* name;
  Damage damage;
};

class FastFreeRefusal : public MemoryTest, public ::testing::WithParamInterface<DamageCase> {};

// The page holds three live blocks and was the last one looked up, so the
// free takes the common path; each damage must be refused there with
// nothing changed, and the block must free normally once mended.
TEST_P(FastFreeRefusal, RefusesAndChangesNothing) {
  constexpr EFI_MEMORY_TYPE kType = EfiLoaderData;
  // The first block cuts the page at offset 0; the 2000-byte block takes the
  // 2688-byte block at 128 and the 100-byte one the 256-byte block at 3840.
  // Pages go top-down: a page of the caller's own first, so that the pool
  // page lies right below it. A tail forged there must not make a block
  // that crosses the page end acceptable.
  EFI_PHYSICAL_ADDRESS next_page = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderCode, 1, &next_page), EFI_SUCCESS);
  void* keep = nullptr;
  void* large = nullptr;
  void* last = nullptr;
  ASSERT_EQ(AllocatePool(kType, 8, &keep), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(kType, 2000, &large), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(kType, 100, &last), EFI_SUCCESS);
  const uint64_t page_at = AlignDown(PointerToAddress(keep), 4096);
  ASSERT_EQ(PointerToAddress(large) - page_at, 128u + 24u);
  ASSERT_EQ(PointerToAddress(last) - page_at, 3840u + 24u);
  ASSERT_EQ(next_page, page_at + 4096);

  void* target = GetParam().damage == Damage::SizeAboveSmallClasses ? large : last;
  PoolBlockHead* head = HeadOf(target);
  const uint64_t block_size = head->Size;
  // The pool page and the start of the next, as they were and as damaged.
  constexpr size_t kWatched = 4096 + 64;
  std::vector<uint8_t> bytes_before(kWatched);
  std::memcpy(bytes_before.data(), AddressToPointer<void>(page_at), kWatched);
  PoolTypeRecord* record = &BuiltInPoolRecords[kType];
  const uint64_t used_before = record->Used;

  switch (GetParam().damage) {
    case Damage::HeadTag: head->Signature = kPoolHeadTag ^ 1; break;
    case Damage::HeadType: head->MemoryType = EfiBootServicesData; break;
    case Damage::SizeNotMultipleOf8: Forge(head, head->Size + 4); break;
    case Damage::SizeBelowHeadAndTail: Forge(head, 24); break;
    case Damage::SizeZero: head->Size = 0; break;
    case Damage::SizeAboveSmallClasses: Forge(head, 2696); break;  // still inside the page
    case Damage::CrossesPageEnd: Forge(head, 264); break;          // tail 8 bytes into the next page
    case Damage::TailTag: TailOf(head)->Signature = kPoolHeadTag; break;
    case Damage::TailSize: TailOf(head)->Size += 8; break;
    case Damage::UsedBelowSize: record->Used = head->Size - 8; break;
  }
  const PoolPageEntry* page = FindPoolPage(PointerToAddress(target));  // also makes it the last found
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->LiveBlocks, 3u);
  const uint64_t used_damaged = record->Used;
  std::vector<uint8_t> bytes_damaged(kWatched);
  std::memcpy(bytes_damaged.data(), AddressToPointer<void>(page_at), kWatched);
  std::vector<size_t> lists_before;
  for (const LIST_ENTRY& list : record->FreeList) lists_before.push_back(CountListEntriesSlow(&list));
  const auto map_before = Snapshot();

  EXPECT_EQ(FreePool(target), EFI_INVALID_PARAMETER);
  EXPECT_EQ(page->LiveBlocks, 3u);
  EXPECT_EQ(record->Used, used_damaged);
  for (size_t cls = 0; cls < kPoolClassCount; ++cls) {
    EXPECT_EQ(CountListEntriesSlow(&record->FreeList[cls]), lists_before[cls]) << "class " << cls;
  }
  EXPECT_EQ(Snapshot(), map_before);
  EXPECT_EQ(std::memcmp(bytes_damaged.data(), AddressToPointer<void>(page_at), kWatched), 0)
      << "the refused free wrote to the page";

  // Mended, the block is live again and frees.
  std::memcpy(AddressToPointer<void>(page_at), bytes_before.data(), kWatched);
  record->Used = used_before;
  EXPECT_MAP_SOUND();
  EXPECT_EQ(FreePool(target), EFI_SUCCESS);
  EXPECT_EQ(page->LiveBlocks, 2u);
  EXPECT_EQ(record->Used, used_before - block_size);
  EXPECT_MAP_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Table, FastFreeRefusal,
                         ::testing::Values(DamageCase{"HeadTag", Damage::HeadTag},
                                           DamageCase{"HeadType", Damage::HeadType},
                                           DamageCase{"SizeNotMultipleOf8", Damage::SizeNotMultipleOf8},
                                           DamageCase{"SizeBelowHeadAndTail", Damage::SizeBelowHeadAndTail},
                                           DamageCase{"SizeZero", Damage::SizeZero},
                                           DamageCase{"SizeAboveSmallClasses", Damage::SizeAboveSmallClasses},
                                           DamageCase{"CrossesPageEnd", Damage::CrossesPageEnd},
                                           DamageCase{"TailTag", Damage::TailTag},
                                           DamageCase{"TailSize", Damage::TailSize},
                                           DamageCase{"UsedBelowSize", Damage::UsedBelowSize}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Empty registry slots -----------------------------------------------------------------

// A page looked up and then removed leaves the last-found slot empty. An
// address in page 0 has the page number an empty slot holds; were the slot's
// old counts left behind, the free would read a head at address 0.
TEST_F(MemoryTest, EmptiedLastFoundSlotIsNeverTakenForPageZero) {
  const uint64_t far_page = 0x100000000ull;  // registered only: nothing is read there
  ASSERT_TRUE(RegisterPoolPage(far_page, 0, EfiLoaderData, 5));
  ASSERT_NE(FindPoolPage(far_page), nullptr);
  UnregisterPoolPage(far_page);
  UINTN slots = 0;
  UINTN used = 0;
  const PoolPageEntry* table = PoolPageSlots(&slots, &used);
  ASSERT_EQ(used, 0u);
  for (UINTN i = 0; i < slots; ++i) {
    EXPECT_EQ(table[i].LiveBlocks, 0u) << "slot " << i << " keeps a live count";
    EXPECT_EQ(table[i].Pages, 0u) << "slot " << i << " keeps a page count";
  }
  for (uint64_t at : {uint64_t{24}, uint64_t{24 + 128}, uint64_t{24 + 3968}}) {
    EXPECT_EQ(FreePool(AddressToPointer<void>(at)), EFI_INVALID_PARAMETER) << at;
  }
  EXPECT_MAP_SOUND();
}

// --- Notifications that became due ----------------------------------------------------------

struct Notified {
  int runs = 0;
  EFI_TPL level = 0;
  EFI_STATUS inner_alloc = EFI_NOT_STARTED;
  EFI_STATUS inner_free = EFI_NOT_STARTED;
};

// Allocates and frees a block of its own: the pool lock is free again by
// the time a release runs notifications.
VOID EFIAPI UsePoolFromNotification(EFI_EVENT, VOID* context) {
  auto* n = static_cast<Notified*>(context);
  ++n->runs;
  n->level = CurrentTpl();
  void* p = nullptr;
  n->inner_alloc = AllocatePool(EfiBootServicesData, 64, &p);
  n->inner_free = p != nullptr ? FreePool(p) : EFI_NOT_STARTED;
}

class PoolReleaseRunsDueWork : public MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    InitializeNotifyQueues();
  }
  // An event queued without the restore that would run it at once, as an
  // interrupt leaves one for the restore of the code it interrupted.
  void LeaveQueued(EventRecord* e, Notified* n) {
    e->Signature = kEventSignature;
    e->Type = EVT_NOTIFY_SIGNAL;
    e->NotifyTpl = TPL_CALLBACK;
    e->NotifyFunction = UsePoolFromNotification;
    e->NotifyContext = n;
    e->PendingSignals = 1;
    QueueNotification(e);
  }
};

// Both services on their common path (a warm list, the page looked up last)
// and on the general one (a first block of a type).
TEST_P(PoolReleaseRunsDueWork, AllocateAndFreeRunTheQueuedNotification) {
  const bool warm = GetParam();
  const EFI_MEMORY_TYPE type = warm ? EfiBootServicesData : EfiLoaderData;
  void* keep = nullptr;
  if (warm) {
    void* first = nullptr;
    ASSERT_EQ(AllocatePool(type, 64, &first), EFI_SUCCESS);
    ASSERT_EQ(AllocatePool(type, 8, &keep), EFI_SUCCESS);
    ASSERT_EQ(FreePool(first), EFI_SUCCESS);
  }
  EventRecord e1{};
  Notified n1;
  LeaveQueued(&e1, &n1);
  void* p = nullptr;
  ASSERT_EQ(AllocatePool(type, 64, &p), EFI_SUCCESS);
  EXPECT_EQ(n1.runs, 1);
  EXPECT_EQ(n1.level, TPL_CALLBACK);
  EXPECT_EQ(n1.inner_alloc, EFI_SUCCESS);
  EXPECT_EQ(n1.inner_free, EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(MapLock.State, LockState::Released);
  EXPECT_EQ(PendingLevels, 0u);

  EventRecord e2{};
  Notified n2;
  LeaveQueued(&e2, &n2);
  ASSERT_EQ(FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(n2.runs, 1);
  EXPECT_EQ(n2.inner_alloc, EFI_SUCCESS);
  EXPECT_EQ(n2.inner_free, EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(PendingLevels, 0u);
  EXPECT_EQ(FreePool(p), EFI_INVALID_PARAMETER);
  if (keep != nullptr) {
    ASSERT_EQ(FreePool(keep), EFI_SUCCESS);
  }
  EXPECT_MAP_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Paths, PoolReleaseRunsDueWork, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Warm" : "Cold"); });

// --- Memory attributes table refresh ---------------------------------------------------------

int g_publishes = 0;
void CountPublish() { ++g_publishes; }

struct PublishCase {
  const char* name;
  EFI_MEMORY_TYPE type;
  bool publishes;
};

class PoolPublishes : public MemoryTest, public ::testing::WithParamInterface<PublishCase> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    g_publishes = 0;
    MemoryAttributesTablePublisher = CountPublish;
  }
  void TearDown() override {
    MemoryAttributesTableLive = false;
    MemoryAttributesTablePublisher = nullptr;
  }
};

// Every successful allocation and free of runtime pool refreshes the table
// once, on the common path (the second round, from a warm list) as on the
// general one; a refused free and other types never do.
TEST_P(PoolPublishes, OncePerSuccessOfRuntimeTypes) {
  const PublishCase& c = GetParam();
  void* keep = nullptr;
  ASSERT_EQ(AllocatePool(c.type, 8, &keep), EFI_SUCCESS);  // before the table is live
  MemoryAttributesTableLive = true;
  int expected = 0;
  for (int round = 0; round < 2; ++round) {
    void* p = nullptr;
    ASSERT_EQ(AllocatePool(c.type, 64, &p), EFI_SUCCESS);
    if (c.publishes) ++expected;
    EXPECT_EQ(g_publishes, expected) << "allocation, round " << round;
    ASSERT_EQ(FreePool(p), EFI_SUCCESS);
    if (c.publishes) ++expected;
    EXPECT_EQ(g_publishes, expected) << "free, round " << round;
    EXPECT_EQ(FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_publishes, expected) << "refused free, round " << round;
  }
  ASSERT_EQ(FreePool(keep), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Types, PoolPublishes,
                         ::testing::Values(PublishCase{"RuntimeCode", EfiRuntimeServicesCode, true},
                                           PublishCase{"RuntimeData", EfiRuntimeServicesData, true},
                                           PublishCase{"BootData", EfiBootServicesData, false},
                                           PublishCase{"AcpiNvs", EfiACPIMemoryNVS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memtest

namespace memtest {
namespace {

// --- Running out of memory ---------------------------------------------------------------------

// Allocations of a type whose lists are warm, until no page is left: the
// one that fails leaves the caller's pointer null, as every failure does,
// and the pool gives everything back afterwards.
TEST_F(MemoryTest, AllocationThatRunsOutLeavesTheBufferNull) {
  std::vector<void*> blocks;
  EFI_STATUS status = EFI_SUCCESS;
  void* p = nullptr;
  for (int i = 0; i < 100000 && status == EFI_SUCCESS; ++i) {
    p = reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A});
    status = AllocatePool(EfiLoaderData, 1000, &p);
    if (status == EFI_SUCCESS) blocks.push_back(p);
  }
  ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, nullptr);
  ASSERT_GT(blocks.size(), 100u);
  for (void* b : blocks) ASSERT_EQ(FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(BuiltInPoolRecords[EfiLoaderData].Used, 0u);
  EXPECT_MAP_SOUND();
}

}  // namespace
}  // namespace memtest
