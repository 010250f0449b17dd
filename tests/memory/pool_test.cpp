// Pool: size classes, page cutting, return of free pages, and refusal of
// anything that is not a live block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memory_fixture.h"

namespace memtest {
namespace {

const PoolBlockHead* HeadOf(const void* p) {
  return reinterpret_cast<const PoolBlockHead*>(static_cast<const uint8_t*>(p) - sizeof(PoolBlockHead));
}

size_t FreeCount(const PoolTypeRecord* r, size_t cls) { return CountListEntriesSlow(&r->FreeList[cls]); }

// Bytes of the pages that hold map records (in use or spare): the only
// memory the map keeps for itself once the pool is empty.
uint64_t RecordPageBytes() {
  std::set<uint64_t> pages;
  for (LIST_ENTRY* list : {&MemoryMapList, &SpareEntryList}) {
    for (MemoryRangeEntry* e : LIST_RANGE(list, MemoryRangeEntry, Link)) pages.insert(AlignDown(PointerToAddress(e), 4096));
  }
  return pages.size() * 4096;
}

// --- Block sizes and classes ---------------------------------------------------------

struct SizeCase {
  uint64_t request;
  uint64_t block_size;  // head + data rounded to 8 + tail
  bool whole_pages;
};

class PoolSizes : public MemoryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PoolSizes, BlockSizeAndPlacement) {
  const SizeCase& c = GetParam();
  void* p = nullptr;
  ASSERT_EQ(AllocatePool(EfiLoaderData, c.request, &p), EFI_SUCCESS);
  const PoolBlockHead* head = HeadOf(p);
  EXPECT_EQ(head->Signature, kPoolHeadTag);
  EXPECT_EQ(head->Size, c.block_size);
  EXPECT_EQ(head->MemoryType, EfiLoaderData);
  const auto* tail =
      reinterpret_cast<const PoolBlockTail*>(reinterpret_cast<const uint8_t*>(head) + c.block_size - 16);
  EXPECT_EQ(tail->Signature, kPoolTailTag);
  EXPECT_EQ(tail->Size, c.block_size);
  const uint64_t at = PointerToAddress(head);
  if (c.whole_pages) {
    EXPECT_EQ(at % 4096, 0u);
    for (size_t cls = 0; cls < kPoolClassCount; ++cls) EXPECT_EQ(FreeCount(&BuiltInPoolRecords[EfiLoaderData], cls), 0u);
  } else {
    EXPECT_LE(at % 4096 + c.block_size, 4096u);
  }
  EXPECT_EQ(BuiltInPoolRecords[EfiLoaderData].Used, c.block_size);
  EXPECT_EQ(FindMapRecord(at)->Type, EfiLoaderData);
  std::memset(p, 0xA5, c.request);
  ASSERT_EQ(FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(BuiltInPoolRecords[EfiLoaderData].Used, 0u);
  EXPECT_EQ(FreeMemoryBytes(), free0_) << "the page goes back to the map";
  EXPECT_MAP_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Table, PoolSizes,
                         ::testing::Values(SizeCase{0, 40, false}, SizeCase{1, 48, false}, SizeCase{88, 128, false},
                                           SizeCase{89, 136, false}, SizeCase{2648, 2688, false},
                                           SizeCase{2649, 2696, true}, SizeCase{5000, 5040, true},
                                           SizeCase{40000, 40040, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return "Request" + std::to_string(info.param.request);
                         });

TEST(PoolClasses, SizeToBucketIsTheFirstClassThatHolds) {
  EXPECT_EQ(SizeToBucket(0), 0u);
  EXPECT_EQ(SizeToBucket(128), 0u);
  EXPECT_EQ(SizeToBucket(129), 1u);
  EXPECT_EQ(SizeToBucket(2688), 6u);
  EXPECT_EQ(SizeToBucket(2689), 7u);
  EXPECT_EQ(SizeToBucket(4096), 7u);
  EXPECT_EQ(SizeToBucket(29824), 11u);
  EXPECT_EQ(SizeToBucket(29825), 12u);
}

// Before the memory bring-up sets anything up, the pool's records are already
// empty and sound: allocations of a built-in and of a new type find no
// memory, and a free is refused, without touching the address.
TEST(PoolBeforeBringUp, AllocationsFindNoMemoryAndFreesAreRefused) {
  for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiRuntimeServicesData, EFI_MEMORY_TYPE(0x80000001)}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(AllocatePool(type, 16, &p), EFI_OUT_OF_RESOURCES) << type;
    EXPECT_EQ(p, nullptr);
  }
  alignas(128) uint8_t block[256] = {};
  EXPECT_EQ(FreePool(block + sizeof(PoolBlockHead)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IsListEmpty(&CreatedPoolRecords));
  const char* why = nullptr;
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
}

TEST_F(MemoryTest, FirstSmallAllocationCutsThePageGreedily) {
  void* p = nullptr;
  ASSERT_EQ(AllocatePool(EfiBootServicesCode, 88, &p), EFI_SUCCESS);
  const PoolTypeRecord* r = &BuiltInPoolRecords[EfiBootServicesCode];
  const size_t expected[kPoolClassCount] = {0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  for (size_t cls = 0; cls < kPoolClassCount; ++cls) EXPECT_EQ(FreeCount(r, cls), expected[cls]) << "class " << cls;
  const uint64_t page = PointerToAddress(HeadOf(p));
  EXPECT_EQ(page % 4096, 0u) << "the new block is the start of the page";
  // The rest follows in class order from the top class down.
  auto* free6 = CONTAINER_OF(r->FreeList[6].ForwardLink, PoolFreeBlock, Link);
  auto* free4 = CONTAINER_OF(r->FreeList[4].ForwardLink, PoolFreeBlock, Link);
  auto* free1 = CONTAINER_OF(r->FreeList[1].ForwardLink, PoolFreeBlock, Link);
  EXPECT_EQ(PointerToAddress(free6), page + 128);
  EXPECT_EQ(PointerToAddress(free4), page + 128 + 2688);
  EXPECT_EQ(PointerToAddress(free1), page + 128 + 2688 + 1024);
  EXPECT_EQ(free4->ClassIndex, 4u);
  // A second small allocation comes from the lists without a new page.
  void* q = nullptr;
  const uint64_t free_before = FreeMemoryBytes();
  ASSERT_EQ(AllocatePool(EfiBootServicesCode, 200, &q), EFI_SUCCESS);
  EXPECT_EQ(PointerToAddress(HeadOf(q)), page + 128 + 2688 + 1024);
  EXPECT_EQ(FreeMemoryBytes(), free_before);
  EXPECT_MAP_SOUND();
}

TEST_F(MemoryTest, APageReturnsOnlyWhenItsLastBlockIsFreed) {
  void* blocks[5];
  for (void*& b : blocks) ASSERT_EQ(AllocatePool(EfiACPIReclaimMemory, 600, &b), EFI_SUCCESS);
  const uint64_t page = AlignDown(PointerToAddress(blocks[0]), 4096);
  for (void* b : blocks) ASSERT_EQ(AlignDown(PointerToAddress(b), 4096), page) << "all in one page";
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(FreePool(blocks[i]), EFI_SUCCESS);
    EXPECT_EQ(FindMapRecord(page)->Type, EfiACPIReclaimMemory);
  }
  ASSERT_EQ(FreePool(blocks[4]), EFI_SUCCESS);
  EXPECT_EQ(FindMapRecord(page)->Type, EfiConventionalMemory);
  for (size_t cls = 0; cls < kPoolClassCount; ++cls) EXPECT_EQ(FreeCount(&BuiltInPoolRecords[EfiACPIReclaimMemory], cls), 0u);
  EXPECT_EQ(FreeMemoryBytes(), free0_);
  EXPECT_MAP_SOUND();
}

// FreePages of memory the pool holds is refused: its blocks would otherwise
// stay listed (or in use) in pages the map hands out again.
TEST_F(MemoryTest, FreePagesRefusesThePoolsPages) {
  void* small = nullptr;
  void* large = nullptr;
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 100, &small), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 3 * 4096, &large), EFI_SUCCESS);  // four whole pages
  const uint64_t small_page = AlignDown(PointerToAddress(small), 4096);
  const uint64_t large_first = AlignDown(PointerToAddress(large), 4096);
  EFI_PHYSICAL_ADDRESS mine = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &mine), EFI_SUCCESS);

  const struct {
    uint64_t start, pages;
  } refused[] = {
      {small_page, 1},                  // a page of small blocks
      {large_first, 4},                 // a whole-page block
      {large_first + 2 * 4096, 1},      // a page inside one
      {small_page - 4096, 3},           // a range that covers a pool page
      {large_first - 4096, 2},          // a range that ends on a block's first page
  };
  for (const auto& r : refused) {
    EXPECT_EQ(FreePages(r.start, r.pages), EFI_NOT_FOUND) << std::hex << r.start << " " << r.pages;
  }
  // A bad page count is an argument error, found before whose pages they are.
  for (uint64_t pages : {uint64_t(0), ~uint64_t(0), uint64_t(1) << 52, ~uint64_t(0) >> 12}) {
    EXPECT_EQ(FreePages(small_page, pages), EFI_INVALID_PARAMETER) << std::hex << pages;
  }
  EXPECT_EQ(FindMapRecord(small_page)->Type, EfiBootServicesData);
  EXPECT_EQ(FindMapRecord(large_first + 3 * 4096)->Type, EfiBootServicesData);
  EXPECT_EQ(FreePages(mine, 1), EFI_SUCCESS) << "pages that are not the pool's still free";

  ASSERT_EQ(FreePool(small), EFI_SUCCESS);
  ASSERT_EQ(FreePool(large), EFI_SUCCESS);
  EXPECT_EQ(FreeMemoryBytes(), free0_);
  EXPECT_MAP_SOUND();
}

