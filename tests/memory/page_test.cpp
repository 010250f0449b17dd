// Page services over a 4 MiB region: argument checks, placement, merging,
// the entry reserve, bins and peak accounting.
#include <gtest/gtest.h>

#include "memory/memory_init.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// --- AllocatePages argument checks -------------------------------------------

struct AllocCase {
  const char* name;
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  uint64_t pages;
  // Address passed in *Memory: an offset from the region base, or an absolute
  // value when `absolute` is set.
  uint64_t address;
  bool absolute;
  bool null_memory;
  EFI_STATUS expected;
};

class AllocatePagesCases : public MemoryTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocatePagesCases, StatusAndMapEffect) {
  const AllocCase& c = GetParam();
  const auto before = Snapshot();
  EFI_PHYSICAL_ADDRESS memory = c.absolute ? c.address : base_ + c.address;
  const EFI_STATUS status = AllocatePages(c.type, c.memory_type, c.pages, c.null_memory ? nullptr : &memory);
  EXPECT_EQ(status, c.expected);
  EXPECT_MAP_SOUND();
  if (EFI_ERROR(c.expected)) {
    EXPECT_EQ(Snapshot(), before) << "a refused allocation changed the map";
    return;
  }
  ASSERT_GE(memory, base_);
  ASSERT_LE(memory + c.pages * 4096, Top());
  const MemoryRangeEntry* r = FindMapRecord(memory);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Type, c.memory_type);
  EXPECT_LE(memory + c.pages * 4096 - 1, r->End);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllocatePagesCases,
    ::testing::Values(
        AllocCase{"AnyOsType", AllocateAnyPages, 0x80000000, 1, 0, false, false, EFI_SUCCESS},
        AllocCase{"AnyTopOsType", AllocateAnyPages, 0xFFFFFFFF, 1, 0, false, false, EFI_SUCCESS},
        AllocCase{"AnyOemType", AllocateAnyPages, 0x70000000, 2, 0, false, false, EFI_SUCCESS},
        AllocCase{"AnyLoaderData", AllocateAnyPages, EfiLoaderData, 3, 0, false, false, EFI_SUCCESS},
        AllocCase{"Type15", AllocateAnyPages, 15, 1, 0, false, false, EFI_INVALID_PARAMETER},
        AllocCase{"TypeBelowOem", AllocateAnyPages, 0x6FFFFFFF, 1, 0, false, false, EFI_INVALID_PARAMETER},
        AllocCase{"Conventional", AllocateAnyPages, EfiConventionalMemory, 1, 0, false, false, EFI_INVALID_PARAMETER},
        AllocCase{"Persistent", AllocateAnyPages, EfiPersistentMemory, 1, 0, false, false, EFI_INVALID_PARAMETER},
        AllocCase{"AllocateType3", 3, EfiLoaderData, 1, 0, false, false, EFI_INVALID_PARAMETER},
        AllocCase{"NullMemory", AllocateAnyPages, EfiLoaderData, 1, 0, false, true, EFI_INVALID_PARAMETER},
        AllocCase{"ZeroPagesAny", AllocateAnyPages, EfiLoaderData, 0, 0, false, false, EFI_OUT_OF_RESOURCES},
        AllocCase{"TooManyPages", AllocateAnyPages, EfiLoaderData, 1025, 0, false, false, EFI_OUT_OF_RESOURCES},
        AllocCase{"AddressUnaligned", AllocateAddress, EfiLoaderData, 1, 0x10010, false, false, EFI_NOT_FOUND},
        AllocCase{"AddressZeroPages", AllocateAddress, EfiLoaderData, 0, 0x10000, false, false, EFI_NOT_FOUND},
        AllocCase{"AddressWraps", AllocateAddress, EfiLoaderData, 2, 0xFFFFFFFFFFFFF000ull, true, false, EFI_NOT_FOUND},
        AllocCase{"AddressHugePages", AllocateAddress, EfiLoaderData, 0x10000000000000ull, 0, false, false,
                  EFI_NOT_FOUND},
        AllocCase{"AddressOutsideMap", AllocateAddress, EfiLoaderData, 1, 0x1000, true, false, EFI_NOT_FOUND},
        AllocCase{"AddressPastTop", AllocateAddress, EfiLoaderData, 2, 1023 * 4096, false, false, EFI_NOT_FOUND},
        AllocCase{"AddressInside", AllocateAddress, EfiLoaderData, 4, 0x20000, false, false, EFI_SUCCESS},
        AllocCase{"MaxBelowRegion", AllocateMaxAddress, EfiLoaderData, 1, 0x1000, true, false, EFI_OUT_OF_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryTest, AllocationsArePlacedTopDownAndBelowTheLimit) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
  EXPECT_EQ(a, FreeTop() - 2 * 4096);
  // A limit that is not of the form ...FFF is lowered below its page.
  EFI_PHYSICAL_ADDRESS limited = base_ + 0x10800;
  ASSERT_EQ(AllocatePages(AllocateMaxAddress, EfiLoaderData, 3, &limited), EFI_SUCCESS);
  EXPECT_EQ(limited, base_ + 0x10000 - 3 * 4096);
  EFI_PHYSICAL_ADDRESS exact = base_ + 0x10FFF;
  ASSERT_EQ(AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &exact), EFI_SUCCESS);
  EXPECT_EQ(exact, base_ + 0x10000);
  EXPECT_MAP_SOUND();
}

