// The debug image information table: published at start-up with the core's
// own entry, one slot per loaded image, free slots reused, growth by 512.
#include <algorithm>

#include "efi/event_groups.h"
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

using DebugTableTest = ImageServicesTest;

VOID* ConfigurationTable(const EFI_GUID& guid) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

EFI_DEBUG_IMAGE_INFO_NORMAL* Slot(UINT64 i) { return DebugImageInfoTableHeader.EfiDebugImageInfoTable[i].NormalImage; }

TEST_F(DebugTableTest, IsPublishedWithTheCoreAsItsFirstEntry) {
  EXPECT_EQ(ConfigurationTable(EFI_DEBUG_IMAGE_INFO_TABLE_GUID), &DebugImageInfoTableHeader);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 1u);
  EXPECT_EQ(DebugInfoSlots, 512u);
  ASSERT_NE(Slot(0), nullptr);
  EXPECT_EQ(Slot(0)->ImageInfoType, EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL);
  EXPECT_EQ(Slot(0)->LoadedImageProtocolInstance, &CoreImageRecord.Info);
  EXPECT_EQ(Slot(0)->ImageHandle, OwnImageHandle);
  EXPECT_EQ(DebugImageInfoTableHeader.UpdateStatus & EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS, 0u);
  EXPECT_NE(DebugImageInfoTableHeader.UpdateStatus & EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED, 0u);
  for (UINT64 i = 1; i < DebugInfoSlots; ++i) ASSERT_EQ(Slot(i), nullptr) << i;
}

TEST_F(DebugTableTest, SlotsFollowLoadsAndUnloadsAndFreeSlotsAreReused) {
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  EFI_HANDLE a = MustLoad(bytes);
  EFI_HANDLE b = MustLoad(bytes);
  EFI_HANDLE c = MustLoad(bytes);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 4u);
  EXPECT_EQ(Slot(1)->ImageHandle, a);
  EXPECT_EQ(Slot(2)->ImageHandle, b);
  EXPECT_EQ(Slot(3)->ImageHandle, c);
  EXPECT_EQ(Slot(2)->LoadedImageProtocolInstance, LoadedImageOf(b));

  DebugImageInfoTableHeader.UpdateStatus = 0;
  ASSERT_EQ(BootServices->UnloadImage(b), EFI_SUCCESS);
  EXPECT_EQ(Slot(2), nullptr);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 3u);
  EXPECT_EQ(DebugImageInfoTableHeader.UpdateStatus, EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);

  EFI_HANDLE d = MustLoad(bytes);
  EXPECT_EQ(Slot(2)->ImageHandle, d);
  EXPECT_EQ(Slot(4), nullptr);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 4u);
}

TEST_F(DebugTableTest, EntryBeyondTheLastSlotGrowsTheArrayAndKeepsTheEntries) {
  std::vector<UINT64> handles(600);
  for (UINT64 i = 1; i < 512; ++i) AddDebugImageInfo(1, nullptr, &handles[i]);
  ASSERT_EQ(DebugImageInfoTableHeader.TableSize, 512u);
  ASSERT_EQ(DebugInfoSlots, 512u);
  std::vector<EFI_DEBUG_IMAGE_INFO_NORMAL*> before;
  for (UINT64 i = 0; i < 512; ++i) before.push_back(Slot(i));
  const EFI_DEBUG_IMAGE_INFO* old_array = DebugImageInfoTableHeader.EfiDebugImageInfoTable;

  AddDebugImageInfo(1, nullptr, &handles[512]);
  EXPECT_EQ(DebugInfoSlots, 1024u);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 513u);
  EXPECT_NE(DebugImageInfoTableHeader.EfiDebugImageInfoTable, old_array);
  for (UINT64 i = 0; i < 512; ++i) ASSERT_EQ(Slot(i), before[i]) << i;
  ASSERT_NE(Slot(512), nullptr);
  EXPECT_EQ(Slot(512)->ImageHandle, &handles[512]);
  for (UINT64 i = 513; i < 1024; ++i) ASSERT_EQ(Slot(i), nullptr) << i;

  // Removing an entry leaves a hole that the next entry takes.
  RemoveDebugImageInfo(&handles[100]);
  EXPECT_EQ(Slot(100), nullptr);
  AddDebugImageInfo(1, nullptr, &handles[599]);
  EXPECT_EQ(Slot(100)->ImageHandle, &handles[599]);
  EXPECT_EQ(DebugInfoSlots, 1024u);
  const char* why = "";
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
}

std::vector<uint8_t> bytes;
EFI_HANDLE nested;
int runs;

// An image loaded by a notification that runs while the table grows: the
// allocation of the larger array changes the memory map, and the
// notification of that group runs when the allocation lowers the level
// again, before the entry that asked for the growth is stored. Both
// entries must land in the table, each in a slot of its own, with the
// array grown once and the old array freed once.
TEST_F(DebugTableTest, ImageLoadedByANotificationDuringGrowthKeepsBothEntries) {
  bytes = ReadFileBytes(PROBE_DRIVER);
  nested = nullptr;
  runs = 0;
  std::vector<UINT64> handles(512);
  for (UINT64 i = 1; i < 512; ++i) AddDebugImageInfo(1, nullptr, &handles[i]);
  ASSERT_EQ(DebugImageInfoTableHeader.TableSize, DebugInfoSlots);

  struct Watch {
    static VOID EFIAPI LoadOnce(EFI_EVENT, VOID*) {
      if (runs++ != 0) return;
      EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, bytes.data(), bytes.size(), &nested),
                EFI_SUCCESS);
    }
  };
  EFI_EVENT watch = nullptr;
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Watch::LoadOnce, nullptr,
                                        &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &watch),
            EFI_SUCCESS);
  UINT64 outer = 0;
  AddDebugImageInfo(1, nullptr, &outer);
  ASSERT_EQ(BootServices->CloseEvent(watch), EFI_SUCCESS);
  ASSERT_NE(nested, nullptr);

  EXPECT_EQ(DebugInfoSlots, 1024u);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 514u);
  std::vector<EFI_HANDLE> seen;
  for (UINT64 i = 0; i < DebugInfoSlots; ++i) {
    if (Slot(i) != nullptr) seen.push_back(Slot(i)->ImageHandle);
  }
  EXPECT_EQ(seen.size(), 514u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), EFI_HANDLE(&outer)), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), nested), 1);
  EXPECT_EQ(DebugImageInfoTableHeader.UpdateStatus & EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS, 0u);
  const char* why = "";
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
}

TEST_F(DebugTableTest, RemovingAnImageWithoutEntryChangesNothingButTheBracket) {
  UINT64 stranger = 0;
  DebugImageInfoTableHeader.UpdateStatus = 0;
  RemoveDebugImageInfo(&stranger);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 1u);
  EXPECT_EQ(DebugImageInfoTableHeader.UpdateStatus, 0u);
}

}  // namespace
}  // namespace image_services_test
