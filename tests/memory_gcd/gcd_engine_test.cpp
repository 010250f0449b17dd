// The GCD engine and the DXE services on a machine brought up from a
// default hand-off list. Far, unbacked addresses are used for operations
// that change only the GCD maps.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "event/event.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"
#include "memory/memory_internal.h"
#include "tests/memory_gcd/gcd_fixture.h"

using namespace gcdtest;

namespace {

bool SameMaps(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& a,
              const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// GCD-only addition (the memory map is not touched).
void AddFar(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t caps) {
  ASSERT_EQ(ChangeSpaceRange(kGcdAddMemory, type, 0, base, length, caps, 0), EFI_SUCCESS);
}

EFI_HANDLE const kImageA = reinterpret_cast<EFI_HANDLE>(0xA000);
EFI_HANDLE const kImageB = reinterpret_cast<EFI_HANDLE>(0xB000);
EFI_HANDLE const kDevice = reinterpret_cast<EFI_HANDLE>(0xD000);

class GcdEngine : public ::testing::Test {
 protected:
  void SetUp() override { BringUpDefaultMachine(); }
  void TearDown() override { EXPECT_GCD_SOUND(); }
};

TEST_F(GcdEngine, AddOverNonExistentAndReservedIsDeniedAndChangesNothing) {
  AddFar(EfiGcdMemoryTypeReserved, kFarBase + 0x10000, 0x10000, 0);
  const auto before = MemoryMap();
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x18000, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kFarBase + 0x8000, 0x10000, 0), EFI_ACCESS_DENIED);
  EXPECT_TRUE(SameMaps(before, MemoryMap())) << Describe(MemoryMap());
}

struct ArgCase {
  const char* name;
  EFI_STATUS (*call)();
  EFI_STATUS expected;
};

EFI_PHYSICAL_ADDRESS g_base = kFarBase;

const ArgCase kArgCases[] = {
    {"add type 0", [] { return AddMemorySpace(0, kFarBase, 0x1000, 0); }, EFI_INVALID_PARAMETER},
    {"add type 6", [] { return AddMemorySpace(6, kFarBase, 0x1000, 0); }, EFI_INVALID_PARAMETER},
    {"add length 0", [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase, 0, 0); }, EFI_INVALID_PARAMETER},
    {"add past the space", [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, 0xFFFFFF000ull, 0x2000, 0); },
     EFI_UNSUPPORTED},
    {"add wrapping", [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase, ~0ull - 0x100, 0); },
     EFI_UNSUPPORTED},
    {"add io type 0", [] { return AddIoSpace(0, 0x100, 0x10); }, EFI_INVALID_PARAMETER},
    {"add io type 3", [] { return AddIoSpace(3, 0x100, 0x10); }, EFI_INVALID_PARAMETER},
    {"add io past 16 bits", [] { return AddIoSpace(EfiGcdIoTypeIo, 0xFFF0, 0x20); }, EFI_UNSUPPORTED},
    {"allocate type 5",
     [] { return AllocateMemorySpace(5, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, &g_base, kImageA, nullptr); },
     EFI_INVALID_PARAMETER},
    {"allocate memory type 6", [] { return AllocateMemorySpace(0, 6, 0, 0x1000, &g_base, kImageA, nullptr); },
     EFI_INVALID_PARAMETER},
    {"allocate io type 3", [] { return AllocateIoSpace(0, 3, 0, 0x10, &g_base, kImageA, nullptr); },
     EFI_INVALID_PARAMETER},
    {"allocate null base",
     [] { return AllocateMemorySpace(0, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, nullptr, kImageA, nullptr); },
     EFI_INVALID_PARAMETER},
    {"allocate null image",
     [] { return AllocateMemorySpace(0, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, &g_base, nullptr, nullptr); },
     EFI_INVALID_PARAMETER},
    {"allocate alignment 64",
     [] { return AllocateMemorySpace(0, EfiGcdMemoryTypeSystemMemory, 64, 0x1000, &g_base, kImageA, nullptr); },
     EFI_NOT_FOUND},
    {"allocate length 0",
     [] { return AllocateMemorySpace(0, EfiGcdMemoryTypeSystemMemory, 0, 0, &g_base, kImageA, nullptr); },
     EFI_INVALID_PARAMETER},
    {"free unowned", [] { return FreeMemorySpace(kFarBase, 0x1000); }, EFI_NOT_FOUND},
    {"free io unowned", [] { return FreeIoSpace(0x100, 0x10); }, EFI_NOT_FOUND},
    {"remove non-existent", [] { return RemoveMemorySpace(kFarBase, 0x1000); }, EFI_NOT_FOUND},
    {"remove io non-existent", [] { return RemoveIoSpace(0x100, 0x10); }, EFI_NOT_FOUND},
    {"remove owned arena", [] { return RemoveMemorySpace(0x40000000, 0x1000); }, EFI_ACCESS_DENIED},
    {"descriptor null", [] { return GetMemorySpaceDescriptor(0, nullptr); }, EFI_INVALID_PARAMETER},
    {"descriptor past the space",
     [] {
       EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
       return GetMemorySpaceDescriptor(0x1000000000ull, &d);
     },
     EFI_NOT_FOUND},
    {"io descriptor null", [] { return GetIoSpaceDescriptor(0, nullptr); }, EFI_INVALID_PARAMETER},
    {"map null count",
     [] {
       EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d;
       return GetMemorySpaceMap(nullptr, &d);
     },
     EFI_INVALID_PARAMETER},
    {"io map null array",
     [] {
       UINTN n;
       return GetIoSpaceMap(&n, nullptr);
     },
     EFI_INVALID_PARAMETER},
    {"attributes not capable", [] { return SetMemorySpaceAttributes(0x40000000, 0x1000, EFI_MEMORY_RP); },
     EFI_UNSUPPORTED},
    {"runtime attribute unaligned",
     [] { return SetMemorySpaceAttributes(0x40000800, 0x1000, EFI_MEMORY_RUNTIME); }, EFI_INVALID_PARAMETER},
    {"capabilities unaligned", [] { return SetMemorySpaceCapabilities(0x40000000, 0x800, EFI_MEMORY_WB); },
     EFI_INVALID_PARAMETER},
    {"attributes on a non-existent range", [] { return SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_XP); },
     EFI_UNSUPPORTED},
};