// The pages that hold the map's records and the pool's page registry were
// never handed out either; freed, they would be handed out while in use.
TEST_F(MemoryTest, FreePagesRefusesTheCoresOwnPages) {
  const uint64_t record_page = AlignDown(PointerToAddress(CONTAINER_OF(MemoryMapList.ForwardLink, MemoryRangeEntry,
                                                                       Link)), 4096);
  ASSERT_EQ(FindMapRecord(record_page)->Type, EfiBootServicesData);
  // Enough whole-page blocks to move the registry out of its static table.
  std::vector<void*> blocks;
  const PoolPageEntry* table = nullptr;
  UINTN slots = 0, used = 0;
  while (blocks.size() < 200) {
    void* p = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, 3000, &p), EFI_SUCCESS);
    blocks.push_back(p);
    table = PoolPageSlots(&slots, &used);
    if (PointerToAddress(table) % 4096 == 0 && FindMapRecord(PointerToAddress(table)) != nullptr) break;
  }
  const uint64_t registry_page = PointerToAddress(table);
  ASSERT_EQ(FindMapRecord(registry_page)->Type, EfiBootServicesData) << "the registry lives in core pages now";
  const auto before = Snapshot();
  EXPECT_EQ(FreePages(record_page, 1), EFI_NOT_FOUND);
  EXPECT_EQ(FreePages(registry_page, 1), EFI_NOT_FOUND);
  EXPECT_EQ(FreePages(registry_page - 4096, 2), EFI_NOT_FOUND) << "a range that covers a registry page";
  EXPECT_EQ(Snapshot(), before);
  for (void* p : blocks) ASSERT_EQ(FreePool(p), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
}

