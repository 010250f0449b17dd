// The four service tables: the boot services and DXE services tables in
// static data, the templates of the system and runtime services tables that
// start-up copies into runtime-services-data pool.
#include "base/memory_routines.h"
#include "core/service_tables.h"
#include "dispatcher/dispatcher.h"
#include "event/event.h"
#include "fv/volume.h"
#include "event/timer.h"
#include "event/tpl.h"
#include "handle/handle.h"
#include "image/image.h"
#include "memory/attributes_table.h"
#include "memory/gcd.h"
#include "memory/memory.h"

constinit EFI_BOOT_SERVICES BootServicesTable = {
    {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0},
    RaiseTPL,
    RestoreTPL,
    AllocatePages,
    FreePages,
    GetSplitMemoryMap,  // the plain GetMemoryMap once the attributes table is switched off
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    InstallProtocolInterface,
    ReinstallProtocolInterface,
    UninstallProtocolInterface,
    HandleProtocol,
    nullptr,  // reserved
    RegisterProtocolNotify,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    LoadImage,
    StartImage,
    Exit,
    UnloadImage,
    ExitBootServices,
    NotAvailableYet,  // GetNextMonotonicCount: a platform driver's service
    Stall,
    SetWatchdogTimer,
    ConnectController,
    DisconnectController,
    OpenProtocol,
    CloseProtocol,
    OpenProtocolInformation,
    ProtocolsPerHandle,
    LocateHandleBuffer,
    LocateProtocol,
    InstallMultipleProtocolInterfaces,
    UninstallMultipleProtocolInterfaces,
    NotAvailableYet,  // CalculateCrc32: filled by a platform driver
    BootCopyMem,
    BootSetMem,
    CreateEventEx,
};

constinit DXE_SERVICES DxeServicesTable = {
    {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(DXE_SERVICES), 0, 0},
    AddMemorySpace,
    AllocateMemorySpace,
    FreeMemorySpace,
    RemoveMemorySpace,
    GetMemorySpaceDescriptor,
    SetMemorySpaceAttributes,
    GetMemorySpaceMap,
    AddIoSpace,
    AllocateIoSpace,
    FreeIoSpace,
    RemoveIoSpace,
    GetIoSpaceDescriptor,
    GetIoSpaceMap,
    Dispatch,
    Schedule,
    Trust,
    ProcessFirmwareVolume,
    SetMemorySpaceCapabilities,
};

constinit const EFI_SYSTEM_TABLE SystemTableTemplate = {
    {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0},
    nullptr,  // FirmwareVendor
    0,        // FirmwareRevision
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // RuntimeServices: set to the runtime copy
    &BootServicesTable,
    0,
    nullptr,
};

// Every runtime service belongs to a driver; ResetSystem gets its placeholder
// at start-up.
constinit const EFI_RUNTIME_SERVICES RuntimeServicesTemplate = {
    {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0},
    NotAvailableYet, NotAvailableYet, NotAvailableYet, NotAvailableYet, NotAvailableYet,
    NotAvailableYet, NotAvailableYet, NotAvailableYet, NotAvailableYet, NotAvailableYet,
    NotAvailableYet, NotAvailableYet, NotAvailableYet, NotAvailableYet,
};

EFI_STATUS CreateServiceTables() {
  VOID* system = nullptr;
  VOID* runtime = nullptr;
  if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE), &system))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES), &runtime))) {
    (void)FreePool(system);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(system, &SystemTableTemplate, sizeof(EFI_SYSTEM_TABLE));
  CopyMem(runtime, &RuntimeServicesTemplate, sizeof(EFI_RUNTIME_SERVICES));
  SystemTable = static_cast<EFI_SYSTEM_TABLE*>(system);
  RuntimeServices = static_cast<EFI_RUNTIME_SERVICES*>(runtime);
  SystemTable->RuntimeServices = RuntimeServices;
  BootServices = &BootServicesTable;
  return EFI_SUCCESS;
}
