// The first memory range chosen from hand-off lists written by the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/hand_off_list.h"
#include "host/arena.h"
#include "host/hob_builder.h"
#include "memory/memory_init.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

constexpr uint32_t kTested = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                             EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
constexpr uint64_t kMiB = 1 << 20;

struct Alloc {
  uint64_t offset;  // from the arena base
  uint64_t length;
};

class FirstRange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host::MapArena());
    a_ = host::ArenaBase();
  }
  host::HobBuilder& Start(uint64_t list_offset = 0x1000) {
    builder_.emplace_back(AddressToPointer<void>(a_ + list_offset), 0x8000);
    return builder_.back();
  }
  void TypeInformation(host::HobBuilder& b, const std::vector<EFI_MEMORY_TYPE_INFORMATION>& rows,
                       size_t size = ~size_t{0}) {
    const size_t n = size != ~size_t{0} ? size : rows.size() * 8;
    std::vector<uint8_t> data(n + 8, 0);
    std::memcpy(data.data(), rows.data(), std::min(n, rows.size() * 8));
    b.AddGuid(EFI_MEMORY_TYPE_INFORMATION_GUID, data.data(), n);
  }
  void Bring(void* list) {
    ASSERT_EQ(BringUpMemory(list, &base_, &length_), EFI_SUCCESS);
    EXPECT_MAP_SOUND();
    EXPECT_EQ(MemoryMapBytes(), length_) << "the map holds the first range and nothing else";
  }

  uint64_t a_ = 0;
  EFI_PHYSICAL_ADDRESS base_ = 0;
  uint64_t length_ = 0;
  std::vector<host::HobBuilder> builder_;
};

TEST_F(FirstRange, TheUpperPartOfThePhitResourceWithTheBinsAtItsTop) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
  TypeInformation(b, {{EfiRuntimeServicesData, 0x10}, {EfiMaxMemoryType, 0}});
  b.SetPhitMemory(a_, a_ + 4 * kMiB, a_ + 3 * kMiB);
  Bring(b.End());
  EXPECT_EQ(base_, a_ + 4 * kMiB);
  EXPECT_EQ(length_, 28 * kMiB);
  const MemoryRangeEntry* r = FindMapRecord(base_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Attribute, EFI_MEMORY_WB) << "capabilities of the resource's system-memory bits";
  // The spare-record page is the first allocation; the bin follows below it.
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinEnd, a_ + 32 * kMiB - 4096 - 1);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinStart, a_ + 32 * kMiB - 4096 - 0x10000);
  EXPECT_TRUE(BinsReserved);
}

struct HoleCase {
  const char* name;
  std::vector<Alloc> allocs;
  uint64_t expected_offset;
  uint64_t expected_length;
};

class FirstRangeHoles : public FirstRange, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(FirstRangeHoles, AllocationsInsideTheUpperPart) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
  for (const Alloc& al : GetParam().allocs) b.AddMemoryAllocation(a_ + al.offset, al.length, EfiBootServicesData);
  b.SetPhitMemory(a_, a_ + 4 * kMiB, a_ + 3 * kMiB);
  Bring(b.End());
  EXPECT_EQ(base_, a_ + GetParam().expected_offset);
  EXPECT_EQ(length_, GetParam().expected_length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstRangeHoles,
    ::testing::Values(HoleCase{"RoomAbove", {{8 * kMiB, kMiB}}, 9 * kMiB, 23 * kMiB},
                      HoleCase{"AtTheTop", {{30 * kMiB, 2 * kMiB}}, 4 * kMiB, 26 * kMiB},
                      HoleCase{"TooLittleAbove", {{20 * kMiB, 12 * kMiB - 0x8000}}, 4 * kMiB, 16 * kMiB},
                      HoleCase{"HighestGapOfTwo", {{8 * kMiB, kMiB}, {31 * kMiB, kMiB}}, 9 * kMiB, 22 * kMiB},
                      HoleCase{"ListedHighFirst", {{31 * kMiB, kMiB}, {8 * kMiB, kMiB}}, 9 * kMiB, 22 * kMiB},
                      // An allocation ending off a page: the hole starts at the next page.
                      HoleCase{"UnalignedEnd", {{8 * kMiB, kMiB + 0x10}}, 9 * kMiB + 0x1000, 23 * kMiB - 0x1000}),
    [](const auto& info) { return std::string(info.param.name); });