class GcdArguments : public GcdEngine, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(GcdArguments, RejectedWithTheNamedStatusAndNoChange) {
  const auto before = MemoryMap();
  const auto io_before = IoMap();
  g_base = kFarBase;
  EXPECT_EQ(GetParam().call(), GetParam().expected);
  EXPECT_TRUE(SameMaps(before, MemoryMap()));
  EXPECT_EQ(io_before.size(), IoMap().size());
  EXPECT_EQ(g_base, kFarBase);
}

INSTANTIATE_TEST_SUITE_P(Cases, GcdArguments, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

struct SearchCase {
  EFI_GCD_ALLOCATE_TYPE type;
  UINTN alignment;
  uint64_t length;
  uint64_t limit;  // *BaseAddress on entry
  EFI_STATUS status;
  uint64_t result;
};

class GcdSearch : public GcdEngine, public ::testing::WithParamInterface<SearchCase> {};

// Free system memory only at 0x100000-0x1FFFFF (everything in the arena is
// the core's after start-up).
TEST_P(GcdSearch, FindsTheRangeTheSearchTypeAsksFor) {
  AddFar(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, EFI_MEMORY_WB);
  const SearchCase& c = GetParam();
  EFI_PHYSICAL_ADDRESS base = c.limit;
  EXPECT_EQ(AllocateMemorySpace(c.type, EfiGcdMemoryTypeSystemMemory, c.alignment, c.length, &base, kImageA, kDevice),
            c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(base, c.result);
    const auto d = MemoryAt(c.result);
    EXPECT_EQ(d.BaseAddress, c.result);
    EXPECT_EQ(d.Length, c.length);
    EXPECT_EQ(d.ImageHandle, kImageA);
    EXPECT_EQ(d.DeviceHandle, kDevice);
  } else {
    EXPECT_EQ(base, c.limit);
    EXPECT_EQ(MemoryAt(0x100000).Length, 0x100000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, GcdSearch,
    ::testing::Values(SearchCase{EfiGcdAllocateAnySearchTopDown, 12, 0x1000, 0, EFI_SUCCESS, 0x1FF000},
                      SearchCase{EfiGcdAllocateAnySearchTopDown, 16, 0x1000, 0, EFI_SUCCESS, 0x1F0000},
                      SearchCase{EfiGcdAllocateAnySearchBottomUp, 12, 0x1000, 0, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateAnySearchBottomUp, 0, 0x100000, 0, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateAnySearchTopDown, 0, 0x100001, 0, EFI_NOT_FOUND, 0},
                      SearchCase{EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x2000, 0x17FFFF, EFI_SUCCESS, 0x17E000},
                      SearchCase{EfiGcdAllocateMaxAddressSearchBottomUp, 12, 0x2000, 0x17FFFF, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateMaxAddressSearchBottomUp, 12, 0x2000, 0x100FFF, EFI_NOT_FOUND, 0},
                      SearchCase{EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000, 0xFFFFF, EFI_NOT_FOUND, 0},
                      // A record whose lowest range ends exactly at the limit is used, as bottom-up uses it.
                      SearchCase{EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000, 0x100FFF, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateMaxAddressSearchTopDown, 0, 0x100000, 0x1FFFFF, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateMaxAddressSearchBottomUp, 12, 0x1000, 0x100FFF, EFI_SUCCESS, 0x100000},
                      SearchCase{EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000, 0x100FFE, EFI_NOT_FOUND, 0},
                      SearchCase{EfiGcdAllocateAddress, 12, 0x1000, 0x180000, EFI_SUCCESS, 0x180000},
                      SearchCase{EfiGcdAllocateAddress, 12, 0x1000, 0x180800, EFI_NOT_FOUND, 0},
                      SearchCase{EfiGcdAllocateAddress, 0, 0x1000, 0x1FF800, EFI_NOT_FOUND, 0},
                      SearchCase{EfiGcdAllocateAddress, 0, 0x1000, 0x0FF800, EFI_NOT_FOUND, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& info) {
      char name[80];
      std::snprintf(name, sizeof(name), "Type%uAlign%uLength%llXAt%llX", unsigned(info.param.type),
                    unsigned(info.param.alignment), static_cast<unsigned long long>(info.param.length),
                    static_cast<unsigned long long>(info.param.limit));
      return std::string(name);
    });

TEST_F(GcdEngine, SearchesStepOverOwnedAndOtherTypedRecords) {
  AddFar(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, 0);
  EFI_PHYSICAL_ADDRESS at = 0x1F0000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, 0x10000, &at, kImageB,
                                nullptr),
            EFI_SUCCESS);
  // 0x20000 bytes no longer fit above the owned range: the highest fit ends at 0x1EFFFF.
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeSystemMemory, 12, 0x20000, &base,
                                kImageA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0x1D0000u);
  // A range that would straddle an owned record is not taken bottom-up either.
  at = 0x110000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, &at, kImageB, nullptr),
            EFI_SUCCESS);
  base = 0;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x20000, &base,
                                kImageA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0x111000u);
  EXPECT_GCD_SOUND();
}