// --- AllocatePool argument checks -----------------------------------------------------

struct AllocPoolCase {
  const char* name;
  EFI_MEMORY_TYPE type;
  uint64_t size;
  bool null_buffer;
  EFI_STATUS expected;
};

class AllocatePoolCases : public MemoryTest, public ::testing::WithParamInterface<AllocPoolCase> {};

TEST_P(AllocatePoolCases, Status) {
  const AllocPoolCase& c = GetParam();
  const auto before = Snapshot();
  void* p = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(AllocatePool(c.type, c.size, c.null_buffer ? nullptr : &p), c.expected);
  if (c.expected == EFI_OUT_OF_RESOURCES) {
    EXPECT_EQ(p, nullptr);
  }
  if (EFI_ERROR(c.expected)) {
    EXPECT_EQ(Snapshot(), before);
  } else {
    EXPECT_EQ(HeadOf(p)->MemoryType, c.type);
    EXPECT_EQ(FreePool(p), EFI_SUCCESS);
  }
  EXPECT_MAP_SOUND();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllocatePoolCases,
    ::testing::Values(AllocPoolCase{"Type15", 15, 8, false, EFI_INVALID_PARAMETER},
                      AllocPoolCase{"TypeBelowOem", 0x6FFFFFFF, 8, false, EFI_INVALID_PARAMETER},
                      AllocPoolCase{"Conventional", EfiConventionalMemory, 8, false, EFI_INVALID_PARAMETER},
                      AllocPoolCase{"Persistent", EfiPersistentMemory, 8, false, EFI_INVALID_PARAMETER},
                      AllocPoolCase{"NullBuffer", EfiLoaderData, 8, true, EFI_INVALID_PARAMETER},
                      AllocPoolCase{"SizeOverflows", EfiLoaderData, 0xFFFFFFFFFFFFFFD1ull, false, EFI_OUT_OF_RESOURCES},
                      AllocPoolCase{"MoreThanMemory", EfiLoaderData, 8 << 20, false, EFI_OUT_OF_RESOURCES},
                      AllocPoolCase{"Oem", 0x70000000, 8, false, EFI_SUCCESS},
                      AllocPoolCase{"Os", 0xFFFFFFFF, 3000, false, EFI_SUCCESS},
                      AllocPoolCase{"Reserved", EfiReservedMemoryType, 8, false, EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryTest, AllocatePoolFailsCleanlyWhileMapLockIsHeld) {
  AcquirePriorityLock(&MapLock);
  void* p = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, nullptr);
  ReleasePriorityLock(&MapLock);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &p), EFI_SUCCESS);
}

