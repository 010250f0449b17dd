// GetMemoryMap: sizes, descriptors, bins reported as their type, the GCD
// records it describes, and that it never writes past what it compared.
// AdmitUntestedMemory: untested GCD memory promoted when pages run out.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/gcd.h"
#include "memory/memory_init.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

// Reads the map with the usual two calls: one with size 0 to learn the needed size, one to fill a
// buffer with room for four more descriptors. Pass `key` to get the map key of the second call.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(UINTN* key = nullptr) {
  UINTN size = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, nullptr, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size + 4 * 48);
  size = buffer.size();
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), key, &dsize, &version),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // The second call has set size to the bytes it filled, so the loop stops before the spare room.
  // The step is the 48-byte descriptor size the tests expect.
  for (UINTN off = 0; off < size; off += 48) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.data() + off, sizeof d);
    out.push_back(d);
  }
  return out;
}

// A GCD record placed straight on the list, so these tests need no GCD set-up.
SpaceMapEntry MakeGcd(uint64_t base, uint64_t end, EFI_GCD_MEMORY_TYPE type, uint64_t caps, uint64_t attrs) {
  // The caller owns the record and must link it into MemorySpaceList, then unlink it before it
  // goes out of scope. ImageHandle stays zero unless the test sets it.
  SpaceMapEntry e{};
  e.Signature = kSpaceMapEntrySignature;
  e.BaseAddress = base;
  e.EndAddress = end;
  e.Capabilities = caps;
  e.Attributes = attrs;
  e.GcdMemoryType = type;
  return e;
}

TEST_F(MemoryTest, SizeZeroReportsNeededSizeDescriptorFormatAndKey) {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u * 48) << "free memory and the page of spare records";
  EXPECT_EQ(dsize, 48u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(key, MapKeyCounter);
  EXPECT_EQ(GetMemoryMap(nullptr, nullptr, &key, &dsize, &version), EFI_INVALID_PARAMETER);
  // Now the size is large enough, 480 bytes against 96, so the missing buffer itself is the error.
  // The needed size is still written back.
  size = 10 * 48;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 2u * 48);
}

TEST_F(MemoryTest, DescriptorsFollowTheRecordsAndTheKeyFollowsChanges) {
  // 0x10000 bytes are 16 pages, so the 1024-page region splits into 16 free pages, 3 of loader
  // code, 1004 free and the one page of spare records at the top.
  EFI_PHYSICAL_ADDRESS a = base_ + 0x10000;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 3, &a), EFI_SUCCESS);
  UINTN key1 = 0;
  const auto map = ReadMap(&key1);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].Type, EfiConventionalMemory);
  EXPECT_EQ(map[0].PhysicalStart, base_);
  EXPECT_EQ(map[0].NumberOfPages, 16u);
  EXPECT_EQ(map[0].Attribute, kAttr);
  EXPECT_EQ(map[1].Type, EfiLoaderCode);
  EXPECT_EQ(map[1].NumberOfPages, 3u);
  EXPECT_EQ(map[3].Type, EfiBootServicesData);
  uint64_t pages = 0;
  for (const auto& d : map) pages += d.NumberOfPages;
  EXPECT_EQ(pages, pages_);
  // Freeing one of the three pages changes the map, which must give a new key.
  ASSERT_EQ(FreePages(a, 1), EFI_SUCCESS);
  UINTN key2 = 0;
  ReadMap(&key2);
  EXPECT_NE(key1, key2);
}

class MapBinTest : public MemoryTest {
 protected:
  // The region must exist before ReserveTypeBins runs, since the bins are taken from its free
  // memory. The EfiMaxMemoryType row ends the list.
  void SetUp() override {
    MemoryTest::SetUp();
    TypeReserveList[0] = {EfiRuntimeServicesData, 16};
    TypeReserveList[1] = {EfiLoaderCode, 8};  // a bin, but not reported as its type
    TypeReserveList[2] = {EfiMaxMemoryType, 0};
    ReserveTypeBins();
    ASSERT_TRUE(BinsReserved);
  }
};