TEST_F(MemoryTest, AllocatingAnAllocatedRangeByAddressFailsWithoutSideEffects) {
  EFI_PHYSICAL_ADDRESS a = base_ + 0x40000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 4, &a), EFI_SUCCESS);
  const auto before = Snapshot();
  // From free memory into the allocation: refused before the free page converts.
  EFI_PHYSICAL_ADDRESS b = base_ + 0x3F000;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &b), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS c = base_ + 0x41000;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &c), EFI_NOT_FOUND);
  EXPECT_EQ(c, base_ + 0x41000) << "*Memory is written only on success";
  // Freeing across the allocation's end into free memory is refused as a whole.
  EXPECT_EQ(FreePages(base_ + 0x43000, 2), EFI_NOT_FOUND);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_MAP_SOUND();
}

// --- FreePages -----------------------------------------------------------------

struct FreeCase {
  const char* name;
  uint64_t address;  // offset from the region base, or absolute
  bool absolute;
  uint64_t pages;
  EFI_STATUS expected;
};

class FreePagesCases : public MemoryTest, public ::testing::WithParamInterface<FreeCase> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    allocated_ = base_ + 0x80000;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesCode, 8, &allocated_), EFI_SUCCESS);
  }
  EFI_PHYSICAL_ADDRESS allocated_ = 0;
};