// --- FreePool of things that are not live blocks ---------------------------------------

enum class Bad { Null, Middle, DoubleFree, TailOverwritten, HeadSizeChanged, OutsideMemory, FreeMemory, PlainPages,
                 BigBlockMiddle, BigBlockDoubleFree, ForgedInPlainPages, ForgedBigInPlainPages, BigBlockSizeGrown };
// Test names of the cases, in the enum's order.
const char* const kBadNames[] = {"Null",           "Middle",           "DoubleFree",         "TailOverwritten",
                                 "HeadSizeChanged", "OutsideMemory",    "FreeMemory",         "PlainPages",
                                 "BigBlockMiddle", "BigBlockDoubleFree", "ForgedInPlainPages", "ForgedBigInPlainPages",
                                 "BigBlockSizeGrown"};
static_assert(std::size(kBadNames) == size_t(Bad::BigBlockSizeGrown) + 1);

// Writes a head and tail that look like a live block of `size` bytes at `at`.
void ForgeBlock(uint64_t at, uint32_t type, uint64_t size) {
  auto* head = AddressToPointer<PoolBlockHead>(at);
  head->Signature = kPoolHeadTag;
  head->MemoryType = type;
  head->Size = size;
  auto* tail = AddressToPointer<PoolBlockTail>(at + size - sizeof(PoolBlockTail));
  tail->Signature = kPoolTailTag;
  tail->Size = size;
}

class FreePoolRefusal : public MemoryTest, public ::testing::WithParamInterface<Bad> {};