TEST_F(MapBinTest, FreeMemoryInsideABinIsReportedAsItsTypeWhereverTheFreeRecordEnds) {
  // Once freed, the bins merge with the free memory next to them: the free
  // record reaches past both edges of the runtime-data bin.
  const TypeBinRecord& bin = TypeBin[EfiRuntimeServicesData];
  // Looks up the map's own record, to prove that the map holds one free record here and that the
  // split seen below is made by GetMemoryMap.
  const MemoryRangeEntry* free_record = FindMapRecord(bin.BinStart);
  ASSERT_NE(free_record, nullptr);
  ASSERT_EQ(free_record->Type, EfiConventionalMemory);
  ASSERT_LT(free_record->Start, TypeBin[EfiLoaderCode].BinStart) << "the free record starts below both bins";
  const auto map = ReadMap();
  bool found = false;
  for (const auto& d : map) {
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * 4096 - 1;
    // Looks for the descriptor that covers the bin's first byte rather than one that starts there,
    // so a descriptor with wrong edges is still found and then fails the checks on its start and
    // length.
    if (d.PhysicalStart <= bin.BinStart && bin.BinStart <= end) {
      found = true;
      EXPECT_EQ(d.Type, EfiRuntimeServicesData);
      EXPECT_EQ(d.PhysicalStart, bin.BinStart);
      EXPECT_EQ(d.NumberOfPages, 16u);
      // The free record carries only kAttr; the runtime bit comes with being reported as runtime
      // data.
      EXPECT_EQ(d.Attribute, kAttr | EFI_MEMORY_RUNTIME);
    }
    // The loader-code bin is not reported as its type.
    if (d.PhysicalStart <= TypeBin[EfiLoaderCode].BinStart && TypeBin[EfiLoaderCode].BinStart <= end) {
      EXPECT_EQ(d.Type, EfiConventionalMemory);
      EXPECT_EQ(end, bin.BinStart - 1) << "free memory below the bin ends at its edge";
    }
  }
  EXPECT_TRUE(found);
}

// The 3 allocated pages and the 13 free ones are separate records in the map, but both are
// reported as runtime data with equal attributes, so they must come out as one descriptor of 16
// pages.
TEST_F(MapBinTest, FreeAndAllocatedPartsOfABinFormOneDescriptor) {
  EFI_PHYSICAL_ADDRESS rt = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &rt), EFI_SUCCESS);
  const TypeBinRecord& bin = TypeBin[EfiRuntimeServicesData];
  ASSERT_GE(rt, bin.BinStart);
  int descriptors_in_bin = 0;
  for (const auto& d : ReadMap()) {
    if (d.PhysicalStart >= bin.BinStart && d.PhysicalStart <= bin.BinEnd) {
      ++descriptors_in_bin;
      EXPECT_EQ(d.PhysicalStart, bin.BinStart);
      EXPECT_EQ(d.NumberOfPages, 16u);
      EXPECT_EQ(d.Type, EfiRuntimeServicesData);
    }
  }
  EXPECT_EQ(descriptors_in_bin, 1);
}

// The size GetMemoryMap asks for is exact: a buffer of just that size is
// filled, one descriptor less is too small, and nothing is ever written
// past the size given.
struct MapShape {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; they reach the map
  // through globals such as TypeBin, after SetUp has reserved the bins.
  void (*make)();
};
void PrintTo(const MapShape& m, std::ostream* os) { *os << m.name; }

class MapSizes : public MapBinTest, public ::testing::WithParamInterface<MapShape> {};

