/*
 * Takes the core from the raw hand-off list to boot-device selection in three stages: bring-up,
 * Dispatch, hand-off. The order of bring-up matters: the checked list feeds memory set-up, memory
 * gives the pool for the system table, and only then can tables be published. HandOffList is
 * shared by these steps and can move, so late code must read the global. Failures of essential
 * steps go to StopStartup; many other results are dropped and start-up goes on.
 */
#include "core/start.h"

#include "arch/arch.h"
#include "base/memory_routines.h"
#include "base/util.h"
#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "core/hand_off_refresh.h"
#include "core/service_tables.h"
#include "diag/exception.h"
#include "dispatcher/dispatcher.h"
#include "diag/status_code.h"
#include "diag/stop.h"
#include "efi/pi_fv.h"
#include "event/event.h"
#include "fv/decompress.h"
#include "fv/guided.h"
#include "fv/lzma.h"
#include "fv/volume.h"
#include "handle/handle.h"
#include "image/debug_image_info.h"
#include "image/image.h"
#include "memory/attributes_table.h"
#include "memory/gcd.h"
#include "memory/memory.h"
#include "memory/memory_init.h"
#include "memory/memory_internal.h"

namespace {

// The list is the only input; nothing may read it before it is proven sound.
void CheckInput(VOID* list) {
  HobListFault fault;
  // Comes first because the two searches below walk the list and rely on well-formed records.
  if (CheckHandOffList(list, &fault) != EFI_SUCCESS) StopStartup(EFI_VOLUME_CORRUPTED, fault.Reason);
  // CoreStartBringUp later passes this record to InstallCoreImageRecord without a null test of its
  // own.
  if (FindModuleAllocationHob(list) == nullptr) {
    StopStartup(EFI_NOT_FOUND, "hand-off list has no module allocation record for the core");
  }
  if (FindHobOfType(EFI_HOB_TYPE_CPU, list) == nullptr) {
    StopStartup(EFI_NOT_FOUND, "hand-off list has no CPU record");
  }
}

// The cast is possible because InstallConfigurationTable only reads the GUID, working from its own
// copy. Its result is dropped, so a table whose entry finds no pool is simply absent.
void Publish(const EFI_GUID& guid, VOID* table) {
  (void)InstallConfigurationTable(const_cast<EFI_GUID*>(&guid), table);
}

// The debuggers' pointer page: one page on a 4 MiB boundary holding the
// system table's address, and with it the debug image information table
// they read. The search is made twice before giving up.
void PlaceSystemTablePointer() {
  UINT64 start = 0;
  for (int attempt = 0; attempt < 2 && start == 0; ++attempt) {
    // One hold of the lock spans both search and claim, so no other holder can take the found
    // range in between.
    AcquirePriorityLock(&MapLock);
    const UINT64 found = FindPagesForType(~UINT64{0}, kPointerPageRequest, EfiBootServicesData, kPageSize);
    const EFI_STATUS status =
        found == 0 ? EFI_OUT_OF_RESOURCES : ConvertRange(found, kPointerPageRequest, true, EfiBootServicesData);
    ReleasePriorityLock(&MapLock);
    if (!EFI_ERROR(status)) start = found;
  }
  if (start == 0) return;

  // The request splits into pages below the boundary, the pointer page and pages above it. With 4
  // KiB pages and start at 0x7FF000, page is 0x800000, below is 1 and above is kPointerPageRequest
  // - 2; both remainders are given back.
  const UINT64 page = AlignUp(start, kPointerPageAlignment);
  const UINT64 below = (page - start) / kPageSize;
  const UINT64 above = (kPointerPageRequest - 1) - below;
  if (below != 0) (void)FreePages(start, below);
  if (above != 0) (void)FreePages(page + kPageSize, above);

  auto* pointer = AddressToPointer<EFI_SYSTEM_TABLE_POINTER>(page);
  pointer->Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  pointer->EfiSystemTableBase = PointerToAddress(SystemTable);
  pointer->Crc32 = 0;
  SystemTablePointer = pointer;
  Publish(EFI_DEBUG_IMAGE_INFO_TABLE_GUID, &DebugImageInfoTableHeader);
}

// The vector hand-off table: the rows of the earlier phase's record, as far
// as the end row, copied into pool and published. A record without an end row inside it is not published.
void PublishVectorHandOffTable() {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, HandOffList);
  if (hob == nullptr) return;
  const auto* rows = static_cast<const EFI_VECTOR_HANDOFF_INFO*>(GuidHobData(hob));
  const UINTN capacity = GuidHobDataSize(hob) / sizeof(EFI_VECTOR_HANDOFF_INFO);
  UINTN count = 0;
  while (count < capacity && rows[count].Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY) ++count;
  if (count == capacity) return;
  // Counts the end row too: with two ordinary rows ahead of it the scan stops at 2, and three rows
  // are copied.
  ++count;
  VOID* copy = DuplicatePool(EfiBootServicesData, count * sizeof(EFI_VECTOR_HANDOFF_INFO), rows);
  // A null copy must not reach Publish, since a null table asks InstallConfigurationTable to
  // remove the entry.
  if (copy != nullptr) Publish(EFI_VECTOR_HANDOFF_TABLE_GUID, copy);
}

}  // namespace