TEST_P(FreePagesCases, StatusAndMapEffect) {
  const FreeCase& c = GetParam();
  const auto before = Snapshot();
  const EFI_STATUS status = FreePages(c.absolute ? c.address : base_ + c.address, c.pages);
  EXPECT_EQ(status, c.expected);
  EXPECT_MAP_SOUND();
  if (EFI_ERROR(c.expected)) {
    EXPECT_EQ(Snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreePagesCases,
    ::testing::Values(FreeCase{"InNoRange", 0x2000, true, 1, EFI_NOT_FOUND},
                      FreeCase{"InNoRangeUnaligned", 0x2010, true, 1, EFI_NOT_FOUND},
                      FreeCase{"AboveTheMap", 0x7FFFF000, true, 1, EFI_NOT_FOUND},
                      FreeCase{"UnalignedInside", 0x80010, false, 1, EFI_INVALID_PARAMETER},
                      FreeCase{"AlreadyFree", 0x10000, false, 1, EFI_NOT_FOUND},
                      FreeCase{"ZeroPages", 0x80000, false, 0, EFI_INVALID_PARAMETER},
                      // The last byte of a range is in no range: a record
                      // holds Start <= address < End.
                      FreeCase{"LastByteOfARange", 0x87FFF, false, 1, EFI_NOT_FOUND},
                      FreeCase{"AllOnesPages", 0x80000, false, ~uint64_t(0), EFI_INVALID_PARAMETER},
                      FreeCase{"TwoToThe52Pages", 0x80000, false, uint64_t(1) << 52, EFI_INVALID_PARAMETER},
                      FreeCase{"PagesPastTheTop", 0x80000, false, ~uint64_t(0) >> 12, EFI_INVALID_PARAMETER},
                      FreeCase{"Allocated", 0x80000, false, 8, EFI_SUCCESS},
                      FreeCase{"PartOfAllocation", 0x82000, false, 2, EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Merging --------------------------------------------------------------------

TEST_F(MemoryTest, FreeingBetweenEqualNeighboursMergesAllThreeIntoOneRecord) {
  EFI_PHYSICAL_ADDRESS a = base_ + 0x100000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
  ASSERT_EQ(Snapshot().size(), 4u);
  // Split the allocation into three pieces by freeing both ends, then free
  // the middle: the free memory must become one record again.
  ASSERT_EQ(FreePages(a, 4), EFI_SUCCESS);
  ASSERT_EQ(FreePages(a + 12 * 4096, 4), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
  ASSERT_EQ(FreePages(a + 4 * 4096, 8), EFI_SUCCESS);
  EXPECT_EQ(Snapshot()[0], (Range{EfiConventionalMemory, base_, FreeTop() - 1, kAttr}));
  EXPECT_EQ(Snapshot().size(), 2u) << "free memory and the page of spare records";
  // And the same range allocated again with equal neighbours on both sides.
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(Snapshot().size(), 4u);
  ASSERT_EQ(FreePages(a, 16), EFI_SUCCESS);
  EXPECT_EQ(Snapshot().size(), 2u);
}

TEST_F(MemoryTest, NeighboursWithDifferentAttributesStaySeparate) {
  AcquirePriorityLock(&MapLock);
  ASSERT_EQ(ConvertRange(base_, 16, false, 0, EFI_MEMORY_UC), EFI_SUCCESS);
  ReleasePriorityLock(&MapLock);
  EFI_PHYSICAL_ADDRESS a = base_ + 16 * 4096;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
  ASSERT_EQ(FreePages(a, 4), EFI_SUCCESS);
  const auto map = Snapshot();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0], (Range{EfiConventionalMemory, base_, base_ + 16 * 4096 - 1, EFI_MEMORY_UC}));
  EXPECT_EQ(map[1], (Range{EfiConventionalMemory, base_ + 16 * 4096, FreeTop() - 1, kAttr}));
  EXPECT_MAP_SOUND();
}

TEST_F(MemoryTest, AttributeChangeKeepsTypesAcrossRecords) {
  EFI_PHYSICAL_ADDRESS a = base_ + 0x10000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 2, &a), EFI_SUCCESS);
  AcquirePriorityLock(&MapLock);
  // Spans free, allocated and free records.
  ASSERT_EQ(ConvertRange(base_ + 0xF000, 4, false, 0, EFI_MEMORY_WB), EFI_SUCCESS);
  ReleasePriorityLock(&MapLock);
  EXPECT_EQ(FindMapRecord(base_ + 0xF000)->Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(FindMapRecord(base_ + 0xF000)->Type, EfiConventionalMemory);
  EXPECT_EQ(FindMapRecord(base_ + 0x10000)->Type, EfiACPIReclaimMemory);
  EXPECT_EQ(FindMapRecord(base_ + 0x10000)->Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(FindMapRecord(base_ + 0x12000)->Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(FindMapRecord(base_ + 0x13000)->Attribute, kAttr);
  EXPECT_MAP_SOUND();
}

// --- Entry reserve and spare records --------------------------------------------

TEST_F(MemoryTest, AddMapRangeNeverWritesPastTheReserve) {
  AcquirePriorityLock(&MapLock);
  // Six pending additions fill the reserve; the seventh must be refused with
  // the map unchanged.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(AddMapRange(EfiLoaderData, Top() + i * 0x2000, Top() + i * 0x2000 + 0xFFF, 0), EFI_SUCCESS);
  }
  const auto before = Snapshot();
  EXPECT_EQ(AddMapRange(EfiLoaderData, Top() + 0x20000, Top() + 0x20FFF, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ConvertRange(base_, 1, true, EfiLoaderData), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), before);
  ASSERT_EQ(FlushEntryReserve(), EFI_SUCCESS);
  ReleasePriorityLock(&MapLock);
  EXPECT_MAP_SOUND();
  EXPECT_EQ(Snapshot().size(), 8u);
}

TEST_F(MemoryTest, AddMapRangeRefusesOverlapAndMalformedRanges) {
  AcquirePriorityLock(&MapLock);
  const auto before = Snapshot();
  EXPECT_EQ(AddMapRange(EfiLoaderData, base_ + 0x1000, base_ + 0x1FFF, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMapRange(EfiLoaderData, base_ - 0x1000, base_ + 0xFFF, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMapRange(EfiLoaderData, Top() + 0x10, Top() + 0x100F, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMapRange(EfiLoaderData, Top() + 0x2000, Top() + 0x0FFF, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Snapshot(), before);
  ReleasePriorityLock(&MapLock);
}

// A pending reserve record sits at the tail, behind page-backed records that
// start above it: lookups, merges and the overlap check still see it.
TEST_F(MemoryTest, PendingReserveRecordsAreSeenBehindHigherRecords) {
  AddRange(EfiLoaderData, Top() + 0x40000, 1);
  AcquirePriorityLock(&MapLock);
  ASSERT_EQ(AddMapRange(EfiLoaderData, Top() + 0x10000, Top() + 0x10FFF, 0), EFI_SUCCESS);
  const MemoryRangeEntry* pending = FindMapRecord(Top() + 0x10000);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->PageBacked, 0);
  EXPECT_EQ(AddMapRange(EfiLoaderData, Top() + 0x10000, Top() + 0x10FFF, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddMapRange(EfiLoaderData, Top() + 0xF000, Top() + 0x10FFF, 0), EFI_INVALID_PARAMETER);
  // Adjoining it from above and from below: one record of three pages.
  ASSERT_EQ(AddMapRange(EfiLoaderData, Top() + 0x11000, Top() + 0x11FFF, 0), EFI_SUCCESS);
  ASSERT_EQ(AddMapRange(EfiLoaderData, Top() + 0xF000, Top() + 0xFFFF, 0), EFI_SUCCESS);
  ASSERT_EQ(FlushEntryReserve(), EFI_SUCCESS);
  ReleasePriorityLock(&MapLock);
  EXPECT_MAP_SOUND();
  const MemoryRangeEntry* merged = FindMapRecord(Top() + 0x10000);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Start, Top() + 0xF000);
  EXPECT_EQ(merged->End, Top() + 0x11FFF);
  EXPECT_EQ(FindMapRecord(Top() + 0x12000), nullptr);
  EXPECT_EQ(FindMapRecord(Top() + 0x40000)->Type, EfiLoaderData);
}

TEST_F(MemoryTest, ManyRecordsTakeSparePagesOfBootServicesData) {
  // Every other page allocated: 300 records need five pages of spare records.
  std::vector<EFI_PHYSICAL_ADDRESS> pages;
  for (int i = 0; i < 150; ++i) {
    EFI_PHYSICAL_ADDRESS a = base_ + uint64_t(i) * 0x2000;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_MAP_SOUND();
  }
  uint64_t spare_pages = 0;
  for (const Range& r : Snapshot()) {
    if (r.type == EfiBootServicesData) spare_pages += (r.end - r.start + 1) / 4096;
  }
  // The set-up's page and four or five more.
  EXPECT_GE(spare_pages, 5u);
  EXPECT_LE(spare_pages, 6u);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(FreePages(base_ + uint64_t(i) * 0x2000, 1), EFI_SUCCESS);
  EXPECT_MAP_SOUND();
  // Only the spare pages stay allocated, at the top.
  EXPECT_EQ(FreeMemoryBytes(), free0_ - (spare_pages - 1) * 4096);
}

// 150 one-page holes: more free records than their index holds. The search
// then walks the whole map, still finds the highest fit, and takes the index
// up again once the holes are gone.
TEST_F(MemoryTest, TheHighestFitIsFoundWithMoreFreeRecordsThanTheirIndexHolds) {
  // The end of the highest free range, below the pages of spare records.
  const auto free_end = [] {
    uint64_t end = 0;
    for (const Range& r : Snapshot()) {
      if (r.type == EfiConventionalMemory) end = std::max(end, r.end + 1);
    }
    return end;
  };
  for (int i = 0; i < 150; ++i) {
    EFI_PHYSICAL_ADDRESS a = base_ + uint64_t(i) * 0x2000;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
  }
  EXPECT_MAP_SOUND();
  EFI_PHYSICAL_ADDRESS a = 0;
  const uint64_t holey_top = free_end();
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
  EXPECT_FALSE(FreeRangesComplete);
  EXPECT_EQ(a + 0x2000, holey_top);
  EXPECT_EQ(FreePages(a, 2), EFI_SUCCESS);
  a = base_ + 10 * 0x2000 - 1;
  ASSERT_EQ(AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(a, base_ + 9 * 0x2000 + 0x1000) << "the highest hole below the limit";
  EXPECT_EQ(FreePages(a, 1), EFI_SUCCESS);
  a = base_ + 10 * 0x2000 - 1;
  EXPECT_EQ(AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_OUT_OF_RESOURCES) << "no hole holds two pages";
  EXPECT_MAP_SOUND();

  for (int i = 0; i < 150; ++i) ASSERT_EQ(FreePages(base_ + uint64_t(i) * 0x2000, 1), EFI_SUCCESS);
  const uint64_t top = free_end();
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
  EXPECT_TRUE(FreeRangesComplete);
  EXPECT_EQ(a + 0x1000, top);
  EXPECT_MAP_SOUND();
}

// --- Aligned boot pages -------------------------------------------------------------

TEST_F(MemoryTest, AlignedBootPagesKeepOnlyTheAlignedPart) {
  const uint64_t free_before = FreeMemoryBytes();
  const EFI_PHYSICAL_ADDRESS a = AllocateAlignedBootPages(3, 0x40000);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 0x40000, 0u);
  EXPECT_EQ(FreeMemoryBytes(), free_before - 3 * 4096);
  EXPECT_EQ(FindMapRecord(a)->Type, EfiBootServicesData);
  EXPECT_EQ(AllocateAlignedBootPages(0, 4096), 0u);
  EXPECT_EQ(AllocateAlignedBootPages(1, 0x3000), 0u) << "alignment must be a power of two";
  EXPECT_EQ(AllocateAlignedBootPages(2000, 0x10000), 0u);
  EXPECT_EQ(FreeMemoryBytes(), free_before - 3 * 4096);
  EXPECT_MAP_SOUND();
}

// --- Bins and peak accounting -----------------------------------------------------

class BinTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    TypeReserveList[0] = {EfiRuntimeServicesData, 16};
    TypeReserveList[1] = {EfiRuntimeServicesCode, 8};
    TypeReserveList[2] = {EfiBootServicesCode, 32};
    TypeReserveList[3] = {EfiMaxMemoryType, 0};
    ReserveTypeBins();
    ASSERT_TRUE(BinsReserved);
  }
};

TEST_F(BinTest, BinsArePlacedTopDownInRowOrder) {
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinStart, FreeTop() - 16 * 4096);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinEnd, FreeTop() - 1);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesCode].BinStart, FreeTop() - 24 * 4096);
  EXPECT_EQ(TypeBin[EfiBootServicesCode].BinStart, FreeTop() - 56 * 4096);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinPages, 16u);
  EXPECT_EQ(DefaultRangeTop, FreeTop() - 56 * 4096 - 1);
  // Types without a bin search below the bins; rows are zeroed for the peaks.
  EXPECT_EQ(TypeBin[EfiLoaderData].BinStart, 0u);
  EXPECT_EQ(TypeBin[EfiLoaderData].BinEnd, DefaultRangeTop);
  EXPECT_EQ(TypeReserveList[0].NumberOfPages, 0u);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].ReserveIndex, 0u);
  EXPECT_EQ(TypeBin[EfiBootServicesCode].ReserveIndex, 2u);
  // The bins are free memory again.
  EXPECT_EQ(FreeMemoryBytes(), free0_);
  EXPECT_MAP_SOUND();
}

