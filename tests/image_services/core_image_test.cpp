// The core's own image: its record, its handle as the agent of the core's
// opens, and the load-PE-image protocol installed at start-up.
#include "common/hand_off_list.h"
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

using CoreImageTest = ImageServicesTest;

// Compares the core's image record with two independent sources, the module allocation in the
// hand-off list and the base address the host machine chose. The handle, the record and the loaded
// image protocol must also lead to one another.
TEST_F(CoreImageTest, RecordDescribesTheCoreFromItsModuleAllocation) {
  const EFI_HOB_MEMORY_ALLOCATION_MODULE* module = FindModuleAllocationHob(HandOffList);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(OwnImageHandle, nullptr);
  EXPECT_EQ(CoreImageRecord.Handle, OwnImageHandle);
  // The protocol on the handle is the Info member inside the record itself, not a copy, so a
  // change to either is seen through both.
  EXPECT_EQ(LoadedImageOf(OwnImageHandle), &CoreImageRecord.Info);
  EXPECT_EQ(RecordFromHandle(OwnImageHandle), &CoreImageRecord);
  // No other image has been started in this test, so the core is the one running.
  EXPECT_EQ(RunningImage, &CoreImageRecord);

  const EFI_LOADED_IMAGE_PROTOCOL& info = CoreImageRecord.Info;
  EXPECT_EQ(info.Revision, 0x1000u);
  EXPECT_EQ(info.ParentHandle, nullptr);
  EXPECT_EQ(info.DeviceHandle, nullptr);
  EXPECT_EQ(info.FilePath, nullptr);
  EXPECT_EQ(info.SystemTable, SystemTable);
  EXPECT_EQ(reinterpret_cast<uint64_t>(info.ImageBase), machine_->CoreImageBase());
  EXPECT_EQ(reinterpret_cast<uint64_t>(info.ImageBase), module->MemoryAllocationHeader.MemoryBaseAddress);
  EXPECT_EQ(info.ImageSize, module->MemoryAllocationHeader.MemoryLength);
  EXPECT_EQ(info.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(info.ImageDataType, EfiBootServicesData);
  EXPECT_EQ(CoreImageRecord.PagesBase, module->MemoryAllocationHeader.MemoryBaseAddress);
  // Pages are rounded up: a length of 0x1001 bytes takes 2 pages, while 0x1000 takes 1.
  EXPECT_EQ(CoreImageRecord.PageCount, (module->MemoryAllocationHeader.MemoryLength + 4095) / 4096);
  EXPECT_EQ(reinterpret_cast<uint64_t>(CoreImageRecord.Entry), module->EntryPoint);
  EXPECT_EQ(CoreImageRecord.ImageKind, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(CoreImageRecord.Started, 1);

  EXPECT_EQ(CoreFileRecord.LoadedImage, &CoreImageRecord.Info);
  EXPECT_TRUE(CompareGuid(CoreFileRecord.FileName, &module->ModuleName));
}

// A GUID of the test's own, so that the opens counted below come only from this test.
constexpr EFI_GUID kThingGuid = MakeGuid("2A3B4C5D-6E7F-4801-9A2B-3C4D5E6F7081");

// Copies the open records into a vector and frees the pool buffer that the service allocated for
// the caller. The check is a non-fatal one because googletest's fatal assertions cannot be used in
// a function that returns a value.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE handle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  EXPECT_EQ(BootServices->OpenProtocolInformation(handle, const_cast<EFI_GUID*>(&kThingGuid), &entries, &count),
            EFI_SUCCESS);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> list(entries, entries + count);
  BootServices->FreePool(entries);
  return list;
}