class FirstRangeOthers : public FirstRange, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstRangeOthers, TheOtherResourceWithTheHigherStartWins) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 2 * kMiB);
  TypeInformation(b, {{EfiBootServicesData, 0x400}, {EfiMaxMemoryType, 0}});  // minimum 4 MiB + 64 KiB
  const bool high_first = GetParam();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + (high_first ? 20 : 8) * kMiB, 8 * kMiB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + (high_first ? 8 : 20) * kMiB, 8 * kMiB);
  // Untested and too-small resources higher still are no candidates.
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested & ~EFI_RESOURCE_ATTRIBUTE_TESTED, a_ + 40 * kMiB, 8 * kMiB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + 50 * kMiB, 4 * kMiB);
  b.SetPhitMemory(a_, a_ + 2 * kMiB, a_ + 2 * kMiB - 0x1000);
  Bring(b.End());
  EXPECT_EQ(base_, a_ + 20 * kMiB);
  EXPECT_EQ(length_, 8 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstRangeOthers, ::testing::Bool(), ::testing::PrintToStringParamName());

TEST_F(FirstRange, MinimumCountsSixtyFourKibPlusEveryRow) {
  TypeReserveList[0] = {EfiRuntimeServicesData, 0x100};
  TypeReserveList[1] = {EfiMaxMemoryType, 0};
  EXPECT_EQ(FirstRangeMinimum(), 0x110000u);
  TypeReserveList[1] = {EfiACPIMemoryNVS, 0x20};
  TypeReserveList[2] = {EfiMaxMemoryType, 0x999};
  TypeReserveList[3] = {EfiACPIMemoryNVS, 0x999};  // after the end row: not counted
  EXPECT_EQ(FirstRangeMinimum(), 0x130000u);
}

class FirstRangeMinimumEdge : public FirstRange, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FirstRangeMinimumEdge, FreeMemoryOfThePhitIsTakenOnlyFromTheMinimum) {
  auto& b = Start();
  const uint64_t free_length = GetParam();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 4 * kMiB);
  TypeInformation(b, {{EfiRuntimeServicesData, 0x100}, {EfiMaxMemoryType, 0}});
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + 16 * kMiB, 8 * kMiB);
  b.SetPhitMemory(a_, a_ + 4 * kMiB, a_ + 0x10000 + free_length);
  void* list = b.End(a_ + 0x10000);  // free memory starts on a page above the list
  Bring(list);
  if (free_length >= 0x110000) {
    EXPECT_EQ(base_, a_ + 0x10000);
    EXPECT_EQ(length_, free_length);
  } else {
    EXPECT_EQ(base_, a_ + 16 * kMiB);
  }
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinPages, 0x100u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FirstRangeMinimumEdge, ::testing::Values(0x10F000u, 0x110000u, 0x200000u),
                         ::testing::PrintToStringParamName());

struct InfoCase {
  const char* name;
  size_t size;
  uint64_t expected_bin_pages;
};

class TypeInformationRecord : public FirstRange, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(TypeInformationRecord, TakenOnlyWithOneTo128Bytes) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
  TypeInformation(b, {{EfiRuntimeServicesData, 0x20}, {EfiMaxMemoryType, 0}}, GetParam().size);
  b.SetPhitMemory(a_, a_ + 4 * kMiB, a_ + 3 * kMiB);
  Bring(b.End());
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinPages, GetParam().expected_bin_pages);
}

