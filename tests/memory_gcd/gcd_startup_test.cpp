// Start-up of the GCD maps over a hand-off list with every kind of resource,
// allocation records and volumes; then the memory map that results and the
// admission of untested memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hand_off_list.h"
#include "host/arena.h"
#include "host/gcd_dump.h"
#include "host/hob_builder.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "tests/memory_gcd/gcd_fixture.h"

using namespace gcdtest;

namespace {

constexpr uint64_t MB = 1ull << 20;
// The dump test compares printed text, where kBase + 8 * MB has to appear as 40800000. That
// expectation holds only while the arena base is 0x40000000.
constexpr uint64_t kBase = host::kArenaBase;
constexpr uint32_t P = EFI_RESOURCE_ATTRIBUTE_PRESENT, I = EFI_RESOURCE_ATTRIBUTE_INITIALIZED,
                   T = EFI_RESOURCE_ATTRIBUTE_TESTED;
// Expected as a capability of each range added from a resource, yet absent from the attributes at
// start-up. The two must not be mixed up when an expectation is changed.
constexpr uint64_t RT = EFI_MEMORY_RUNTIME;

// One row of the expected memory space map. `last` is inclusive, so a row compares against
// BaseAddress + Length - 1.
struct Expected {
  uint64_t base, last;
  EFI_GCD_MEMORY_TYPE type;
  uint64_t caps;
  bool core;  // owned by the core
};

// Builds a hand-off list inside the arena, keeps a byte copy of it and then runs start-up, so a
// test body sees the maps as start-up left them. The addresses and sizes in SetUp are repeated as
// literals throughout the tests, so changing a record means changing the expected map, the memory
// map runs and the dump lines with it.
class GcdStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test touches arena
    // addresses that were not mapped.
    ASSERT_TRUE(host::MapArena(64 * MB));
    std::memset(reinterpret_cast<void*>(kBase), 0, 0x1000);
    host::HobBuilder b(reinterpret_cast<void*>(kBase + 0x1000), 0x10000);
    b.SetPhitMemory(kBase, kBase + 16 * MB, kBase + 8 * MB);
    b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                  P | I | T | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, kBase,
                  16 * MB);
    // The more-reliable bit gives this range its own GCD type, so it stays a separate entry
    // although it touches the first 16 MB. It ends at kBase + 20 MB, which leaves a 12 MB hole
    // before the next resource.
    b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                  P | I | T | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE,
                  kBase + 16 * MB, 4 * MB);
    // Lacks T on purpose: these 32 MB start as Reserved and are what the admission test later
    // draws on.
    b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, kBase + 32 * MB,
                  32 * MB);
    b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 0xFEC00000, 0x1000);
    b.AddResource(EFI_RESOURCE_MEMORY_RESERVED, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 0xFED00000, 0x100000);
    b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                  P | I | T | EFI_RESOURCE_ATTRIBUTE_PERSISTENT | EFI_RESOURCE_ATTRIBUTE_PERSISTABLE |
                      EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                  0x200000000ull, 256 * MB);
    b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | T | EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED, 0x300000000ull,
                  0x1000);  // protected: not added
    b.AddResource(EFI_RESOURCE_FIRMWARE_DEVICE, 0, 0xFFF00000, 0x100000);
    b.AddResource(EFI_RESOURCE_IO, 0, 0, 0x1000);
    b.AddResource(EFI_RESOURCE_IO_RESERVED, 0, 0x1000, 0x100);
    b.AddResource(0x1234, 0, 0x400000000ull, 0x1000);  // unknown type: ignored
    b.AddMemoryAllocation(kBase, 0x1000, EfiBootServicesData);
    // 0x10000 bytes are 16 pages, the count that both the memory map test and the dump test expect
    // at this address.
    b.AddMemoryAllocation(kBase + 8 * MB, 0x10000, EfiRuntimeServicesData);
    b.AddMemoryAllocation(kBase + 16 * MB, 0x2000, EfiACPIMemoryNVS);
    // Claims one page of the 1 MB reserved resource for the core, so the GCD map shows that
    // resource as two entries, split at 0xFED01000.
    b.AddMemoryAllocation(0xFED00000, 0x1000, EfiReservedMemoryType);
    // Matches the firmware device resource exactly, which is why that whole range is expected to
    // belong to the core.
    b.AddFv(0xFFF00000, 0x100000);
    b.AddFv(kBase + 9 * MB, 0x10000);  // in system memory: cannot be claimed as I/O
    // The address widths set where the maps end: 36 bits put the last memory address at
    // 0xFFFFFFFFF, and 16 bits end the I/O space at 0x10000.
    b.AddCpu(36, 16);
    original_ = b.End();
    bottom_ = b.Phit()->EfiFreeMemoryBottom;
    size_ = bottom_ - PointerToAddress(original_);
    // The copy has to be taken before BringUp, because start-up frees the list's old range and its
    // bytes may change from then on.
    image_.assign(static_cast<uint8_t*>(original_), static_cast<uint8_t*>(original_) + size_);
    // BringUp receives the address of list_ and redirects it to the relocated list, while
    // original_ keeps the old location for comparison.
    list_ = original_;
    BringUp(&list_);
  }

  VOID* original_ = nullptr;
  VOID* list_ = nullptr;
  uint64_t bottom_ = 0;
  uint64_t size_ = 0;
  std::vector<uint8_t> image_;
};

