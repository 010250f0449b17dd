// Admission of untested memory when an allocation needs it: what may be
// promoted, and the map left behind.
#include <gtest/gtest.h>

#include <cstring>

#include "host/arena.h"
#include "host/hob_builder.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "tests/memory_gcd/gcd_fixture.h"

using namespace gcdtest;

namespace {

constexpr uint64_t MB = 1ull << 20;
constexpr uint64_t kBase = host::kArenaBase;
constexpr uint32_t P = EFI_RESOURCE_ATTRIBUTE_PRESENT, I = EFI_RESOURCE_ATTRIBUTE_INITIALIZED,
                   T = EFI_RESOURCE_ATTRIBUTE_TESTED, WB = EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

// 16 MB of tested memory directly followed by 16 MB of untested memory with
// the same attributes.
VOID* BuildList() {
  EXPECT_TRUE(host::MapArena(64 * MB));
  std::memset(reinterpret_cast<void*>(kBase), 0, 0x1000);
  host::HobBuilder b(reinterpret_cast<void*>(kBase + 0x1000), 0x10000);
  b.SetPhitMemory(kBase, kBase + 16 * MB, kBase + 16 * MB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | T | WB, kBase, 16 * MB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | WB, kBase + 16 * MB, 16 * MB);
  b.AddCpu(36, 16);
  return b.End();
}

int g_driver_image;  // stands for a driver's image handle

TEST(GcdAdmission, UntestedSpaceThatADriverOwnsIsNotHandedOut) {
  VOID* list = BuildList();
  BringUp(&list);
  EFI_PHYSICAL_ADDRESS owned = kBase + 20 * MB;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 12, 1 * MB, &owned,
                                &g_driver_image, nullptr),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS filler = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 15 * MB / 4096, &filler), EFI_SUCCESS);
  ASSERT_LT(filler, kBase + 16 * MB);  // still tested memory
  // What is left of the tested memory is too small: the untested range must be admitted.
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 8 * MB / 4096, &at), EFI_SUCCESS);
  EXPECT_FALSE(at < owned + 1 * MB && owned < at + 8 * MB) << "allocation overlaps the driver's space";
  const auto d = MemoryAt(owned);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(d.ImageHandle, &g_driver_image);
  EXPECT_EQ(d.Capabilities & TestedFlag, 0u);
  EXPECT_EQ(DescriptorAt(ReadMemoryMap(), owned)->Type, EfiReservedMemoryType);
  // The untested rest on both sides was admitted.
  EXPECT_EQ(MemoryAt(kBase + 17 * MB).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(MemoryAt(kBase + 30 * MB).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_GCD_SOUND();
}

// Reserved memory that the list says is present and initialised (but not
// tested) is no untested memory: running out of pages never hands it out.
TEST(GcdAdmission, ReservedResourcesAreNeverAdmitted) {
  EXPECT_TRUE(host::MapArena(64 * MB));
  std::memset(reinterpret_cast<void*>(kBase), 0, 0x1000);
  host::HobBuilder b(reinterpret_cast<void*>(kBase + 0x1000), 0x10000);
  b.SetPhitMemory(kBase, kBase + 16 * MB, kBase + 16 * MB);
  b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, P | I | T | WB, kBase, 16 * MB);
  b.AddResource(EFI_RESOURCE_MEMORY_RESERVED, P | I | WB, kBase + 16 * MB, 16 * MB);
  b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO_PORT, P | I, kBase + 32 * MB, 16 * MB);
  b.AddCpu(36, 16);
  VOID* list = b.End();
  BringUp(&list);
  EFI_PHYSICAL_ADDRESS at = 0;
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 20 * MB / 4096, &at), EFI_OUT_OF_RESOURCES);
  for (uint64_t where : {kBase + 17 * MB, kBase + 40 * MB}) {
    const auto d = MemoryAt(where);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
    EXPECT_EQ(d.Capabilities & (PresentFlag | InitializedFlag | TestedFlag), 0u);
    EXPECT_EQ(DescriptorAt(ReadMemoryMap(), where)->Type, EfiReservedMemoryType);
  }
  EXPECT_GCD_SOUND();
}

}  // namespace