// A top-down search passes over records that start less than Length below the
// limit, even when a range ending at the limit would fit across two records.
TEST_F(GcdEngine, TopDownSearchSkipsRecordsStartingTooCloseToTheLimit) {
  AddFar(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x80000, EFI_MEMORY_WB);
  AddFar(EfiGcdMemoryTypeSystemMemory, 0x180000, 0x80000, EFI_MEMORY_UC);
  EFI_PHYSICAL_ADDRESS base = 0x180FFF;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeSystemMemory, 12, 0x2000, &base,
                                kImageA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0x17E000u);
  // Bottom-up crosses between the two records freely.
  ASSERT_EQ(FreeMemorySpace(0x17E000, 0x2000), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS at = 0x100000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, 0x7F000, &at, kImageB, nullptr),
            EFI_SUCCESS);
  base = 0;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x2000, &base,
                                kImageA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0x17F000u);
  EXPECT_EQ(MemoryAt(0x17F000).Length, 0x1000u);  // two records: the capabilities differ
  EXPECT_EQ(MemoryAt(0x180000).ImageHandle, kImageA);
}

TEST_F(GcdEngine, AdjacentClaimsOfOneOwnerMergeAndFreeingJoinsFreeNeighbours) {
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x10000, EFI_MEMORY_UC);
  const size_t records = MemoryMap().size();
  for (uint64_t off : {0x4000ull, 0x5000ull}) {
    EFI_PHYSICAL_ADDRESS at = kFarBase + off;
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, &at, kImageA,
                                  kDevice),
              EFI_SUCCESS);
    EXPECT_GCD_SOUND();
  }
  auto d = MemoryAt(kFarBase + 0x4000);
  EXPECT_EQ(d.BaseAddress, kFarBase + 0x4000);
  EXPECT_EQ(d.Length, 0x2000u);
  EXPECT_EQ(MemoryMap().size(), records + 2);

  // A different device keeps its own record.
  EFI_PHYSICAL_ADDRESS at = kFarBase + 0x6000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, kImageA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kFarBase + 0x5000).Length, 0x2000u);

  ASSERT_EQ(FreeMemorySpace(kFarBase + 0x4000, 0x3000), EFI_SUCCESS);
  d = MemoryAt(kFarBase + 0x5000);
  EXPECT_EQ(d.BaseAddress, kFarBase);
  EXPECT_EQ(d.Length, 0x10000u);
  EXPECT_EQ(d.ImageHandle, nullptr);
  EXPECT_EQ(MemoryMap().size(), records);
}

TEST_F(GcdEngine, AddedMemoryCarriesRuntimeAndMmioCarriesIsaValid) {
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase + 0x1000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kFarBase).Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID);
  EXPECT_EQ(MemoryAt(kFarBase + 0x1000).Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(MemoryAt(kFarBase).GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);

  // Removing both leaves one non-existent record with no capabilities again.
  ASSERT_EQ(RemoveMemorySpace(kFarBase, 0x2000), EFI_SUCCESS);
  const auto d = MemoryAt(kFarBase);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(d.Capabilities, 0u);
  EXPECT_LT(d.BaseAddress, kFarBase);
  EXPECT_GT(d.BaseAddress + d.Length, kFarBase + 0x2000);
}

TEST_F(GcdEngine, RemoveRefusesOwnedAndNonExistentPartsWithoutChange) {
  AddFar(EfiGcdMemoryTypeReserved, kFarBase, 0x4000, 0);
  EFI_PHYSICAL_ADDRESS at = kFarBase + 0x2000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, 0x1000, &at, kImageA, nullptr),
            EFI_SUCCESS);
  const auto before = MemoryMap();
  EXPECT_EQ(RemoveMemorySpace(kFarBase, 0x4000), EFI_ACCESS_DENIED);
  EXPECT_EQ(RemoveMemorySpace(kFarBase, 0x5000), EFI_ACCESS_DENIED);     // the owned record comes first
  EXPECT_EQ(RemoveMemorySpace(kFarBase + 0x3000, 0x2000), EFI_NOT_FOUND);  // runs into non-existent space
  EXPECT_TRUE(SameMaps(before, MemoryMap()));
  EXPECT_EQ(RemoveMemorySpace(kFarBase, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kFarBase + 0x2000).ImageHandle, kImageA);
}

TEST_F(GcdEngine, CacheAttributesWaitForTheProcessorProtocol) {
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000,
         EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_XP);
  const auto before = MemoryMap();
  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_WB), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(SameMaps(before, MemoryMap()));

  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kFarBase).Attributes, EFI_MEMORY_XP);
  EXPECT_EQ(MemoryAt(kFarBase).Length, 0x1000u);
}

struct CpuCase {
  uint64_t attributes;
  uint64_t passed;  // 0: no call
};

class GcdCpuBits : public GcdEngine, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(GcdCpuBits, OnlyTheFirstCacheBitOrWriteProtectReachesTheProcessor) {
  FakeCpu cpu;
  cpu.Install();
  const uint64_t all = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_XP |
                       EFI_MEMORY_RP | EFI_MEMORY_RUNTIME;
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000, all);
  ASSERT_EQ(SetMemorySpaceAttributes(kFarBase + 0x1000, 0x2000, GetParam().attributes), EFI_SUCCESS);
  if (GetParam().passed == 0) {
    EXPECT_TRUE(cpu.calls.empty());
  } else {
    ASSERT_EQ(cpu.calls.size(), 1u);
    EXPECT_EQ(cpu.calls[0].base, kFarBase + 0x1000);
    EXPECT_EQ(cpu.calls[0].length, 0x2000u);
    EXPECT_EQ(cpu.calls[0].attributes, GetParam().passed);
  }
  EXPECT_EQ(MemoryAt(kFarBase + 0x1000).Attributes, GetParam().attributes);
  CpuArch = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Bits, GcdCpuBits,
                         ::testing::Values(CpuCase{EFI_MEMORY_UC | EFI_MEMORY_WB, EFI_MEMORY_UC},
                                           CpuCase{EFI_MEMORY_WB | EFI_MEMORY_WT, EFI_MEMORY_WT},
                                           CpuCase{EFI_MEMORY_WC | EFI_MEMORY_WP, EFI_MEMORY_WC},
                                           CpuCase{EFI_MEMORY_WP | EFI_MEMORY_XP, EFI_MEMORY_WP},
                                           CpuCase{EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, EFI_MEMORY_WB},
                                           CpuCase{EFI_MEMORY_XP | EFI_MEMORY_RP, 0},
                                           CpuCase{EFI_MEMORY_RUNTIME, 0}),
                         [](const ::testing::TestParamInfo<CpuCase>& info) {
                           char name[32];
                           std::snprintf(name, sizeof(name), "Attributes%016llX",
                                         static_cast<unsigned long long>(info.param.attributes));
                           return std::string(name);
                         });

