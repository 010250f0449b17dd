// The service tables, the registry of architectural protocols, the
// configuration table and ExitBootServices.
//
// Rules:
//   - the boot services and DXE services tables live in static data; the
//     system table and runtime services table are pool copies made by
//     CreateServiceTables as soon as pool exists; the pointers of
//     common/table_pointers.h stay null before it;
//   - a table header's CRC32 is only as good as the CalculateCrc32 slot: it
//     stays 0 until a driver fills that slot.
#pragma once

#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "efi/protocol/arch.h"
#include "efi/tables.h"

// --- Tables ------------------------------------------------------------------

extern EFI_BOOT_SERVICES BootServicesTable;
extern DXE_SERVICES DxeServicesTable;
extern const EFI_SYSTEM_TABLE SystemTableTemplate;
extern const EFI_RUNTIME_SERVICES RuntimeServicesTemplate;

// The debugger's pointer page, or null when none could be placed.
extern EFI_SYSTEM_TABLE_POINTER* SystemTablePointer;

// Made right after pages and pool come up: the system and runtime services
// table copies in runtime-services-data pool. EFI_OUT_OF_RESOURCES leaves both null.
[[nodiscard]] EFI_STATUS CreateServiceTables();

// The placeholder of every slot nobody provides yet, for any slot type.
template <typename... Arguments>
EFIAPI EFI_STATUS NotAvailableYet(Arguments...) {
  return EFI_NOT_AVAILABLE_YET;
}

// Stands in the ResetSystem slot until the reset driver replaces it: reports
// the minor runtime error code and answers "not available yet".
EFI_STATUS EFIAPI ResetSystemPlaceholder(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                         VOID* ResetData);

// --- Architectural protocols -------------------------------------------------

// One arrival event per row (TPL_CALLBACK) registered for the row's protocol.
void RegisterArchNotifications(ArchProtocolSlot* Table);
VOID EFIAPI OnArchProtocolArrival(EFI_EVENT Event, VOID* Row);

// --- Configuration table -----------------------------------------------------

extern UINT64 ConfigTableCapacity;
inline constexpr UINT64 kConfigTableGrowth = 0x180;

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table);

// --- Exit from boot services -------------------------------------------------

inline constexpr EFI_GUID ExitBootServicesFailedGroup = MakeGuid("4F6C5507-232F-4787-B95E-72F862490CB1");
extern BOOLEAN FirstExitCall;

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