TEST_F(BinTest, AllocationsGoToTheirBinFirstAndOthersBelowTheBins) {
  const uint64_t unbinned_key = LastUnbinnedRuntimeKey;
  EFI_PHYSICAL_ADDRESS rt = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &rt), EFI_SUCCESS);
  EXPECT_EQ(rt, FreeTop() - 2 * 4096);
  EXPECT_EQ(LastUnbinnedRuntimeKey, unbinned_key) << "an allocation inside its bin is not noted";
  // A type without a bin searches below the bins.
  EFI_PHYSICAL_ADDRESS loader = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &loader), EFI_SUCCESS);
  EXPECT_EQ(loader, DefaultRangeTop + 1 - 4096);
  EXPECT_EQ(TypeBin[EfiLoaderData].PagesInUse, 1u);
  // Types beyond the table use the default range, whose bottom follows them.
  EFI_PHYSICAL_ADDRESS os = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, 0x80000005, 1, &os), EFI_SUCCESS);
  EXPECT_EQ(os, loader - 4096);
  EXPECT_EQ(DefaultRangeBottom, os);
  // A runtime allocation too large for its bin lands outside it and is noted.
  EFI_PHYSICAL_ADDRESS big = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 20, &big), EFI_SUCCESS);
  EXPECT_LT(big, TypeBin[EfiRuntimeServicesData].BinStart);
  EXPECT_EQ(LastUnbinnedRuntimeKey, MapKeyCounter);
  EXPECT_MAP_SOUND();
}