TEST_F(GcdEngine, ProcessorFailureLeavesTheMapUnchanged) {
  FakeCpu cpu;
  cpu.result = EFI_DEVICE_ERROR;
  cpu.Install();
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000, EFI_MEMORY_UC);
  const auto before = MemoryMap();
  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_UC), EFI_DEVICE_ERROR);
  EXPECT_EQ(cpu.calls.size(), 1u);
  EXPECT_TRUE(SameMaps(before, MemoryMap()));
  CpuArch = nullptr;
}

TEST_F(GcdEngine, CapabilitiesMustKeepCurrentAttributesAndReachTheMemoryMap) {
  // The arena is system memory in the memory map; its capabilities come from the resource.
  const uint64_t arena = 0x40000000;
  const auto d = MemoryAt(arena);
  ASSERT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(SetMemorySpaceAttributes(arena, 0x1000, EFI_MEMORY_XP), EFI_UNSUPPORTED);  // not capable yet

  const uint64_t caps = d.Capabilities | EFI_MEMORY_XP;
  ASSERT_EQ(SetMemorySpaceCapabilities(arena, 0x1000, caps), EFI_SUCCESS);
  MemoryRangeEntry* r = FindMapRecord(arena);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Attribute, caps & ~EFI_MEMORY_RUNTIME);  // the map keeps runtime to the memory type
  ASSERT_EQ(SetMemorySpaceAttributes(arena, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(SetMemorySpaceCapabilities(arena, 0x1000, d.Capabilities), EFI_UNSUPPORTED);  // would drop XP
  EXPECT_EQ(MemoryAt(arena).Capabilities, caps);

  // Outside the memory map only the GCD record changes.
  AddFar(EfiGcdMemoryTypeReserved, kFarBase, 0x2000, 0);
  EXPECT_EQ(SetMemorySpaceCapabilities(kFarBase, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kFarBase).Capabilities, EFI_MEMORY_UC);
  EXPECT_EQ(FindMapRecord(kFarBase), nullptr);
}

// Memory the test backs: a mapping of its own above the arena.
constexpr uint64_t kExtraBase = 0x50000000;
constexpr uint64_t kExtraSize = 0x400000;

bool MapExtra() {
  void* p = mmap(reinterpret_cast<void*>(kExtraBase), kExtraSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == reinterpret_cast<void*>(kExtraBase);
}

// Capabilities read back from the GCD map carry the runtime bit (every
// addition sets it), the ISA bit for memory-mapped I/O and, for memory
// admitted after a test, the test-state flags. None may reach the memory map:
// GetMemoryMap would report boot memory as runtime memory and show bits that
// only the GCD map and the core use.
TEST_F(GcdEngine, MemoryMapTakesNoRuntimeOrTestStateBitsFromCapabilities) {
  const uint64_t kCoreOnly = PresentFlag | InitializedFlag | TestedFlag | EFI_MEMORY_ISA_VALID;
  const uint64_t page = 0x40000000;  // boot-services data in the arena
  const auto d = MemoryAt(page);
  ASSERT_NE(d.Capabilities & EFI_MEMORY_RUNTIME, 0u);
  const uint64_t caps = d.Capabilities | EFI_MEMORY_XP | kCoreOnly;
  ASSERT_EQ(SetMemorySpaceCapabilities(page, 0x1000, caps), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(page).Capabilities, caps);  // the GCD map keeps all of them

  ASSERT_TRUE(MapExtra());
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase, 0x10000,
                           EFI_MEMORY_WB | EFI_MEMORY_RUNTIME | kCoreOnly),
            EFI_SUCCESS);

  const auto map = ReadMemoryMap();
  struct Case {
    uint64_t at, attribute;
  };
  for (const Case& c : {Case{page, (d.Capabilities | EFI_MEMORY_XP) & ~EFI_MEMORY_RUNTIME},
                        Case{kExtraBase, EFI_MEMORY_WB}}) {
    const EFI_MEMORY_DESCRIPTOR* m = DescriptorAt(map, c.at);
    ASSERT_NE(m, nullptr) << std::hex << c.at;
    EXPECT_NE(m->Type, EfiRuntimeServicesData);
    EXPECT_EQ(m->Attribute, c.attribute) << std::hex << c.at;
  }
}