INSTANTIATE_TEST_SUITE_P(Table, TypeInformationRecord,
                         ::testing::Values(InfoCase{"OneRow", 8, 0x20},
                                           InfoCase{"Full", 128, 0x20}, InfoCase{"TooLong", 129, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirstRange, SixteenRowsWithoutAnEndRowAreReadNoFurther) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
  const std::vector<EFI_MEMORY_TYPE_INFORMATION> rows = {
      {6, 0x10}, {5, 0x10}, {9, 1}, {10, 1}, {0, 1}, {4, 1}, {3, 1}, {1, 1},
      {2, 1},    {13, 1},   {8, 1}, {11, 1}, {12, 1}, {6, 1}, {5, 1}, {0x70000000, 5}};
  ASSERT_EQ(rows.size(), 16u);
  TypeInformation(b, rows);
  b.SetPhitMemory(a_, a_ + 4 * kMiB, a_ + 3 * kMiB);
  Bring(b.End());
  EXPECT_EQ(TypeReserveList[16].Type, EfiMaxMemoryType);
  EXPECT_EQ(TypeReserveList[16].NumberOfPages, 0u);
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].BinPages, 0x10u) << "the first row of a type sizes its bin";
  EXPECT_EQ(TypeBin[EfiRuntimeServicesData].ReserveIndex, 0u) << "the row that got the bin takes the peak";
  EXPECT_EQ(TypeBin[EfiRuntimeServicesCode].ReserveIndex, 1u);
  EXPECT_EQ(TypeBin[EfiPalCode].BinPages, 1u);
  // Rows that got a bin restart from 0; repeated rows and the OEM row keep
  // their counts.
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(TypeReserveList[i].NumberOfPages, 0u) << "row " << i;
  EXPECT_EQ(TypeReserveList[13].NumberOfPages, 1u);
  EXPECT_EQ(TypeReserveList[14].NumberOfPages, 1u);
  EXPECT_EQ(TypeReserveList[15].NumberOfPages, 5u);
}

// A PHIT whose EfiMemoryTop lies below the list: the memory above it holds
// the list, which must still be read after the first range is taken.
TEST_F(FirstRange, TheListItselfIsNeverPartOfTheFirstRange) {
  auto& b = Start(0x10000);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 0x100000);
  b.AddCpu(36, 16);
  b.SetPhitMemory(a_, a_ + 0x8000, a_ + 0x100000);
  void* list = b.End();
  const uint64_t list_start = PointerToAddress(list);
  const uint64_t list_end = PhitOf(list)->EfiFreeMemoryBottom;
  Bring(list);
  EXPECT_TRUE(base_ >= list_end || base_ + length_ <= list_start)
      << std::hex << base_ << "+" << length_ << " holds the list at " << list_start;
}

// A PHIT whose EfiMemoryTop lies below its resource: the memory "above" it
// is taken only inside the resource.
TEST_F(FirstRange, MemoryAboveAnEfiMemoryTopBelowTheResourceStaysInsideIt) {
  auto& b = Start();
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
  b.SetPhitMemory(0x1000, 0x2000, a_ + 0x100000);
  Bring(b.End());
  EXPECT_GE(base_, a_);
  EXPECT_LE(base_ + length_, a_ + 32 * kMiB);
}

// A PHIT whose free memory runs backwards and whose list lies past the end of
// the resource: the memory below the list is cut at the resource's end.
TEST_F(FirstRange, MemoryBelowAListPastTheResourceEndsWithTheResource) {
  auto& b = Start(0x10000);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 0x2407);
  b.SetPhitMemory(a_, a_ + 0x8000, 0x36100000);
  Bring(b.End());
  EXPECT_EQ(base_, a_);
  EXPECT_EQ(length_, 0x2000u);
}

// Memory the GCD map will not hold as system memory is never the first
// range: a tested resource that an earlier memory resource overlaps (the
// earlier one wins in the GCD map). The other tested resource is taken
// instead. (Memory beyond the processor's address width: NoSafeRange.)
TEST_F(FirstRange, ComesOnlyFromMemoryTheGcdMapWillHoldAsSystemMemory) {
  auto& b = Start();
  // The PHIT's resource is too small for the bins: the other tested
  // resources are the candidates, and the higher one lies under MMIO.
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 0x20000);
  TypeInformation(b, {{EfiRuntimeServicesData, 0x100}, {EfiMaxMemoryType, 0}});
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + 4 * kMiB, 4 * kMiB);
  b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0, a_ + 16 * kMiB, 32 * kMiB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_ + 16 * kMiB, 32 * kMiB);
  b.AddCpu(36, 16);
  b.SetPhitMemory(a_, a_ + 0x20000, a_ + 0x20000);
  Bring(b.End());
  EXPECT_EQ(base_, a_ + 4 * kMiB) << "the range the MMIO resource holds is not taken";
  EXPECT_EQ(length_, 4 * kMiB);
}

// --- No safe first range: start-up stops ----------------------------------------------