TEST_F(GcdStartUp, MemorySpaceMapIsExactlyWhatTheListDescribes) {
  EXPECT_GCD_SOUND();
  // Tested system memory is expected without the present, initialized and tested flags in its
  // capabilities, whereas the untested range (R3) and the persistent range (PM) do show the flags
  // their records carried.
  const uint64_t R1 = EFI_MEMORY_UC | EFI_MEMORY_WB | RT;
  const uint64_t R2 = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE | RT;
  const uint64_t R3 = PresentFlag | InitializedFlag | EFI_MEMORY_WB | RT;
  const uint64_t MMIO = RT | EFI_MEMORY_ISA_VALID;
  const uint64_t PM = PresentFlag | InitializedFlag | TestedFlag | EFI_MEMORY_NV | EFI_MEMORY_WB | RT;
  const Expected expected[] = {
      {0, kBase - 1, EfiGcdMemoryTypeNonExistent, 0, false},
      {kBase, kBase + 16 * MB - 1, EfiGcdMemoryTypeSystemMemory, R1, true},
      {kBase + 16 * MB, kBase + 20 * MB - 1, EfiGcdMemoryTypeMoreReliable, R2, true},
      {kBase + 20 * MB, kBase + 32 * MB - 1, EfiGcdMemoryTypeNonExistent, 0, false},
      {kBase + 32 * MB, kBase + 64 * MB - 1, EfiGcdMemoryTypeReserved, R3, false},
      {kBase + 64 * MB, 0xFEBFFFFF, EfiGcdMemoryTypeNonExistent, 0, false},
      {0xFEC00000, 0xFEC00FFF, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | MMIO, false},
      {0xFEC01000, 0xFECFFFFF, EfiGcdMemoryTypeNonExistent, 0, false},
      {0xFED00000, 0xFED00FFF, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | RT, true},
      {0xFED01000, 0xFEDFFFFF, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | RT, false},
      {0xFEE00000, 0xFFEFFFFF, EfiGcdMemoryTypeNonExistent, 0, false},
      {0xFFF00000, 0xFFFFFFFF, EfiGcdMemoryTypeMemoryMappedIo, MMIO, true},
      {0x100000000ull, 0x1FFFFFFFFull, EfiGcdMemoryTypeNonExistent, 0, false},
      {0x200000000ull, 0x20FFFFFFFull, EfiGcdMemoryTypePersistent, PM, false},
      {0x210000000ull, 0xFFFFFFFFFull, EfiGcdMemoryTypeNonExistent, 0, false},
  };
  const auto map = MemoryMap();
  // Must be fatal: the loop below indexes `expected` by the map's size and would run past the
  // array if the map had more entries.
  ASSERT_EQ(map.size(), std::size(expected)) << Describe(map);
  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(map[i].BaseAddress, expected[i].base);
    EXPECT_EQ(map[i].BaseAddress + map[i].Length - 1, expected[i].last);
    EXPECT_EQ(map[i].GcdMemoryType, expected[i].type);
    EXPECT_EQ(map[i].Capabilities, expected[i].caps);
    // Start-up records what a range can do but sets no attributes. This is why memory-mapped I/O
    // stays out of the memory map until a caller sets the runtime attribute.
    EXPECT_EQ(map[i].Attributes, 0u);
    EXPECT_EQ(map[i].ImageHandle, expected[i].core ? CoreOwnerHandle() : nullptr);
    EXPECT_EQ(map[i].DeviceHandle, nullptr);
  }
}