TEST_F(GcdEngine, IoSpaceAddAllocateFreeRemove) {
  ASSERT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x100), EFI_SUCCESS);
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeReserved, 0x10F0, 0x20), EFI_ACCESS_DENIED);
  EFI_PHYSICAL_ADDRESS port = 0;
  ASSERT_EQ(AllocateIoSpace(EfiGcdAllocateAnySearchTopDown, EfiGcdIoTypeIo, 4, 0x10, &port, kImageA, kDevice),
            EFI_SUCCESS);
  EXPECT_EQ(port, 0x10F0u);
  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(GetIoSpaceDescriptor(0x10F8, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0x10F0u);
  EXPECT_EQ(d.Length, 0x10u);
  EXPECT_EQ(d.GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(d.DeviceHandle, kDevice);
  EXPECT_EQ(RemoveIoSpace(0x1000, 0x100), EFI_ACCESS_DENIED);
  ASSERT_EQ(FreeIoSpace(0x10F0, 0x10), EFI_SUCCESS);
  ASSERT_EQ(RemoveIoSpace(0x1000, 0x100), EFI_SUCCESS);
  ASSERT_EQ(GetIoSpaceDescriptor(0x1000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdIoType, EfiGcdIoTypeNonExistent);
  const auto io = IoMap();
  ASSERT_EQ(io.size(), 1u);  // the default list has no I/O resources
  EXPECT_EQ(io[0].Length, 0x10000u);
}

TEST_F(GcdEngine, AddedSystemMemoryEntersTheMemoryMapAsFreePages) {
  ASSERT_TRUE(MapExtra());
  // Unaligned edges: only the whole pages inside become free memory.
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase + 0x800, kExtraSize - 0x1000, EFI_MEMORY_WB),
            EFI_SUCCESS);
  MemoryRangeEntry* r = FindMapRecord(kExtraBase + 0x1000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Type, EfiConventionalMemory);
  EXPECT_EQ(r->Start, kExtraBase + 0x1000);
  EXPECT_EQ(r->End, kExtraBase + kExtraSize - 0x1000 - 1);
  EXPECT_EQ(r->Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(FindMapRecord(kExtraBase + 0x800), nullptr);

  // The whole pages are the core's in the GCD map; the partial pages stay free.
  EXPECT_EQ(MemoryAt(kExtraBase + 0x1000).ImageHandle, CoreOwnerHandle());
  EXPECT_EQ(MemoryAt(kExtraBase + 0x800).ImageHandle, nullptr);
  EXPECT_EQ(MemoryAt(kExtraBase + 0x800).Length, 0x800u);

  EFI_PHYSICAL_ADDRESS page = kExtraBase + 0x2000;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 2, &page), EFI_SUCCESS);
}

// Only system and more-reliable memory enter the memory map (and become the
// core's in the GCD map); every other type stays a GCD record alone.
TEST_F(GcdEngine, OnlySystemAndMoreReliableAdditionsEnterTheMemoryMap) {
  ASSERT_TRUE(MapExtra());
  for (EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeReserved; type < EfiGcdMemoryTypeMaximum; ++type) {
    SCOPED_TRACE(type);
    const uint64_t base = kExtraBase + type * 0x10000;
    ASSERT_EQ(AddMemorySpace(type, base, 0x4000, EFI_MEMORY_WB), EFI_SUCCESS);
    const bool system = type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable;
    const auto d = MemoryAt(base);
    EXPECT_EQ(d.GcdMemoryType, type);
    EXPECT_EQ(d.ImageHandle, system ? CoreOwnerHandle() : nullptr);
    MemoryRangeEntry* r = FindMapRecord(base + 0x3000);
    if (system) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Type, EfiConventionalMemory);
      EXPECT_EQ(r->Start, base);
      EXPECT_EQ(r->End, base + 0x3FFF);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
}

TEST_F(GcdEngine, SystemMemoryWithoutAWholePageAddsNothingToTheMemoryMap) {
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kFarBase + 0x1001, 0x10, 0), EFI_SUCCESS);
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeMoreReliable, kFarBase + 0x3800, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(FindMapRecord(kFarBase + 0x1000), nullptr);
  EXPECT_EQ(FindMapRecord(kFarBase + 0x4000), nullptr);
  EXPECT_EQ(MemoryAt(kFarBase + 0x1001).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(MemoryAt(kFarBase + 0x1001).ImageHandle, nullptr);
}

TEST(GcdWidth, SixtyFourBitsIsTheWholeSpace) {
  host::MachineOptions o;
  o.memory_bits = 64;
  o.io_bits = 64;
  host::Machine m(o);
  VOID* list = m.Finish();
  BringUp(&list);
  EXPECT_GCD_SOUND();
  const auto map = MemoryMap();
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.front().BaseAddress, 0u);
  EXPECT_EQ(map.back().BaseAddress + map.back().Length, 0u);  // ends at 2^64 - 1
  const auto io = IoMap();
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].Length, 0u);  // 2^64 does not fit: the length wraps to 0
  // The very top is usable.
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, ~0ull - 0xFFF, 0x1000, 0), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS at = 0;
  EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeReserved, 12, 0x1000, &at, kImageA,
                                nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(at, ~0ull - 0xFFF);
  EXPECT_GCD_SOUND();
}

TEST_F(GcdEngine, MapTilesTheSpaceAfterStartUp) {
  const auto map = MemoryMap();
  ASSERT_FALSE(map.empty());
  uint64_t next = 0;
  for (const auto& d : map) {
    EXPECT_EQ(d.BaseAddress, next);
    next = d.BaseAddress + d.Length;
  }
  EXPECT_EQ(next, 1ull << 36);
}

// Takes every free page and every pool block that could hold a map record,
// so that the next spare record the GCD engine asks for cannot be had.
// Returns the pool blocks taken; `pages` gets the page runs.
std::vector<VOID*> ExhaustMemory(std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>>* pages) {
  for (UINTN n = UINTN{1} << 16; n != 0; n /= 2) {
    EFI_PHYSICAL_ADDRESS at = 0;
    while (AllocatePages(AllocateAnyPages, EfiBootServicesData, n, &at) == EFI_SUCCESS) pages->push_back({at, n});
  }
  std::vector<VOID*> blocks;
  VOID* p = nullptr;
  while (AllocatePool(EfiBootServicesData, sizeof(SpaceMapEntry), &p) == EFI_SUCCESS) blocks.push_back(p);
  return blocks;
}

