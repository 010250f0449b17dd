// InstallConfigurationTable: add, replace, remove, growth and the group of
// the table's GUID.
#include <cstring>

#include "common/hand_off_list.h"
#include "core_env.h"
#include "efi/pi_fv.h"

namespace {

using core_test::BootedCore;
using core_test::GroupCounter;

EFI_GUID NumberedGuid(UINT32 n) {
  EFI_GUID g = MakeGuid("6E1A0000-0000-4000-8000-00000000C0DE");
  g.Data1 |= n;
  return g;
}

std::vector<EFI_GUID> Guids() {
  std::vector<EFI_GUID> out;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) out.push_back(SystemTable->ConfigurationTable[i].VendorGuid);
  return out;
}

bool SameGuids(const std::vector<EFI_GUID>& a, const std::vector<EFI_GUID>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!CompareGuid(&a[i], &b[i])) return false;
  return true;
}

class ConfigTable : public BootedCore {
 protected:
  void Install(const EFI_GUID& g, VOID* t, EFI_STATUS expect = EFI_SUCCESS) {
    EXPECT_EQ(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&g), t), expect);
  }
  // Empties the table that start-up filled; the array keeps its capacity.
  void RemoveAll() {
    while (SystemTable->NumberOfTableEntries != 0) {
      EFI_GUID g = SystemTable->ConfigurationTable[0].VendorGuid;
      Install(g, nullptr);
    }
  }
};

TEST_F(ConfigTable, StartUpPublishesLzmaDecoderDxeServicesHandOffListAndMemoryTypes) {
  // The LZMA decoder announces itself when it is registered, before the
  // three tables of the start-up sequence; its table holds its own GUID.
  const std::vector<EFI_GUID> expected = {kLzmaCustomDecompressGuid, DXE_SERVICES_TABLE_GUID, HOB_LIST_GUID,
                                          EFI_MEMORY_TYPE_INFORMATION_GUID};
  ASSERT_GE(SystemTable->NumberOfTableEntries, 4u);
  const std::vector<EFI_GUID> all = Guids();
  const std::vector<EFI_GUID> first4(all.begin(), all.begin() + 4);
  EXPECT_TRUE(SameGuids(first4, expected));
  EXPECT_EQ(std::memcmp(SystemTable->ConfigurationTable[0].VendorTable, &kLzmaCustomDecompressGuid, 16), 0);
  EXPECT_EQ(SystemTable->ConfigurationTable[1].VendorTable, &DxeServicesTable);
  EXPECT_EQ(SystemTable->ConfigurationTable[2].VendorTable, HandOffList);
  // The published list is the pool copy, not the earlier phase's list.
  EXPECT_NE(HandOffList, list_);
  EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(HandOffList)->HobType, EFI_HOB_TYPE_HANDOFF);
}

TEST_F(ConfigTable, SameGuidTwiceKeepsOneEntryWithTheSecondPointerAndSignalsBoth) {
  const EFI_GUID g = NumberedGuid(1);
  GroupCounter group(g);
  const UINTN before = SystemTable->NumberOfTableEntries;
  int first = 0, second = 0;
  Install(g, &first);
  Install(g, &second);
  EXPECT_EQ(SystemTable->NumberOfTableEntries, before + 1);
  EXPECT_EQ(SystemTable->ConfigurationTable[before].VendorTable, &second);
  EXPECT_EQ(group.Count, 2u);
}

TEST_F(ConfigTable, SeventeenGuidsGrowTheArrayOnceMoreAndKeepTheirOrder) {
  // The first addition at start-up allocated the first 384 bytes.
  EXPECT_EQ(ConfigTableCapacity, 0x180u);
  RemoveAll();
  const EFI_CONFIGURATION_TABLE* array = SystemTable->ConfigurationTable;
  std::vector<EFI_GUID> installed;
  int tables[17];
  for (UINT32 i = 0; i < 17; ++i) {
    installed.push_back(NumberedGuid(i + 1));
    Install(installed.back(), &tables[i]);
    if (i < 16) {
      EXPECT_EQ(ConfigTableCapacity, 384u) << i;
      EXPECT_EQ(SystemTable->ConfigurationTable, array) << i;
    }
  }
  EXPECT_EQ(ConfigTableCapacity, 768u);
  EXPECT_NE(SystemTable->ConfigurationTable, array);
  EXPECT_TRUE(SameGuids(Guids(), installed));
  for (UINT32 i = 0; i < 17; ++i) EXPECT_EQ(SystemTable->ConfigurationTable[i].VendorTable, &tables[i]);
}