TEST_F(GcdStartUp, IoSpaceMapHoldsTheIoResources) {
  const auto io = IoMap();
  ASSERT_EQ(io.size(), 3u);
  EXPECT_EQ(io[0].BaseAddress, 0u);
  EXPECT_EQ(io[0].Length, 0x1000u);
  EXPECT_EQ(io[0].GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(io[1].BaseAddress, 0x1000u);
  EXPECT_EQ(io[1].Length, 0x100u);
  EXPECT_EQ(io[1].GcdIoType, EfiGcdIoTypeReserved);
  // The remainder after the two resources runs from 0x1100 to the end of the 16-bit space.
  EXPECT_EQ(io[2].BaseAddress + io[2].Length, 0x10000u);
  EXPECT_EQ(io[2].GcdIoType, EfiGcdIoTypeNonExistent);
}

TEST_F(GcdStartUp, HandOffListMovesToPoolAndItsOldRangeBecomesFree) {
  EXPECT_NE(list_, original_);
  EXPECT_EQ(HandOffList, list_);
  // Compares against the saved image, not the old location, which is free memory by now.
  EXPECT_EQ(std::memcmp(list_, image_.data(), size_), 0);
  const uint64_t copy = PointerToAddress(list_);
  // Two half-open ranges intersect when each starts before the other ends. With an old list at
  // [0x1000, 0x1800), a copy at 0x1400 would overlap, while one at 0x1800 would not.
  EXPECT_FALSE(copy < bottom_ && copy + size_ > PointerToAddress(original_)) << "copy overlaps the old list";
  MemoryRangeEntry* r = FindMapRecord(PointerToAddress(original_));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Type, EfiConventionalMemory);
}