// With pool for the addition's two spare records but none for the claim of
// the pages, neither the whole-range claim nor any page of the page-by-page
// fallback can be made: the GCD addition stays, nothing enters the memory
// map, and the result is the failure of the last page's claim.
TEST_F(GcdEngine, AddedSystemMemoryThatCannotBeClaimedStaysOutOfTheMemoryMap) {
  ASSERT_TRUE(MapExtra());
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages;
  std::vector<VOID*> blocks = ExhaustMemory(&pages);
  ASSERT_GE(blocks.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(FreePool(blocks.back()), EFI_SUCCESS);
    blocks.pop_back();
  }
  const uint64_t base = kExtraBase + 0x10000;  // inside a non-existent record: both spares are used
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, base, 0x3000, EFI_MEMORY_WB), EFI_OUT_OF_RESOURCES);
  const auto d = MemoryAt(base);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.BaseAddress, base);
  EXPECT_EQ(d.Length, 0x3000u);
  EXPECT_EQ(d.ImageHandle, nullptr);
  for (uint64_t at = base; at < base + 0x3000; at += 0x1000) EXPECT_EQ(FindMapRecord(at), nullptr);
  EXPECT_GCD_SOUND();

  for (VOID* b : blocks) ASSERT_EQ(FreePool(b), EFI_SUCCESS);
  for (const auto& [at, n] : pages) ASSERT_EQ(FreePages(at, n), EFI_SUCCESS);
  // With memory back, an addition goes through to the memory map again.
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, base + 0x10000, 0x2000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_NE(FindMapRecord(base + 0x10000), nullptr);
  EXPECT_EQ(MemoryAt(base + 0x10000).ImageHandle, CoreOwnerHandle());
}

// A notification that claims the middle page of a range after its GCD
// addition and before the claim of its pages: the whole-range claim fails,
// and the page-by-page fallback claims and admits every other page.
EFI_PHYSICAL_ADDRESS g_middle = 0;
bool g_middle_taken = false;
VOID EFIAPI TakeMiddlePage(EFI_EVENT, VOID*) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  if (g_middle_taken || g_middle == 0 || GetMemorySpaceDescriptor(g_middle, &d) != EFI_SUCCESS ||
      d.GcdMemoryType != EfiGcdMemoryTypeSystemMemory) {
    return;
  }
  EFI_PHYSICAL_ADDRESS at = g_middle;
  g_middle_taken = AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, 0x1000, &at, kImageB,
                                       nullptr) == EFI_SUCCESS;
}

TEST_F(GcdEngine, PagesAreClaimedOneByOneWhenTheWholeRangeCannotBe) {
  InitializeEventServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TakeMiddlePage, nullptr, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE,
                          &event),
            EFI_SUCCESS);
  ASSERT_TRUE(MapExtra());
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages;
  std::vector<VOID*> blocks = ExhaustMemory(&pages);
  ASSERT_GE(blocks.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(FreePool(blocks.back()), EFI_SUCCESS);
    blocks.pop_back();
  }
  // Untested memory: the claim's spare records can be had only by admitting
  // it, and admitting it changes the memory map, which signals the event.
  const uint64_t untested = kExtraBase + 0x100000;
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, untested, 0x100000, PresentFlag | InitializedFlag | EFI_MEMORY_WB),
            EFI_SUCCESS);
  const uint64_t base = kExtraBase + 0x10000;
  g_middle = base + 0x1000;
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, base, 0x3000, EFI_MEMORY_WB), EFI_SUCCESS);
  ASSERT_TRUE(g_middle_taken);
  EXPECT_EQ(MemoryAt(untested).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);  // admitted on the way
  struct PageCase {
    uint64_t at;
    EFI_HANDLE owner;
    bool in_memory_map;
  };
  for (const PageCase& c : {PageCase{base, CoreOwnerHandle(), true}, PageCase{base + 0x1000, kImageB, false},
                            PageCase{base + 0x2000, CoreOwnerHandle(), true}}) {
    SCOPED_TRACE(c.at - base);
    const auto d = MemoryAt(c.at);
    EXPECT_EQ(d.BaseAddress, c.at);
    EXPECT_EQ(d.Length, 0x1000u);
    EXPECT_EQ(d.ImageHandle, c.owner);
    MemoryRangeEntry* r = FindMapRecord(c.at);
    if (c.in_memory_map) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Type, EfiConventionalMemory);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
}