TEST_F(BinTest, PeakPagesInUseAreWrittenBackIntoTheRow) {
  EFI_PHYSICAL_ADDRESS a = 0, b = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &a), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &b), EFI_SUCCESS);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].PagesInUse, 7u);
  ASSERT_EQ(FreePages(a, 3), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].PagesInUse, 5u);
  EXPECT_EQ(TypeReserveList[0].NumberOfPages, 7u) << "the peak, not the current use";
  // Pages of a type with a row but allocated outside bin and default range do not count.
  EFI_PHYSICAL_ADDRESS code = TypeBin[EfiRuntimeServicesCode].BinStart;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesCode, 1, &code), EFI_SUCCESS);
  EXPECT_EQ(TypeReserveList[2].NumberOfPages, 0u);
  // The end row is never touched by types without a row.
  EFI_PHYSICAL_ADDRESS loader = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 5, &loader), EFI_SUCCESS);
  EXPECT_EQ(TypeReserveList[3].Type, EfiMaxMemoryType);
  EXPECT_EQ(TypeReserveList[3].NumberOfPages, 0u);
}

// The row keeps a 32-bit count: a peak past it saturates and is never
// recorded as the few pages above the wrap.
TEST_F(BinTest, APeakBeyondThirtyTwoBitsSaturatesTheRow) {
  TypeBin[EfiRuntimeServicesData].PagesInUse = 0xFFFFFFFEu;
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(TypeReserveList[0].NumberOfPages, 0xFFFFFFFFu);
  EFI_PHYSICAL_ADDRESS b = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &b), EFI_SUCCESS);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].PagesInUse, 0x100000002u);
  EXPECT_EQ(TypeReserveList[0].NumberOfPages, 0xFFFFFFFFu);
}