std::jmp_buf g_halted;
std::string g_reason;
void OnHalt(const char* reason) {
  g_reason = reason ? reason : "";
  std::longjmp(g_halted, 1);
}

enum class Unsafe { NoTestedMemory, BelowListAllocated, BelowListTooSmallForBins, BeyondTheAddressWidth };

class NoSafeRange : public FirstRange, public ::testing::WithParamInterface<Unsafe> {};

TEST_P(NoSafeRange, StopsStartUpWithAReasonAndAddsNothing) {
  auto& b = Start(0x10000);
  switch (GetParam()) {
    case Unsafe::NoTestedMemory:
      b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested & ~EFI_RESOURCE_ATTRIBUTE_TESTED, a_, 32 * kMiB);
      b.SetPhitMemory(a_, a_ + 32 * kMiB, a_ + 31 * kMiB);
      break;
    case Unsafe::BelowListAllocated:
      // Below the list 16 pages, the first of them allocated; nothing else fits.
      b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 0x20000);
      b.AddMemoryAllocation(a_, 0x1000, EfiBootServicesData);
      b.SetPhitMemory(a_, a_ + 0x20000, a_ + 0x1A000);
      break;
    case Unsafe::BelowListTooSmallForBins:
      b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 0x20000);
      TypeInformation(b, {{EfiRuntimeServicesData, 0x100}, {EfiMaxMemoryType, 0}});
      b.SetPhitMemory(a_, a_ + 0x20000, a_ + 0x1A000);
      break;
    case Unsafe::BeyondTheAddressWidth:
      // The arena lies at 1 GiB, out of a 30-bit memory space: the GCD map
      // would hold none of it.
      b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTested, a_, 32 * kMiB);
      b.AddCpu(30, 16);
      b.SetPhitMemory(a_, a_ + 32 * kMiB, a_ + 31 * kMiB);
      break;
  }
  void* list = b.End();
  g_HostCpu.HaltHandler = &OnHalt;
  g_reason.clear();
  if (setjmp(g_halted) == 0) {
    (void)BringUpMemory(list, &base_, &length_);
    g_HostCpu.HaltHandler = nullptr;
    FAIL() << "start-up went on with base " << std::hex << base_ << " length " << length_;
  }
  g_HostCpu.HaltHandler = nullptr;
  EXPECT_FALSE(g_reason.empty());
  EXPECT_EQ(MemoryMapBytes(), 0u) << "nothing was added as free memory";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSafeRange,
                         ::testing::Values(Unsafe::NoTestedMemory, Unsafe::BelowListAllocated,
                                           Unsafe::BelowListTooSmallForBins, Unsafe::BeyondTheAddressWidth),
                         [](const ::testing::TestParamInfo<Unsafe>& info) {
                           switch (info.param) {
                             case Unsafe::NoTestedMemory: return std::string("NoTestedMemory");
                             case Unsafe::BelowListAllocated: return std::string("BelowListAllocated");
                             case Unsafe::BelowListTooSmallForBins: return std::string("BelowListTooSmallForBins");
                             case Unsafe::BeyondTheAddressWidth: return std::string("BeyondTheAddressWidth");
                           }
                           return std::string("Unknown");
                         });

// --- The hole search itself -------------------------------------------------------------

TEST_F(FirstRange, HoleSearchWithManyAllocationsEndsQuickly) {
  // Alternating allocations and 1-page gaps: a recursive split would try
  // every combination; none of the gaps is long enough.
  auto& b = Start();
  for (uint64_t i = 0; i < 200; ++i) b.AddMemoryAllocation(a_ + 4 * kMiB + i * 0x2000, 0x1000, EfiBootServicesData);
  void* list = b.End();
  uint64_t base = a_ + 4 * kMiB, length = 200 * 0x2000 - 0x1000;
  EXPECT_EQ(FindUnallocatedHole(&base, &length, 0x2000, list), EFI_NOT_FOUND);
  base = a_ + 4 * kMiB;
  length = 200 * 0x2000 - 0x1000;
  EXPECT_EQ(FindUnallocatedHole(&base, &length, 0x1000, list), EFI_SUCCESS);
  EXPECT_EQ(base, a_ + 4 * kMiB + 198 * 0x2000 + 0x1000) << "the highest gap";
  EXPECT_EQ(length, 0x1000u);
}

}  // namespace
}  // namespace memtest