// Without pool for spare records every service that changes a map fails
// with EFI_OUT_OF_RESOURCES after its checks, and the maps stay as they were.
TEST_F(GcdEngine, NoPoolForSpareRecordsIsOutOfResourcesWithNoChange) {
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_XP);
  EFI_PHYSICAL_ADDRESS owned = kFarBase + 0x2000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &owned, kImageA,
                                nullptr),
            EFI_SUCCESS);
  const auto before = MemoryMap();
  const auto io_before = IoMap();
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages;
  const std::vector<VOID*> blocks = ExhaustMemory(&pages);
  EFI_PHYSICAL_ADDRESS at = kFarBase;
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase + 0x10000, 0x1000, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0x100, 0x10), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, kImageA,
                                nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(at, kFarBase);
  EXPECT_EQ(FreeMemorySpace(kFarBase + 0x2000, 0x1000), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_XP), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RemoveMemorySpace(kFarBase, 0x1000), EFI_OUT_OF_RESOURCES);
  // A failing check still decides first.
  EXPECT_EQ(RemoveMemorySpace(kFarBase + 0x2000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(FreeMemorySpace(kFarBase, 0x1000), EFI_NOT_FOUND);
  // Copying a map needs pool too.
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* copy = reinterpret_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(1);
  EXPECT_EQ(GetMemorySpaceMap(&count, &copy), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, before.size());
  EXPECT_EQ(copy, nullptr);
  EXPECT_GCD_SOUND();
  for (VOID* b : blocks) ASSERT_EQ(FreePool(b), EFI_SUCCESS);
  for (const auto& [base, n] : pages) ASSERT_EQ(FreePages(base, n), EFI_SUCCESS);
  EXPECT_TRUE(SameMaps(before, MemoryMap())) << Describe(MemoryMap());
  EXPECT_EQ(io_before.size(), IoMap().size());
}

// Every path frees the spare records it does not keep: thousands of
// failing, merging and splitting operations that leave the maps as they
// were leave the free memory as it was.
TEST_F(GcdEngine, SpareRecordsAreFreedOnEveryPath) {
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x10000, EFI_MEMORY_UC);
  const auto before = MemoryMap();
  // Warm the pool up once so that its pages exist before the measurement.
  EFI_PHYSICAL_ADDRESS at = kFarBase + 0x4000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, kImageA,
                                nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(FreeMemorySpace(kFarBase + 0x4000, 0x1000), EFI_SUCCESS);
  const UINT64 free_before = FreeMemoryBytes();
  for (int i = 0; i < 2000; ++i) {
    EFI_PHYSICAL_ADDRESS a = kFarBase + 0x4000;
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &a, kImageA,
                                  nullptr),
              EFI_SUCCESS);                                                                      // splits in three
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase, 0x1000, 0), EFI_ACCESS_DENIED);  // check fails
    ASSERT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
    a = kFarBase + 0x800;
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, &a, kImageA,
                                  nullptr),
              EFI_NOT_FOUND);
    ASSERT_EQ(SetMemorySpaceAttributes(kFarBase, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
    ASSERT_EQ(SetMemorySpaceCapabilities(kFarBase, 0x10000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID),
              EFI_SUCCESS);  // no change at all: both spares unused
    ASSERT_EQ(FreeMemorySpace(kFarBase + 0x4000, 0x1000), EFI_SUCCESS);  // merges back into one
  }
  EXPECT_TRUE(SameMaps(before, MemoryMap())) << Describe(MemoryMap());
  EXPECT_GE(FreeMemoryBytes() + 0x4000, free_before);
}

// --- The memory map kept in agreement with the GCD map -----------------------------

UINTN MapKey() {
  UINTN size = 0, key = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  return key;
}

// GetMemoryMap reports reserved, persistent and runtime I/O space from the
// GCD map: every change to them moves the key, so that ExitBootServices
// never takes a map from before the change.
TEST_F(GcdEngine, TheMapKeyMovesWithEveryGcdChangeTheMemoryMapReports) {
  FakeCpu cpu;
  cpu.Install();
  struct Step {
    const char* name;
    EFI_STATUS (*change)();
  };
  const Step steps[] = {
      {"add reserved", [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, kFarBase, 0x4000, EFI_MEMORY_UC); }},
      {"add mmio",
       [] { return AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kFarBase + 0x10000, 0x4000, EFI_MEMORY_UC); }},
      {"add persistent", [] { return AddMemorySpace(EfiGcdMemoryTypePersistent, kFarBase + 0x20000, 0x4000, 0); }},
      {"runtime attribute",
       [] { return SetMemorySpaceAttributes(kFarBase + 0x10000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME); }},
      {"capabilities",
       [] { return SetMemorySpaceCapabilities(kFarBase, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RUNTIME); }},
      {"remove reserved", [] { return RemoveMemorySpace(kFarBase + 0x2000, 0x2000); }},
  };
  for (const Step& step : steps) {
    const UINTN before = MapKey();
    ASSERT_EQ(step.change(), EFI_SUCCESS) << step.name;
    EXPECT_NE(MapKey(), before) << step.name;
  }
  CpuArch = nullptr;
}