TEST_F(GcdStartUp, MemoryMapReportsSystemMemoryAllocationsAndGcdRuns) {
  const auto map = ReadMemoryMap();
  // Memory the earlier phase allocated keeps its type.
  struct Alloc {
    uint64_t at, pages;
    uint32_t type;
  };
  for (const Alloc& a : {Alloc{kBase, 1, EfiBootServicesData}, Alloc{kBase + 8 * MB, 16, EfiRuntimeServicesData},
                         Alloc{kBase + 16 * MB, 2, EfiACPIMemoryNVS}}) {
    const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, a.at);
    ASSERT_NE(d, nullptr) << std::hex << a.at;
    EXPECT_EQ(d->Type, a.type);
    EXPECT_EQ(d->PhysicalStart, a.at);
    EXPECT_EQ(d->NumberOfPages, a.pages);
  }
  // The runtime bit follows from the allocation's type here; the GCD attributes of this range are
  // still 0. The loop above has already established that this descriptor exists.
  EXPECT_NE(DescriptorAt(map, kBase + 8 * MB)->Attribute & RT, 0u);
  // 17 MB lies past the two NVS pages at 16 MB, so this looks at the free part of the more
  // reliable range.
  EXPECT_NE(DescriptorAt(map, kBase + 17 * MB)->Attribute & EFI_MEMORY_MORE_RELIABLE, 0u);

  // Every page of tested memory is in the map, and nothing of the gap after it.
  uint64_t tested_pages = 0;
  for (const auto& d : map) {
    // Descriptors are selected by their start but counted in full, so one that ran on into the gap
    // would push the sum above 5120 pages.
    if (d.PhysicalStart >= kBase && d.PhysicalStart < kBase + 20 * MB) tested_pages += d.NumberOfPages;
  }
  EXPECT_EQ(tested_pages, 20 * MB / 4096);
  EXPECT_EQ(DescriptorAt(map, kBase + 24 * MB), nullptr);

  struct Run {
    uint64_t at, pages;
    uint32_t type;
    uint64_t attribute;
  };
  // The reserved range at 0xFED00000 is two GCD entries, one page owned by the core and the rest
  // unowned, yet it is reported as a single run of 0x100 pages. The attributes hold cache and
  // persistence bits, without the runtime capability or the state flags.
  for (const Run& r : {Run{kBase + 32 * MB, 32 * MB / 4096, EfiReservedMemoryType, EFI_MEMORY_WB},
                       Run{0xFED00000, 0x100, EfiReservedMemoryType, EFI_MEMORY_UC},
                       Run{0x200000000ull, 256 * MB / 4096, EfiPersistentMemory, EFI_MEMORY_WB | EFI_MEMORY_NV}}) {
    const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, r.at);
    ASSERT_NE(d, nullptr) << std::hex << r.at;
    EXPECT_EQ(d->PhysicalStart, r.at);
    EXPECT_EQ(d->NumberOfPages, r.pages);
    EXPECT_EQ(d->Type, r.type);
    EXPECT_EQ(d->Attribute, r.attribute);
  }
  // Memory-mapped I/O without the runtime attribute is not reported.
  EXPECT_EQ(DescriptorAt(map, 0xFEC00000), nullptr);
  EXPECT_EQ(DescriptorAt(map, 0xFFF00000), nullptr);
}

TEST_F(GcdStartUp, RuntimeMmioIsReportedOnceItsAttributesSaySo) {
  FakeCpu cpu;
  cpu.Install();
  ASSERT_EQ(SetMemorySpaceAttributes(0xFEC00000, 0x1000, EFI_MEMORY_UC | RT), EFI_SUCCESS);
  // Asks for RT alone because this range was described without any cache attribute, so UC is not
  // among its capabilities.
  ASSERT_EQ(SetMemorySpaceAttributes(0xFFF00000, 0x100000, RT), EFI_SUCCESS);
  const auto map = ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* apic = DescriptorAt(map, 0xFEC00000);
  ASSERT_NE(apic, nullptr);
  EXPECT_EQ(apic->Type, EfiMemoryMappedIO);
  EXPECT_EQ(apic->NumberOfPages, 1u);
  // The exact comparison also shows that the ISA_VALID capability does not leak into the reported
  // attributes.
  EXPECT_EQ(apic->Attribute, EFI_MEMORY_UC | RT);
  const EFI_MEMORY_DESCRIPTOR* flash = DescriptorAt(map, 0xFFF00000);
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->Type, EfiMemoryMappedIO);
  EXPECT_EQ(flash->NumberOfPages, 0x100u);
  EXPECT_EQ(flash->Attribute, RT);
  // CpuArch is global and outlives the local `cpu`, so it must not be left pointing at it for
  // later tests.
  CpuArch = nullptr;
}