TEST_F(ConfigTable, RemovingTheMiddleOfThreeKeepsTheOthersInOrder) {
  RemoveAll();
  int t[3];
  for (UINT32 i = 0; i < 3; ++i) Install(NumberedGuid(i + 1), &t[i]);
  GroupCounter group(NumberedGuid(2));
  Install(NumberedGuid(2), nullptr);
  EXPECT_EQ(SystemTable->NumberOfTableEntries, 2u);
  EXPECT_TRUE(SameGuids(Guids(), {NumberedGuid(1), NumberedGuid(3)}));
  EXPECT_EQ(SystemTable->ConfigurationTable[1].VendorTable, &t[2]);
  EXPECT_EQ(group.Count, 1u);
}

TEST_F(ConfigTable, RemovingTheSecondOfFourShiftsTheRestDownInOrder) {
  // With three entries, moving the last one into the hole would look the
  // same as shifting; with four it leaves 1, 4, 3.
  RemoveAll();
  int t[4];
  for (UINT32 i = 0; i < 4; ++i) Install(NumberedGuid(i + 1), &t[i]);
  Install(NumberedGuid(2), nullptr);
  EXPECT_TRUE(SameGuids(Guids(), {NumberedGuid(1), NumberedGuid(3), NumberedGuid(4)}));
  EXPECT_EQ(SystemTable->ConfigurationTable[1].VendorTable, &t[2]);
  EXPECT_EQ(SystemTable->ConfigurationTable[2].VendorTable, &t[3]);
}

TEST_F(ConfigTable, RemovalNamedByTheEntrysOwnGuidSignalsThatGuidsGroup) {
  // A caller may name the entry to remove by the GUID stored in the table
  // itself; the removal moves the next entry into that place.
  RemoveAll();
  int t[3];
  for (UINT32 i = 0; i < 3; ++i) Install(NumberedGuid(i + 1), &t[i]);
  GroupCounter removed(NumberedGuid(2));
  GroupCounter next(NumberedGuid(3));
  EXPECT_EQ(BootServices->InstallConfigurationTable(&SystemTable->ConfigurationTable[1].VendorGuid, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(SameGuids(Guids(), {NumberedGuid(1), NumberedGuid(3)}));
  EXPECT_EQ(removed.Count, 1u);
  EXPECT_EQ(next.Count, 0u);
}

TEST_F(ConfigTable, GrowthWithoutMemoryFailsAndKeepsTheTable) {
  RemoveAll();
  int tables[17];
  for (UINT32 i = 0; i < 16; ++i) Install(NumberedGuid(i + 1), &tables[i]);
  const EFI_CONFIGURATION_TABLE* array = SystemTable->ConfigurationTable;
  const std::vector<EFI_GUID> before = Guids();
  // The watch comes first: exhausted memory would leave no pool for its event.
  GroupCounter group(NumberedGuid(17));
  // Take every free page, then every runtime pool block the new array could
  // use, so that its allocation must fail.
  for (UINT64 pages = 1ull << 20; pages != 0; pages /= 2) {
    EFI_PHYSICAL_ADDRESS base = 0;
    while (BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base) == EFI_SUCCESS) {
    }
  }
  VOID* block = nullptr;
  while (BootServices->AllocatePool(EfiRuntimeServicesData, 2 * kConfigTableGrowth, &block) == EFI_SUCCESS) {
  }
  Install(NumberedGuid(17), &tables[16], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ConfigTableCapacity, 384u);
  EXPECT_EQ(SystemTable->ConfigurationTable, array);
  EXPECT_TRUE(SameGuids(Guids(), before));
  EXPECT_EQ(group.Count, 0u);
}

TEST_F(ConfigTable, RefusalsChangeNothingAndSignalNothing) {
  const EFI_GUID absent = NumberedGuid(99);
  GroupCounter group(absent);
  const std::vector<EFI_GUID> before = Guids();
  Install(absent, nullptr, EFI_NOT_FOUND);
  EXPECT_EQ(BootServices->InstallConfigurationTable(nullptr, &group), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(SameGuids(Guids(), before));
  EXPECT_EQ(group.Count, 0u);
}

TEST_F(ConfigTable, AdditionAndRemovalKeepTheSystemTableChecksumCurrent) {
  BootServices->CalculateCrc32 = core_test::ZlibCrc32;
  int t = 0;
  Install(NumberedGuid(5), &t);
  EXPECT_EQ(SystemTable->Hdr.CRC32, core_test::ExpectedCrc(&SystemTable->Hdr));
  const UINT32 after_add = SystemTable->Hdr.CRC32;
  Install(NumberedGuid(5), nullptr);
  EXPECT_EQ(SystemTable->Hdr.CRC32, core_test::ExpectedCrc(&SystemTable->Hdr));
  EXPECT_NE(SystemTable->Hdr.CRC32, after_add);
}

}  // namespace