TEST_F(GcdEngine, FreedSystemMemoryLeavesTheMemoryMapUnlessAPageOfItIsAllocated) {
  ASSERT_TRUE(MapExtra());
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase, 0x10000, EFI_MEMORY_WB), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS page = kExtraBase + 0x4000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page), EFI_SUCCESS);

  // One allocated page refuses the whole call, and nothing changes.
  const auto gcd_before = MemoryMap();
  const UINTN key_before = MapKey();
  EXPECT_EQ(FreeMemorySpace(kExtraBase, 0x10000), EFI_ACCESS_DENIED);
  EXPECT_TRUE(SameMaps(gcd_before, MemoryMap())) << Describe(MemoryMap());
  EXPECT_EQ(MapKey(), key_before);
  ASSERT_NE(FindMapRecord(kExtraBase), nullptr);

  ASSERT_EQ(FreePages(page, 1), EFI_SUCCESS);
  EXPECT_EQ(FreeMemorySpace(kExtraBase, 0x10000), EFI_SUCCESS);
  for (uint64_t at = kExtraBase; at < kExtraBase + 0x10000; at += 0x1000) {
    ASSERT_EQ(FindMapRecord(at), nullptr) << std::hex << at;
  }
  EXPECT_EQ(MemoryAt(kExtraBase).ImageHandle, nullptr);
  EXPECT_EQ(RemoveMemorySpace(kExtraBase, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(MemoryAt(kExtraBase).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // The pages are handed out by no service any more.
  EFI_PHYSICAL_ADDRESS at = kExtraBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
  at = kExtraBase + 0x10000 - 1;
  EXPECT_EQ(AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  EXPECT_LT(at, kExtraBase) << "no page of the removed range";
  EXPECT_EQ(FreePages(at, 1), EFI_SUCCESS);
  const char* why = nullptr;
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
}

TEST_F(GcdEngine, FreeingPartOfAPageTakesTheWholePageOutOfTheMemoryMap) {
  // The memory map hands out whole pages only, so a page that is no longer
  // wholly the core's leaves it.
  ASSERT_TRUE(MapExtra());
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase, 0x4000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(FreeMemorySpace(kExtraBase + 0x1800, 0x100), EFI_SUCCESS);
  EXPECT_NE(FindMapRecord(kExtraBase), nullptr);
  EXPECT_EQ(FindMapRecord(kExtraBase + 0x1000), nullptr);
  EXPECT_NE(FindMapRecord(kExtraBase + 0x2000), nullptr);
  EXPECT_EQ(MemoryAt(kExtraBase + 0x1800).ImageHandle, nullptr);
  EXPECT_EQ(MemoryAt(kExtraBase + 0x1000).ImageHandle, CoreOwnerHandle()) << "the GCD map keeps the rest";
}

TEST_F(GcdEngine, CapabilitiesOverAGapInTheMemoryMapReachEveryRecordTheyOverlap) {
  ASSERT_TRUE(MapExtra());
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase, 0x4000, EFI_MEMORY_WB), EFI_SUCCESS);
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraBase + 0x8000, 0x4000, EFI_MEMORY_WB), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS taken = kExtraBase + 0x9000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_SUCCESS);
  // [kExtraBase + 0x4000, kExtraBase + 0x8000) is in neither map.
  ASSERT_EQ(SetMemorySpaceCapabilities(kExtraBase, 0xC000, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);
  for (uint64_t at : {kExtraBase, kExtraBase + 0x3000, kExtraBase + 0x8000, kExtraBase + 0x9000, kExtraBase + 0xB000}) {
    const MemoryRangeEntry* r = FindMapRecord(at);
    ASSERT_NE(r, nullptr) << std::hex << at;
    EXPECT_EQ(r->Attribute, EFI_MEMORY_WB | EFI_MEMORY_XP) << std::hex << at;
  }
  EXPECT_EQ(FindMapRecord(kExtraBase + 0x9000)->Type, EfiLoaderData) << "types are kept";
  EXPECT_EQ(FindMapRecord(kExtraBase + 0x5000), nullptr) << "the gap stays out of the memory map";
  const char* why = nullptr;
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
}

// --- The processor protocol runs without the GCD lock --------------------------------

// A processor driver's SetMemoryAttributes that does what real ones do: it
// reads the GCD map and allocates (page-table splits need pages).
struct ReadingCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  EFI_TPL TplInside = 0;
  EFI_STATUS LookUp = EFI_NOT_READY;
  EFI_STATUS Allocation = EFI_NOT_READY;
  // When set, the driver also changes the capabilities of the range it is
  // asked about, so that the request no longer holds afterwards.
  bool DropCapability = false;

  static EFI_STATUS EFIAPI Set(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64) {
    auto* self = reinterpret_cast<ReadingCpu*>(This);
    self->TplInside = CurrentTpl();
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    self->LookUp = GetMemorySpaceDescriptor(base, &d);
    EFI_PHYSICAL_ADDRESS page = 0;
    self->Allocation = AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page);
    if (self->Allocation == EFI_SUCCESS) (void)FreePages(page, 1);
    if (self->DropCapability) {
      EXPECT_EQ(SetMemorySpaceCapabilities(base, length, EFI_MEMORY_WB), EFI_SUCCESS);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Switch(EFI_CPU_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
  ReadingCpu() {
    Protocol.SetMemoryAttributes = Set;
    Protocol.EnableInterrupt = Switch;
    Protocol.DisableInterrupt = Switch;
  }
};
static_assert(offsetof(ReadingCpu, Protocol) == 0);

TEST_F(GcdEngine, TheProcessorDriverMayReadTheMapAndAllocate) {
  ReadingCpu cpu;
  CpuArch = &cpu.Protocol;
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_WB);
  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x2000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(cpu.LookUp, EFI_SUCCESS);
  EXPECT_EQ(cpu.Allocation, EFI_SUCCESS);
  EXPECT_EQ(cpu.TplInside, TPL_APPLICATION) << "no lock of the map is held around the driver";
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION) << "the caller is back at its own level";
  EXPECT_EQ(MemoryAt(kFarBase).Attributes, EFI_MEMORY_UC);
  CpuArch = nullptr;
}

TEST_F(GcdEngine, ARangeChangedWhileTheProcessorDriverRanIsProvenAgain) {
  ReadingCpu cpu;
  cpu.DropCapability = true;
  CpuArch = &cpu.Protocol;
  AddFar(EfiGcdMemoryTypeMemoryMappedIo, kFarBase, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_WB);
  EXPECT_EQ(SetMemorySpaceAttributes(kFarBase, 0x2000, EFI_MEMORY_UC), EFI_UNSUPPORTED);
  EXPECT_EQ(MemoryAt(kFarBase).Attributes, 0u) << "the attribute the range can no longer take is not set";
  EXPECT_EQ(MemoryAt(kFarBase).Capabilities, EFI_MEMORY_WB);
  CpuArch = nullptr;
}

// A list without a CPU record gives no address widths: the maps are not
// built and the list stays where it is.
TEST(GcdStartUpWithoutCpuRecord, IsRefusedWithNotFound) {
  host::MachineOptions o;
  o.add_cpu_record = false;
  host::Machine m(o);
  VOID* list = m.Finish();
  HandOffList = list;
  EFI_PHYSICAL_ADDRESS base = 0;
  UINT64 length = 0;
  ASSERT_EQ(BringUpMemory(list, &base, &length), EFI_SUCCESS);
  VOID* given = list;
  EXPECT_EQ(BuildSpaceMaps(&given, base, length), EFI_NOT_FOUND);
  EXPECT_EQ(given, list);
  EXPECT_EQ(HandOffList, list);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  EXPECT_EQ(GetMemorySpaceDescriptor(base, &d), EFI_NOT_FOUND);
}

}  // namespace