TEST_P(FreePoolRefusal, ReturnsInvalidParameterAndChangesNothing) {
  void* small = nullptr;
  void* other = nullptr;
  void* big = nullptr;
  ASSERT_EQ(AllocatePool(EfiLoaderData, 100, &small), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(EfiLoaderData, 100, &other), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(EfiLoaderData, 9000, &big), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
  std::memset(AddressToPointer<void>(pages), 0, 2 * 4096);
  uint8_t outside[64] = {};

  void* target = nullptr;
  auto* small_bytes = static_cast<uint8_t*>(small);
  PoolBlockTail saved_tail{};
  switch (GetParam()) {
    case Bad::Null: target = nullptr; break;
    case Bad::Middle: target = small_bytes + 8; break;
    case Bad::DoubleFree:
      ASSERT_EQ(FreePool(other), EFI_SUCCESS);
      target = other;
      break;
    case Bad::TailOverwritten:
      std::memcpy(&saved_tail, small_bytes + 104, sizeof saved_tail);
      std::memset(small_bytes + 100, 0x5A, 12);  // a write past the caller's 100 bytes
      target = small;
      break;
    case Bad::HeadSizeChanged:
      const_cast<PoolBlockHead*>(HeadOf(small))->Size += 8;
      target = small;
      break;
    case Bad::OutsideMemory: target = outside + 32; break;
    case Bad::FreeMemory: target = AddressToPointer<void>(base_ + 0x1018); break;
    case Bad::PlainPages: target = AddressToPointer<void>(pages + 24); break;
    case Bad::BigBlockMiddle: target = static_cast<uint8_t*>(big) + 4096; break;
    case Bad::BigBlockDoubleFree:
      ASSERT_EQ(FreePool(big), EFI_SUCCESS);
      target = big;
      break;
    // Pages of the caller's own that look like pool: the tags and sizes are
    // right, the type matches the map, but the pool never handed them out.
    case Bad::ForgedInPlainPages:
      ForgeBlock(pages + 128, EfiLoaderData, 128);
      target = AddressToPointer<void>(pages + 128 + 24);
      break;
    case Bad::ForgedBigInPlainPages:
      ForgeBlock(pages, EfiLoaderData, 5000);
      target = AddressToPointer<void>(pages + 24);
      break;
    case Bad::BigBlockSizeGrown: {
      // A size that claims one page more than the block has, tail moved to match.
      auto* head = const_cast<PoolBlockHead*>(HeadOf(big));
      ForgeBlock(PointerToAddress(head), EfiLoaderData, head->Size + 4096);
      target = big;
      break;
    }
  }
  const auto map_before = Snapshot();
  const uint64_t used_before = BuiltInPoolRecords[EfiLoaderData].Used;
  size_t lists_before[kPoolClassCount];
  for (size_t cls = 0; cls < kPoolClassCount; ++cls) lists_before[cls] = FreeCount(&BuiltInPoolRecords[EfiLoaderData], cls);

  EXPECT_EQ(FreePool(target), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Snapshot(), map_before);
  EXPECT_EQ(BuiltInPoolRecords[EfiLoaderData].Used, used_before);
  for (size_t cls = 0; cls < kPoolClassCount; ++cls) {
    EXPECT_EQ(FreeCount(&BuiltInPoolRecords[EfiLoaderData], cls), lists_before[cls]);
  }
  EXPECT_MAP_SOUND();

  // The live block is still live: mended, it frees normally.
  if (GetParam() == Bad::TailOverwritten) {
    EXPECT_EQ(HeadOf(small)->Signature, kPoolHeadTag);
    std::memcpy(small_bytes + 104, &saved_tail, sizeof saved_tail);
    EXPECT_EQ(FreePool(small), EFI_SUCCESS);
  }
  if (GetParam() == Bad::HeadSizeChanged) {
    const_cast<PoolBlockHead*>(HeadOf(small))->Size -= 8;
    EXPECT_EQ(FreePool(small), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FreePoolRefusal,
                         ::testing::Values(Bad::Null, Bad::Middle, Bad::DoubleFree, Bad::TailOverwritten,
                                           Bad::HeadSizeChanged, Bad::OutsideMemory, Bad::FreeMemory,
                                           Bad::PlainPages, Bad::BigBlockMiddle, Bad::BigBlockDoubleFree,
                                           Bad::ForgedInPlainPages, Bad::ForgedBigInPlainPages,
                                           Bad::BigBlockSizeGrown),
                         [](const ::testing::TestParamInfo<Bad>& info) { return std::string(kBadNames[int(info.param)]); });

// --- Many pool pages ----------------------------------------------------------------------

// Hundreds of pool pages of several types, beyond what the registry holds at
// first, freed in a shuffled order: every free is checked before its block is
// trusted, every stale pointer refused, and the registry, its pages included,
// goes back to nothing.
TEST_F(MemoryTest, ManyPoolPagesGrowAndShrinkTheRegistry) {
  std::mt19937 rng(5);
  const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiLoaderData, EfiACPIMemoryNVS, 0x70000003};
  struct Live {
    void* p;
    EFI_MEMORY_TYPE type;
  };
  std::vector<Live> live;
  // A 2000-byte block always takes a fresh page; 6000 bytes two whole pages.
  for (int i = 0; i < 300; ++i) {
    const EFI_MEMORY_TYPE type = types[i % std::size(types)];
    void* p = nullptr;
    ASSERT_EQ(AllocatePool(type, i % 3 == 0 ? 6000 : 2000, &p), EFI_SUCCESS) << i;
    live.push_back({p, type});
  }
  UINTN slots = 0;
  UINTN used = 0;
  (void)PoolPageSlots(&slots, &used);
  EXPECT_GT(slots, 128u) << "the registry grew past its static table";
  EXPECT_GE(used, 300u);
  EXPECT_MAP_SOUND();
  std::shuffle(live.begin(), live.end(), rng);
  for (size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(FreePool(live[i].p), EFI_SUCCESS) << i;
    ASSERT_EQ(FreePool(live[i].p), EFI_INVALID_PARAMETER) << "stale pointer accepted, " << i;
    if (i % 25 == 0) {
      EXPECT_MAP_SOUND();
    }
    // Every block still live is still found.
    if (i % 50 == 0) {
      for (size_t k = i + 1; k < live.size(); ++k) {
        ASSERT_NE(FindPoolPage(PointerToAddress(live[k].p)), nullptr) << "a live page got lost, " << i;
      }
    }
  }
  (void)PoolPageSlots(&slots, &used);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(slots, 128u) << "the registry's pages went back";
  EXPECT_TRUE(IsListEmpty(&CreatedPoolRecords));
  EXPECT_EQ(FreeMemoryBytes() + RecordPageBytes(), pages_ * 4096) << "every pool page and registry page was freed";
  EXPECT_MAP_SOUND();
}

// The registry alone, over page numbers that crowd into few slots (strides of
// Fibonacci numbers land next to each other under the multiplicative hash):
// removals in any order keep every other entry reachable and the removed
// ones gone, through growth and the return to the static table.
class RegistryStrides : public MemoryTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RegistryStrides, RemovalKeepsEveryOtherEntryReachable) {
  const uint64_t stride = GetParam();
  const uint64_t first = 0x100000000ull;  // far from any real page: nothing is read there
  constexpr uint64_t kCount = 300;
  auto page_at = [&](uint64_t i) { return first + i * stride * 4096; };
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(RegisterPoolPage(page_at(i), 0, EfiLoaderData, static_cast<uint32_t>(i + 1)));
  }
  std::vector<uint64_t> order(kCount);
  for (uint64_t i = 0; i < kCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(stride)));
  std::vector<bool> present(kCount, true);
  for (size_t n = 0; n < order.size(); ++n) {
    UnregisterPoolPage(page_at(order[n]));
    present[order[n]] = false;
    if (n % 10 != 0 && n + 1 != order.size()) continue;
    for (uint64_t i = 0; i < kCount; ++i) {
      const PoolPageEntry* e = FindPoolPage(page_at(i) + 100);
      if (!present[i]) {
        ASSERT_EQ(e, nullptr) << "removed page " << i << " still found after " << n;
      } else {
        ASSERT_NE(e, nullptr) << "page " << i << " lost after " << n << " removals";
        EXPECT_EQ(e->LiveBlocks, i + 1);
      }
    }
  }
  UINTN slots = 0;
  UINTN used = 0;
  (void)PoolPageSlots(&slots, &used);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(slots, 128u);
}