TEST_F(GcdStartUp, UntestedMemoryIsAdmittedWhenAnAllocationNeedsIt) {
  // 24 MB fit nowhere in the 20 MB of tested memory.
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 24 * MB / 4096, &at), EFI_SUCCESS);
  // The 24 MB block must lie wholly inside the 32 MB untested range, so it can start anywhere from
  // 32 MB to 40 MB above kBase.
  EXPECT_GE(at, kBase + 32 * MB);
  EXPECT_LE(at + 24 * MB, kBase + 64 * MB);
  const auto d = MemoryAt(kBase + 32 * MB);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // The range began with the present and initialized flags; being admitted adds the tested one and
  // changes its type from Reserved to SystemMemory.
  EXPECT_EQ(d.Capabilities & (PresentFlag | InitializedFlag | TestedFlag), PresentFlag | InitializedFlag | TestedFlag);
  EXPECT_NE(d.ImageHandle, nullptr);
  EXPECT_GCD_SOUND();
  const auto map = ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* r = DescriptorAt(map, at);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Type, EfiBootServicesData);
  // The state flags and the runtime bit are GCD capabilities of this range, and the memory map
  // must not pass them on for boot services data.
  EXPECT_EQ(r->Attribute & (PresentFlag | InitializedFlag | TestedFlag | RT), 0u);
}

TEST_F(GcdStartUp, StartUpChecksInvariantsOfBothMapsAndTheRecordsTile) {
  const char* why = nullptr;
  ASSERT_TRUE(CheckGcdInvariants(&why)) << why;
  // A broken map is caught: an overlap between neighbours.
  SpaceMapEntry* first = SpaceEntryOf(MemorySpaceList.ForwardLink);
  // Edits the live map: the first entry now reaches one page into its neighbour at kBase. The
  // change is undone before the next case, so each check meets a single fault.
  first->EndAddress += 0x1000;
  EXPECT_FALSE(CheckGcdInvariants(&why));
  EXPECT_STREQ(why, "gap or overlap between neighbours");
  first->EndAddress -= 0x1000;
  // Equal neighbours that were not merged.
  SpaceMapEntry* second = SpaceEntryOf(first->Link.ForwardLink);
  // Saves the whole entry, links included. Restoring it is sound because the list itself is not
  // relinked in between.
  const SpaceMapEntry saved = *second;
  // Type, capabilities and owner are the fields in which the first two entries differ apart from
  // their ranges. Attributes and device handle are already equal after start-up, so these three
  // copies make the neighbours mergeable.
  second->GcdMemoryType = first->GcdMemoryType;
  second->Capabilities = first->Capabilities;
  second->ImageHandle = first->ImageHandle;
  EXPECT_FALSE(CheckGcdInvariants(&why));
  EXPECT_STREQ(why, "equal neighbours not merged");
  *second = saved;
  EXPECT_TRUE(CheckGcdInvariants(&why));
}

}  // namespace

namespace {

TEST_F(GcdStartUp, DumpPrintsBothMapsAndTheMemoryMap) {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  ASSERT_NE(out, nullptr);
  host::PrintSpaceMaps(out);
  // With open_memstream, `text` and `length` are only up to date after a flush or close, so the
  // stream is closed before they are read. The buffer then belongs to the caller and is freed once
  // copied.
  std::fclose(out);
  const std::string s(text, length);
  std::free(text);
  // The hexadecimal values are sums of attribute bits: c000000000000001 is runtime, ISA_VALID and
  // UC, and 8000000000000009 is runtime, WB and UC. The 65536 pages are 256 MB / 4096. "(nil)" is
  // how glibc prints a null pointer.
  for (const char* line :
       {"GCD memory space map:\n", "  00000000fec00000-00000000fec00fff MemoryMappedIo cap c000000000000001",
        "  0000000200000000-000000020fffffff Persistent     cap 8700000000008008", "GCD I/O space map:\n",
        "  0000000000001000-00000000000010ff Reserved       image (nil)",
        "  0000000200000000-000000020fffffff Persistent              pages      65536 attr 0000000000008008",
        "  0000000040800000-000000004080ffff RuntimeServicesData     pages         16 attr 8000000000000009"}) {
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  }
}

}  // namespace