// The null entry ends the walk in CoreStartBringUp, so further initialisers go before it.
constinit EFI_IMAGE_ENTRY_POINT BuiltInInitialisers[] = {RefreshHandOffData, nullptr};

void CoreStartBringUp(VOID* hand_off_list) {
  HandOffList = hand_off_list;
  CheckInput(hand_off_list);

  SetUpExceptionHandlers(HandOffList);

  EFI_PHYSICAL_ADDRESS first_base = 0;
  UINT64 first_length = 0;
  EFI_STATUS status = BringUpMemory(HandOffList, &first_base, &first_length);
  if (EFI_ERROR(status)) StopStartup(status, "no first memory range");

  // Needs the pool from BringUpMemory and must precede the Publish calls:
  // InstallConfigurationTable answers EFI_NOT_READY while SystemTable is null.
  if (EFI_ERROR(CreateServiceTables())) StopStartup(EFI_OUT_OF_RESOURCES, "no pool for the service tables");

  status = InstallCoreImageRecord(FindModuleAllocationHob(HandOffList));
  if (EFI_ERROR(status)) StopStartup(status, "the core's loaded-image protocol could not be installed");
  (void)InstallProtocolInterface(&PeLoaderInstance.Handle, const_cast<EFI_GUID*>(&EFI_LOAD_PE_IMAGE_PROTOCOL_GUID),
                                 EFI_NATIVE_INTERFACE, &PeLoaderInstance.Pe);

  VOID* list = HandOffList;
  status = BuildSpaceMaps(&list, first_base, first_length);
  if (EFI_ERROR(status)) StopStartup(status, "the GCD maps could not be built");
  // The table addresses need no refresh after the list moved: the core reads
  // them from its globals, which already hold the final values.

  (void)GrowGuidedDecoderTable();

  RuntimeServices->ResetSystem = ResetSystemPlaceholder;

  (void)RegisterGuidedDecoder(&kLzmaCustomDecompressGuid, LzmaGetInfo, LzmaDecode);

  Publish(DXE_SERVICES_TABLE_GUID, &DxeServicesTable);
  // RefreshHandOffData rewrites this entry in place if it moves the list.
  Publish(HOB_LIST_GUID, HandOffList);
  Publish(EFI_MEMORY_TYPE_INFORMATION_GUID, TypeReserveList);

  (void)ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_ENTRY_POINT, 0, &CoreFileGuid, nullptr);

  PlaceSystemTablePointer();

  AddDebugImageInfo(EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL, &CoreImageRecord.Info, OwnImageHandle);

  InitializeEventServices();

  EFI_EVENT ready_to_boot = nullptr;
  (void)CreateEventRecord(EVT_NOTIFY_SIGNAL, kReadyToBootPublishTpl, OnReadyToBoot, nullptr,
                          &EFI_EVENT_GROUP_READY_TO_BOOT, &ready_to_boot);

  PublishVectorHandOffTable();

  EFI_HANDLE decompress_handle = nullptr;
  (void)InstallMultipleProtocolInterfaces(&decompress_handle, const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID),
                                          &DecompressInstance, nullptr);

  // Registered before Dispatch, so that protocols installed by dispatched drivers are noticed on
  // arrival.
  RegisterArchNotifications(RequiredArchProtocols);
  RegisterArchNotifications(OptionalArchProtocols);

  for (EFI_HOB_GENERIC_HEADER* hob : HobRange(HandOffList)) {
    const auto* fv = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(hob);
    if (hob->HobType == EFI_HOB_TYPE_FV) (void)ProduceVolumeBlockDevice(fv->BaseAddress, fv->Length, nullptr, 0, nullptr);
  }
  (void)WatchProtocol(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, TPL_CALLBACK, OnVolumeBlockArrival, nullptr,
                      &VolumeBlockRegistration);

  PublishGuidedDecoders();

  (void)WatchProtocol(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, TPL_CALLBACK, OnVolumeFileArrival, nullptr,
                      &VolumeFileRegistration);

  // Runs after the volume set-up because RefreshHandOffData reads firmware files through the
  // volume file protocol. It may replace HandOffList and zero the old list, so the parameter
  // hand_off_list must not be read from here on.
  for (EFI_IMAGE_ENTRY_POINT* initialiser = BuiltInInitialisers; *initialiser != nullptr; ++initialiser) {
    (void)(*initialiser)(OwnImageHandle, SystemTable);
  }
}

// A missing architectural protocol is only reported here; of the slots, a null BdsArch alone stops
// the hand-off.
void CoreStartHandOff() {
  if (FirstMissingArchProtocol() != nullptr) {
    (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE_DXE_CORE_EC_NO_ARCH, 0, &CoreFileGuid,
                       nullptr);
  }
  (void)ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_HANDOFF_TO_NEXT, 0, &CoreFileGuid, nullptr);
  // There is nothing to call without the protocol: stop rather than jump
  // through a null interface.
  if (BdsArch == nullptr) StopStartup(EFI_NOT_FOUND, "no boot-device selection protocol arrived");
  BdsArch->Entry(BdsArch);
  // Reached only if Entry returns; start-up has no further step to run.
  ArchHalt("boot-device selection returned");
}

void CoreStart(VOID* hand_off_list) {
  CoreStartBringUp(hand_off_list);
  (void)Dispatch();
  CoreStartHandOff();
}