TEST_F(MemoryTest, BinsThatDoNotFitLeaveNoBinAndTheMapUnchanged) {
  TypeReserveList[0] = {EfiRuntimeServicesData, 16};
  TypeReserveList[1] = {EfiACPIMemoryNVS, 2000};
  TypeReserveList[2] = {EfiMaxMemoryType, 0};
  const auto before = Snapshot();
  ReserveTypeBins();
  EXPECT_FALSE(BinsReserved);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinStart, 0u);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinEnd, kAllOnes);
  EXPECT_EQ(DefaultRangeTop, kAllOnes);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(TypeReserveList[1].NumberOfPages, 2000u) << "rows stay for the next try";
  // Adding memory tries again.
  AddTypedRange(EfiConventionalMemory, Top() + 0x100000, 2048, kAttr);
  EXPECT_TRUE(BinsReserved);
  EXPECT_MAP_SOUND();
}

TEST_F(MemoryTest, RowsOfUnallocatableOrRepeatedTypesGetNoBinAndKeepTheirCounts) {
  TypeReserveList[0] = {EfiConventionalMemory, 4};
  TypeReserveList[1] = {EfiLoaderData, 4};
  TypeReserveList[2] = {EfiLoaderData, 8};
  TypeReserveList[3] = {0x70000000, 6};
  TypeReserveList[4] = {EfiPersistentMemory, 3};
  TypeReserveList[5] = {EfiMaxMemoryType, 0};
  ReserveTypeBins();
  ASSERT_TRUE(BinsReserved);
  EXPECT_EQ(TypeBin[EfiConventionalMemory].BinPages, 0u);
  EXPECT_EQ(TypeBin[EfiPersistentMemory].BinPages, 0u);
  EXPECT_EQ(TypeBin[EfiLoaderData].BinPages, 4u);
  EXPECT_EQ(TypeBin[EfiLoaderData].ReserveIndex, 1u) << "the peak goes to the row that got the bin";
  // Only the row that got a bin starts again from 0; the published
  // information keeps what the others asked for.
  const UINT32 counts[] = {4, 0, 8, 6, 3};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(TypeReserveList[i].NumberOfPages, counts[i]) << "row " << i;
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &at), EFI_SUCCESS);
  EXPECT_EQ(TypeReserveList[1].NumberOfPages, 3u);
  EXPECT_EQ(TypeReserveList[2].NumberOfPages, 8u);
  ASSERT_EQ(FreePages(at, 3), EFI_SUCCESS);
  EXPECT_EQ(FreeMemoryBytes(), free0_) << "no bin page leaked";
  EXPECT_MAP_SOUND();
}

// --- Typed ranges from the hand-off list -------------------------------------------

TEST_F(MemoryTest, AddTypedRangeSkipsMalformedInput) {
  const auto before = Snapshot();
  AddTypedRange(EfiLoaderData, Top() + 0x10, 1, 0);
  AddTypedRange(15, Top(), 1, 0);
  AddTypedRange(0x6FFFFFFF, Top(), 1, 0);
  AddTypedRange(EfiLoaderData, Top(), 0, 0);
  AddTypedRange(EfiLoaderData, base_, 1, 0);  // overlaps the map
  EXPECT_EQ(Snapshot(), before);
  AddTypedRange(0x80000001, Top(), 2, EFI_MEMORY_WB);
  EXPECT_EQ(FindMapRecord(Top())->Type, 0x80000001u);
  EXPECT_MAP_SOUND();
}

}  // namespace
}  // namespace memtest