namespace {

// Records that cannot be honoured are skipped: overlapping and wrapping
// resources, empty and sub-page allocations, allocations over nothing,
// volumes of length 0. The maps stay sound and the tested memory usable.
TEST(GcdStartUpBadInput, UnusableRecordsAreSkippedAndTheMapsStaySound) {
  ASSERT_TRUE(host::MapArena(64 * MB));
  host::HobBuilder b(reinterpret_cast<void*>(kBase + 0x1000), 0x10000);
  b.SetPhitMemory(kBase, kBase + 32 * MB, kBase + 16 * MB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | T, kBase, 32 * MB);
  b.AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0, kBase + 8 * MB, MB);          // overlaps: refused
  b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0, 0xFFFFFFFFFFFFF000ull, 0x2000);  // wraps: refused
  // The end would be 0x1100000000, beyond the 0x1000000000 that 36 address bits allow.
  b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0, 0xF00000000ull, 0x200000000ull);  // past 36 bits: refused
  b.AddResource(EFI_RESOURCE_IO, 0, 0xFFF0, 0x100);                              // past 16 bits: refused
  b.AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0, 0xE0000000, 0);                 // empty
  b.AddMemoryAllocation(kBase + 20 * MB, 0, EfiBootServicesData);
  b.AddMemoryAllocation(kBase + 21 * MB, 0x800, EfiBootServicesData);  // less than a page
  b.AddMemoryAllocation(0x800000000ull, 0x1000, EfiBootServicesData);  // over nothing
  // Starts inside the 32 MB but ends at 33 MB, so no single resource covers it.
  b.AddMemoryAllocation(kBase + 31 * MB, 2 * MB, EfiBootServicesData);  // runs past the memory
  b.AddFv(kBase + 22 * MB, 0);
  b.AddCpu(36, 16);
  VOID* list = b.End();
  BringUp(&list);
  EXPECT_GCD_SOUND();
  // Only the tested memory was added; the refused records left no trace.
  uint64_t system_bytes = 0;
  for (const auto& d : MemoryMap()) {
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory) << Describe(MemoryMap());
    EXPECT_GE(d.BaseAddress, kBase);
    EXPECT_LE(d.BaseAddress + d.Length, kBase + 32 * MB);
    // Sums lengths instead of counting entries, because the sub-page allocation splits the system
    // memory into several entries.
    system_bytes += d.Length;
  }
  EXPECT_EQ(system_bytes, 32 * MB);
  // One entry means the whole I/O space is still a single range: the refused resource did not
  // split it.
  EXPECT_EQ(IoMap().size(), 1u);
  // The sub-page allocation is the core's in the GCD map, the rest of its
  // page is free there, and the page stays out of the memory map (nothing
  // may hand it out); every other page is in.
  EXPECT_EQ(MemoryAt(kBase + 21 * MB).ImageHandle, CoreOwnerHandle());
  EXPECT_EQ(MemoryAt(kBase + 21 * MB + 0x800).ImageHandle, nullptr);
  // The allocation covers the first 0x800 bytes of the page, so the unowned rest is the other
  // 0x800 and ends at the page boundary, where core-owned memory resumes.
  EXPECT_EQ(MemoryAt(kBase + 21 * MB + 0x800).Length, 0x800u);
  uint64_t pages = 0;
  const auto memory_map = ReadMemoryMap();
  for (const auto& d : memory_map) pages += d.NumberOfPages;
  // 32 MB are 8192 pages; the one page that is partly allocated is missing, which leaves 8191.
  EXPECT_EQ(pages, 32 * MB / 4096 - 1);
  EXPECT_EQ(DescriptorAt(memory_map, kBase + 21 * MB), nullptr);
  EFI_PHYSICAL_ADDRESS at = 0;
  // Shows that the page allocator still works after all the refused records.
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 16, &at), EFI_SUCCESS);
}

}  // namespace
