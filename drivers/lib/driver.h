// The driver support library: what every driver image of this tree links.
//
// A driver defines DriverMain; the library's entry point DriverEntry (the
// image entry that add_dxe_driver names) keeps the image handle and the
// service tables in the globals below, then calls it:
//
//   EFI_STATUS DriverMain(EFI_HANDLE ImageHandle) {
//     return BootServices->InstallProtocolInterface(...);
//   }
//
// Rules:
//   - freestanding: the library uses nothing but include/ and the print
//     engine compiled into the image; no global constructors (constinit);
//   - BootServices is valid until ExitBootServices; runtime drivers keep to
//     RuntimeServices and their own data afterwards (drivers/lib/runtime.h).
#pragma once

#include "efi/tables.h"

extern EFI_HANDLE ImageHandle;
extern EFI_SYSTEM_TABLE* SystemTable;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_RUNTIME_SERVICES* RuntimeServices;

// Defined by each driver: its work once the tables are kept. A failure
// status makes the core unload the image, so nothing of the image may stay
// reachable: install what a driver publishes last (several protocols in
// one InstallMultipleProtocolInterfaces), fill table slots after that, and
// register with OnDriverFailure what the library must undo.
EFI_STATUS DriverMain(EFI_HANDLE ImageHandle);

// Runs `undo` when DriverMain fails, the last registered first. Most
// kMaximumFailureHooks; the library's own parts use them.
inline constexpr UINTN kMaximumFailureHooks = 4;
VOID OnDriverFailure(VOID (*undo)());

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The table that the system table's configuration table holds for `guid`, or null.
VOID* FindConfigurationTable(const EFI_GUID& guid);

// Data of the first GUID extension record named `name` in the hand-off list
// the core published, with its size; null when the list or the record is
// missing. Only while boot services run: the list lives in boot-services
// memory.
const VOID* FindGuidHobData(const EFI_GUID& name, UINTN* size);

// Zeroed pool of `type`, or null.
VOID* AllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size);

// Installs `interface` for `guid` on a new handle (or on *handle when it is
// not null) through the boot services table.
EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface);

// Recomputes a table header's CRC32 with the CalculateCrc32 service when a
// driver has filled it in, with the library's own otherwise.
VOID UpdateTableCrc(EFI_TABLE_HEADER* header);