// HandleProtocol names no agent, so its opens are booked on the core's own image handle. Two calls
// leave one record with a count of 2, not two records.
TEST_F(CoreImageTest, HandleProtocolIsACountedOpenByTheCoreImage) {
  UINT64 thing = 0;
  EFI_HANDLE handle = core_test::InstallThroughTable(kThingGuid, &thing);
  VOID* interface = nullptr;
  ASSERT_EQ(BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&kThingGuid), &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &thing);
  ASSERT_EQ(BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&kThingGuid), &interface), EFI_SUCCESS);
  auto opens = Opens(handle);
  // Fatal, because the checks below index the first element.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].AgentHandle, OwnImageHandle);
  EXPECT_EQ(opens[0].ControllerHandle, nullptr);
  EXPECT_EQ(opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  EXPECT_EQ(opens[0].OpenCount, 2u);

  // An identical open by the same agent counts on the same record; another
  // kind of open gets a record of its own.
  ASSERT_EQ(BootServices->OpenProtocol(handle, const_cast<EFI_GUID*>(&kThingGuid), &interface, OwnImageHandle,
                                       nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices->OpenProtocol(handle, const_cast<EFI_GUID*>(&kThingGuid), &interface, OwnImageHandle,
                                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  opens = Opens(handle);
  ASSERT_EQ(opens.size(), 2u);
  // Two HandleProtocol calls and one OpenProtocol call with the same agent, controller and
  // attributes add up to 3. The open with other attributes starts its own count at 1.
  EXPECT_EQ(opens[0].OpenCount, 3u);
  EXPECT_EQ(opens[1].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(opens[1].OpenCount, 1u);

  // One close by the agent removes both.
  ASSERT_EQ(BootServices->CloseProtocol(handle, const_cast<EFI_GUID*>(&kThingGuid), OwnImageHandle, nullptr),
            EFI_SUCCESS);
  // Closing matches on agent and controller, not on attributes, and does not count down: the
  // record with three opens is gone after a single call.
  EXPECT_TRUE(Opens(handle).empty());
}

// The protocol is found both by a global search and on its own handle, and both ways must give the
// interface embedded in PeLoaderInstance. That handle must differ from the core's image handle.
TEST_F(CoreImageTest, LoadPeImageProtocolHasAHandleOfItsOwn) {
  VOID* interface = nullptr;
  ASSERT_EQ(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_LOAD_PE_IMAGE_PROTOCOL_GUID), nullptr, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &PeLoaderInstance.Pe);
  EXPECT_EQ(PeLoaderInstance.Tag, kPeLoaderTag);
  ASSERT_NE(PeLoaderInstance.Handle, nullptr);
  EXPECT_NE(PeLoaderInstance.Handle, OwnImageHandle);
  VOID* on_handle = nullptr;
  EXPECT_EQ(BootServices->HandleProtocol(PeLoaderInstance.Handle, const_cast<EFI_GUID*>(&EFI_LOAD_PE_IMAGE_PROTOCOL_GUID),
                                         &on_handle),
            EFI_SUCCESS);
  EXPECT_EQ(on_handle, &PeLoaderInstance.Pe);
}

// Compares the addresses only: a call through the table must reach these very functions, with none
// in between.
TEST_F(CoreImageTest, ImageServicesAreInTheBootServicesTable) {
  EXPECT_EQ(BootServices->LoadImage, &LoadImage);
  EXPECT_EQ(BootServices->StartImage, &StartImage);
  EXPECT_EQ(BootServices->Exit, &Exit);
  EXPECT_EQ(BootServices->UnloadImage, &UnloadImage);
}

}  // namespace
}  // namespace image_services_test

namespace image_services_test {
namespace {

// A machine too small for the debuggers' pointer page: without it the debug
// image information table is not published, but images still get entries.
TEST(SmallMachineTest, WithoutPointerPageTheDebugTableIsNotPublished) {
  // The arena is cut to 4 MiB, and the size must be set before the machine is built from the
  // options. The test starts the core on this machine itself instead of using the fixture.
  host::MachineOptions options;
  options.arena_size = 4u << 20;
  host::Machine machine(options);
  void* list = machine.Finish();
  ASSERT_EQ(core_test::RunUntilHalt([&] { CoreStartBringUp(list); }), "");
  // Establishes the case under test. If the pointer page had been allocated after all, the search
  // below would say nothing about its absence.
  ASSERT_EQ(SystemTablePointer, nullptr);
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    EXPECT_FALSE(CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &EFI_DEBUG_IMAGE_INFO_TABLE_GUID));
  }
  // The header is still kept up to date although no configuration table entry leads to it: it
  // holds one entry, the core's own image.
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, 1u);
  EXPECT_EQ(DebugImageInfoTableHeader.EfiDebugImageInfoTable[0].NormalImage->ImageHandle, OwnImageHandle);
}

}  // namespace
}  // namespace image_services_test