INSTANTIATE_TEST_SUITE_P(Strides, RegistryStrides, ::testing::Values(1u, 89u, 144u, 233u, 4096u),
                         ::testing::PrintToStringParamName());

// Pool pages reached from a free list only through the registry: a page
// registry full of other pages still finds the one a block lives in when
// entries ahead of it in its probe chain are removed.
TEST_F(MemoryTest, RemovingRegistryEntriesKeepsTheOthersReachable) {
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* p = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesCode, 2000, &p), EFI_SUCCESS);
    blocks.push_back(p);
  }
  // Free every other page, then every third of the rest, checking each time.
  for (size_t step : {2u, 3u}) {
    std::vector<void*> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % step == 0) {
        ASSERT_EQ(FreePool(blocks[i]), EFI_SUCCESS);
      } else {
        kept.push_back(blocks[i]);
      }
    }
    blocks = kept;
    EXPECT_MAP_SOUND();
    for (void* p : blocks) {
      const PoolPageEntry* page = FindPoolPage(PointerToAddress(p));
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->MemoryType, EfiBootServicesCode);
      EXPECT_EQ(page->LiveBlocks, 1u);
    }
  }
  for (void* p : blocks) ASSERT_EQ(FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(FreeMemoryBytes() + RecordPageBytes(), pages_ * 4096);
  EXPECT_MAP_SOUND();
}

// --- The last-found slot in front of the registry ---------------------------------------