// Runs the same size check on each shape, because the needed size has to agree with the number of
// descriptors left after bins are split out and neighbours merged.
TEST_P(MapSizes, TheNeededSizeFitsExactly) {
  GetParam().make();
  UINTN needed = 0, dsize = 0;
  ASSERT_EQ(GetMemoryMap(&needed, nullptr, nullptr, &dsize, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_GT(needed, 0u);
  // The 96 extra bytes lie behind the size passed in. Filled with 0xCC, they show a write past
  // that size without it leaving the vector.
  std::vector<uint8_t> buffer(needed + 2 * 48, 0xCC);
  UINTN size = needed;
  ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, &dsize, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(size, needed);
  for (size_t i = needed; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "written past the size at " << i;
  // The first call filled the buffer, so the pattern is restored: a refused call must leave every
  // byte alone, not only those past the size.
  buffer.assign(buffer.size(), 0xCC);
  size = needed - 48;
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, &dsize, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "a refused call wrote at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MapSizes,
    ::testing::Values(
        MapShape{"BinsFree", [] {}},
        MapShape{"BinPartlyAllocated",
                 [] {
                   EFI_PHYSICAL_ADDRESS rt = 0;
                   ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &rt), EFI_SUCCESS);
                 }},
        // A runtime-data page touching its bin from below, with another
        // attribute, so that it cannot merge with the bin.
        MapShape{"RuntimePageBelowTheBinWithOtherAttribute",
                 [] {
                   EFI_PHYSICAL_ADDRESS below = TypeBin[EfiRuntimeServicesData].BinStart - 4096;
                   ASSERT_EQ(AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &below), EFI_SUCCESS);
                   // ConvertRange is called directly here, so the shape takes MapLock itself;
                   // AllocatePages above is called without it.
                   AcquirePriorityLock(&MapLock);
                   ASSERT_EQ(ConvertRange(below, 1, false, 0, EFI_MEMORY_UC), EFI_SUCCESS);
                   ReleasePriorityLock(&MapLock);
                 }},
        // An allocation across the bin's lower edge.
        MapShape{"AllocationAcrossTheBinEdge",
                 [] {
                   // Starting two pages below BinStart, the four pages put two on each side of the
                   // edge. The bin's first two pages then hold loader data and only 14 remain to
                   // be reported as runtime data.
                   EFI_PHYSICAL_ADDRESS at = TypeBin[EfiRuntimeServicesData].BinStart - 2 * 4096;
                   ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
                 }},
        MapShape{"ScatteredAllocations",
                 [] {
                   for (int i = 0; i < 10; ++i) {
                     EFI_PHYSICAL_ADDRESS at = 0;
                     // Even rounds take runtime data and odd ones loader data, five pages of each,
                     // so allocations inside and outside the runtime-data bin alternate.
                     ASSERT_EQ(AllocatePages(AllocateAnyPages, i % 2 ? EfiLoaderData : EfiRuntimeServicesData, 1, &at),
                               EFI_SUCCESS);
                   }
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryTest, GcdRecordsAreDescribedByType) {
  // 1 MiB above the region, so that no GCD descriptor touches the region's own. The addresses are
  // only described, never accessed.
  const uint64_t hi = Top() + 0x100000;
  SpaceMapEntry reserved1 = MakeGcd(hi, hi + 0x1FFF, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | PresentFlag, 0);
  SpaceMapEntry reserved2 = MakeGcd(hi + 0x2000, hi + 0x3FFF, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | PresentFlag, 0);
  reserved2.ImageHandle = &reserved2;  // owners do not split a run
  SpaceMapEntry mmio = MakeGcd(hi + 0x4000, hi + 0x4FFF, EfiGcdMemoryTypeMemoryMappedIo,
                               EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // The runtime bit is set only in the attributes, not in the capabilities, and must still show up
  // in the descriptor. EFI_MEMORY_ISA_VALID must not.
  SpaceMapEntry port = MakeGcd(hi + 0x5000, hi + 0x5FFF, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC,
                               EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID);
  // Without the runtime attribute this MMIO record gets no descriptor.
  SpaceMapEntry plain_mmio = MakeGcd(hi + 0x6000, hi + 0x6FFF, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC, 0);
  SpaceMapEntry persistent = MakeGcd(hi + 0x7000, hi + 0x8FFF, EfiGcdMemoryTypePersistent, EFI_MEMORY_WB, 0);
  for (SpaceMapEntry* e : {&reserved1, &reserved2, &mmio, &port, &plain_mmio, &persistent}) {
    InsertTailList(&MemorySpaceList, &e->Link);
  }
  const auto map = ReadMap();
  // The records are locals on a global list, so they are unlinked before the first ASSERT that
  // could leave the test.
  for (SpaceMapEntry* e : {&reserved1, &reserved2, &mmio, &port, &plain_mmio, &persistent}) RemoveEntryList(&e->Link);

  // The region gives two descriptors. The six GCD records give four: the two reserved ones join
  // into one of 4 pages and the plain MMIO one is left out.
  ASSERT_EQ(map.size(), 2u + 4u);
  EXPECT_EQ(map[2].Type, EfiReservedMemoryType);
  EXPECT_EQ(map[2].PhysicalStart, hi);
  EXPECT_EQ(map[2].NumberOfPages, 4u);
  EXPECT_EQ(map[2].Attribute, EFI_MEMORY_UC) << "internal flags and the runtime bit are dropped";
  EXPECT_EQ(map[3].Type, EfiMemoryMappedIO);
  EXPECT_EQ(map[3].Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(map[4].Type, EfiMemoryMappedIOPortSpace);
  EXPECT_EQ(map[4].Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(map[5].Type, EfiPersistentMemory);
  EXPECT_EQ(map[5].NumberOfPages, 2u);
  EXPECT_EQ(map[5].Attribute, EFI_MEMORY_WB | EFI_MEMORY_NV);
}

// The return value is the slot for the next descriptor: the same slot when the new one was
// absorbed, the one after it when it was kept.
TEST(MergeIntoPrevious, AbsorbsTouchingEqualDescriptorsFromEitherSide) {
  uint8_t buffer[4 * 48] = {};
  auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
  auto at = [&](int i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer + i * 48); };
  *at(0) = {EfiLoaderData, 0, 0x10000, 0, 2, 0};
  *at(1) = {EfiLoaderData, 0, 0x12000, 0, 1, 0};  // ends where the first ends
  EXPECT_EQ(MergeIntoPrevious(d, at(1), 48), at(1));
  EXPECT_EQ(at(0)->NumberOfPages, 3u);
  *at(1) = {EfiLoaderData, 0, 0xE000, 0, 2, 0};  // ends where the first starts
  // 0xE000 plus 2 pages ends at 0x10000, where the first starts, so the first moves down to 0xE000
  // and grows from 3 to 5 pages. It now ends at 0x13000, which the next case touches.
  EXPECT_EQ(MergeIntoPrevious(d, at(1), 48), at(1));
  EXPECT_EQ(at(0)->PhysicalStart, 0xE000u);
  EXPECT_EQ(at(0)->NumberOfPages, 5u);
  *at(1) = {EfiLoaderData, 0, 0x13000, 0, 1, EFI_MEMORY_UC};  // other attribute
  EXPECT_EQ(MergeIntoPrevious(d, at(1), 48), at(2));
  *at(2) = {EfiLoaderCode, 0, 0x14000, 0, 1, EFI_MEMORY_UC};  // other type
  EXPECT_EQ(MergeIntoPrevious(d, at(2), 48), at(3));
}

// The region has 1024 pages and the untested range 2048, so a request for 1500 can be met only
// from the untested range.
TEST_F(MemoryTest, UntestedGcdMemoryIsAdmittedWhenPagesRunOut) {
  const uint64_t hi = Top() + 0x100000;
  SpaceMapEntry untested =
      MakeGcd(hi, hi + 0x7FFFFF, EfiGcdMemoryTypeReserved,
              EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_RUNTIME | PresentFlag | InitializedFlag, 0);
  SpaceMapEntry not_initialised = MakeGcd(hi + 0x800000, hi + 0x8FFFFF, EfiGcdMemoryTypeReserved, PresentFlag, 0);
  InsertTailList(&MemorySpaceList, &untested.Link);
  InsertTailList(&MemorySpaceList, &not_initialised.Link);

  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1500, &a), EFI_SUCCESS) << "more than the region holds";
  EXPECT_GE(a, hi);
  // The more-reliable capability decides the type; a range without it becomes plain system memory,
  // as in the pool test below.
  EXPECT_EQ(untested.GcdMemoryType, EfiGcdMemoryTypeMoreReliable);
  EXPECT_NE(untested.Capabilities & TestedFlag, 0u);
  EXPECT_NE(untested.ImageHandle, nullptr);
  // It lacks InitializedFlag, so it is passed over, and later leaves AdmitUntestedMemory with
  // nothing to admit.
  EXPECT_EQ(not_initialised.GcdMemoryType, EfiGcdMemoryTypeReserved);
  const MemoryRangeEntry* free_part = FindMapRecord(hi);
  ASSERT_NE(free_part, nullptr);
  EXPECT_EQ(free_part->Attribute, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE) << "flags and runtime bit stripped";
  EXPECT_MAP_SOUND();
  // Nothing left to admit: a request too large fails.
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 5000, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(AdmitUntestedMemory());
  RemoveEntryList(&untested.Link);
  RemoveEntryList(&not_initialised.Link);
}

// The largest size AllocatePool accepts passes its argument check and
// fails only for want of memory, after untested memory was offered; one
// byte more is refused before any memory is looked for.
TEST_F(MemoryTest, TheLargestPoolRequestLooksForMemoryAndALargerOneDoesNot) {
  const uint64_t hi = Top() + 0x100000;
  struct Case {
    uint64_t size;
    bool admits;
  };
  // Both sizes fail with the same status, so the type of the untested record shows whether memory
  // was looked for. The refused size comes first, while nothing has been admitted yet. The larger
  // accepted size is 48 below 2^64.
  for (const Case& c : {Case{0xFFFFFFFFFFFFFFD1ull, false}, Case{0xFFFFFFFFFFFFFFD0ull, true}}) {
    // Made anew for each case, since admission changes the record.
    SpaceMapEntry untested = MakeGcd(hi, hi + 0x7FFFF, EfiGcdMemoryTypeReserved,
                                     EFI_MEMORY_WB | PresentFlag | InitializedFlag, 0);
    InsertTailList(&MemorySpaceList, &untested.Link);
    // A non-null start value, so that the null check below proves the failed call wrote to the
    // pointer.
    void* p = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(AllocatePool(EfiLoaderData, c.size, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(untested.GcdMemoryType == EfiGcdMemoryTypeSystemMemory, c.admits) << std::hex << c.size;
    RemoveEntryList(&untested.Link);
  }
}

}  // namespace
}  // namespace memtest