// Once the registry moves to a larger table, the pages of the old one are
// free memory that anyone may take and fill. A lookup must never be answered
// from there: here the old table's pages are taken back and filled with
// entries claiming a page the pool never had, and neither the lookup nor
// FreePool of a well-formed block written in that page may trust them.
TEST_F(MemoryTest, LookupsAfterRegistryGrowthIgnoreTheOldTable) {
  const uint64_t far_page = 0x100000000ull;  // registered only: nothing is read there
  uint64_t n = 0;
  auto register_until = [&](UINTN wanted_slots) {
    UINTN slots = 0;
    UINTN used = 0;
    for (;;) {
      (void)PoolPageSlots(&slots, &used);
      if (slots >= wanted_slots) return;
      ASSERT_TRUE(RegisterPoolPage(far_page + n * 4096, 0, EfiLoaderData, static_cast<uint32_t>(n + 1)));
      ++n;
    }
  };
  ASSERT_NO_FATAL_FAILURE(register_until(256));
  UINTN slots = 0;
  UINTN used = 0;
  const PoolPageEntry* old_table = PoolPageSlots(&slots, &used);
  const uint64_t old_pages = (slots * sizeof(PoolPageEntry) + 4095) / 4096;
  // The last lookup leaves its slot in the old table.
  ASSERT_NE(FindPoolPage(far_page + 5 * 4096), nullptr);
  ASSERT_NO_FATAL_FAILURE(register_until(512));
  const PoolPageEntry* table = PoolPageSlots(&slots, &used);
  ASSERT_NE(table, old_table);

  // A page of our own holding a block with good tags, claimed by forged
  // entries in every slot of the old table.
  EFI_PHYSICAL_ADDRESS old_at = PointerToAddress(old_table);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, old_pages, &old_at), EFI_SUCCESS)
      << "the old table's pages went back to the map";
  EFI_PHYSICAL_ADDRESS forged_page = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &forged_page), EFI_SUCCESS);
  auto* forged = reinterpret_cast<PoolPageEntry*>(old_at);
  for (uint64_t i = 0; i < old_pages * 4096 / sizeof(PoolPageEntry); ++i) {
    forged[i] = PoolPageEntry{forged_page >> 12, 0, EfiBootServicesData, 2};
  }
  auto* head = reinterpret_cast<PoolBlockHead*>(forged_page);
  *head = PoolBlockHead{kPoolHeadTag, 0, EfiBootServicesData, 0, 128};
  auto* tail = reinterpret_cast<PoolBlockTail*>(forged_page + 128 - sizeof(PoolBlockTail));
  *tail = PoolBlockTail{kPoolTailTag, 0, 128};

  EXPECT_EQ(FindPoolPage(forged_page), nullptr);
  EXPECT_EQ(FreePool(head + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(forged[0].LiveBlocks, 2u) << "a forged entry was written";
  // The page looked up last, and every other, is found in the new table.
  for (uint64_t i = 0; i < n; ++i) {
    const PoolPageEntry* e = FindPoolPage(far_page + i * 4096);
    ASSERT_NE(e, nullptr) << i;
    ASSERT_GE(e, table) << i;
    ASSERT_LT(e, table + slots) << i;
    ASSERT_EQ(e->LiveBlocks, i + 1) << i;
  }
}

// A page looked up just before it is removed: its slot is emptied or taken
// by an entry shifted back into it, and neither answers for the removed page,
// while the shifted entry is still found with its own counts.
class LastFoundRemoval : public MemoryTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LastFoundRemoval, RemovedPageIsNotFoundThroughItsOldSlot) {
  const uint64_t stride = GetParam();
  const uint64_t first = 0x100000000ull;
  constexpr uint64_t kCount = 60;
  auto page_at = [&](uint64_t i) { return first + i * stride * 4096; };
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(RegisterPoolPage(page_at(i), 0, EfiLoaderData, static_cast<uint32_t>(i + 1)));
  }
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_NE(FindPoolPage(page_at(i)), nullptr) << i;
    UnregisterPoolPage(page_at(i));
    ASSERT_EQ(FindPoolPage(page_at(i)), nullptr) << "removed page " << i << " still found";
    for (uint64_t k = i + 1; k < kCount; ++k) {
      const PoolPageEntry* e = FindPoolPage(page_at(k));
      ASSERT_NE(e, nullptr) << k << " lost after removing " << i;
      ASSERT_EQ(e->LiveBlocks, k + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, LastFoundRemoval, ::testing::Values(1u, 89u, 144u),
                         ::testing::PrintToStringParamName());

// A block freed and taken again through the last-found slot keeps its page's
// count exact: the page goes back to the map when its last block is freed.
TEST_F(MemoryTest, RepeatedAllocateAndFreeKeepsThePageCountExact) {
  void* keep = nullptr;
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 8, &keep), EFI_SUCCESS);
  const PoolPageEntry* page = FindPoolPage(PointerToAddress(keep));
  ASSERT_NE(page, nullptr);
  for (int i = 0; i < 100; ++i) {
    void* p = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, 64, &p), EFI_SUCCESS);
    ASSERT_EQ(FindPoolPage(PointerToAddress(p)), page) << "the block comes from the warm page";
    ASSERT_EQ(page->LiveBlocks, 2u);
    ASSERT_EQ(FreePool(p), EFI_SUCCESS);
    ASSERT_EQ(FreePool(p), EFI_INVALID_PARAMETER);
    ASSERT_EQ(page->LiveBlocks, 1u);
  }
  const uint64_t at = PointerToAddress(keep);
  ASSERT_EQ(FreePool(keep), EFI_SUCCESS);
  EXPECT_EQ(FindPoolPage(at), nullptr);
  EXPECT_MAP_SOUND();
}

// --- Records of OEM and OS types --------------------------------------------------------

TEST_F(MemoryTest, OsTypeRecordLivesOnlyWhileItHasBlocks) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(AllocatePool(0x80000001, 64, &a), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(0x80000001, 5000, &b), EFI_SUCCESS);
  ASSERT_EQ(CountListEntriesSlow(&CreatedPoolRecords), 1u);
  auto* record = CONTAINER_OF(CreatedPoolRecords.ForwardLink, PoolTypeRecord, Link);
  EXPECT_EQ(record->Signature, kPoolTypeTag);
  EXPECT_EQ(record->MemoryType, 0x80000001u);
  EXPECT_EQ(record->Used, 104u + 5040u);
  EXPECT_EQ(FindMapRecord(PointerToAddress(record))->Type, EfiBootServicesData) << "records live in boot data pool";
  EXPECT_EQ(FindMapRecord(PointerToAddress(a))->Type, 0x80000001u);
  ASSERT_EQ(FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(CountListEntriesSlow(&CreatedPoolRecords), 1u);
  ASSERT_EQ(FreePool(b), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&CreatedPoolRecords));
  EXPECT_EQ(BuiltInPoolRecords[EfiBootServicesData].Used, 0u) << "the record itself was freed";
  EXPECT_EQ(FreeMemoryBytes(), free0_);
  EXPECT_MAP_SOUND();
}

// A failed allocation of a new OEM or OS type leaves no record behind: the
// record created for it has nothing in use.
TEST_F(MemoryTest, FailedAllocationOfANewTypeKeepsNoRecord) {
  for (const uint64_t size : {uint64_t{8} << 20, uint64_t{100}}) {
    void* p = reinterpret_cast<void*>(0x1234);
    if (size == 100) {
      // Memory is full apart from exactly one page: the record takes it, the block finds none.
      EFI_PHYSICAL_ADDRESS at = 0;
      while (AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at) == EFI_SUCCESS) {
      }
      ASSERT_EQ(FreePages(at, 1), EFI_SUCCESS);
    }
    EXPECT_EQ(AllocatePool(0x70000005, size, &p), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(IsListEmpty(&CreatedPoolRecords)) << size;
    EXPECT_EQ(BuiltInPoolRecords[EfiBootServicesData].Used, 0u) << size;
    EXPECT_MAP_SOUND();
  }
}

// --- Convenience functions ------------------------------------------------------------

TEST_F(MemoryTest, ConvenienceFunctionsFillAndCopy) {
  void* dirty = AllocateBootPool(300);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xEE, 300);
  ASSERT_EQ(FreePool(dirty), EFI_SUCCESS);
  // The same block comes back cleared.
  auto* cleared = static_cast<uint8_t*>(AllocateClearedPool(EfiBootServicesData, 300));
  ASSERT_EQ(cleared, dirty);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(cleared[i], 0) << i;
  const char text[] = "pool copy";
  auto* copy = static_cast<char*>(DuplicatePool(EfiRuntimeServicesData, sizeof text, text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  EXPECT_EQ(HeadOf(copy)->MemoryType, EfiRuntimeServicesData);
  EXPECT_EQ(AllocateClearedPool(15, 8), nullptr);
  EXPECT_EQ(DuplicatePool(EfiLoaderData, 8 << 20, text), nullptr);
  EXPECT_MAP_SOUND();
}

}  // namespace
}  // namespace memtest
