// The service tables, the registry of architectural protocols, the
// configuration table and ExitBootServices.
//
// Rules:
//   - the boot services and DXE services tables live in static data; the
//     system table and runtime services table are pool copies made by
//     CreateServiceTables (start-up step 3) and stay null before it;
//   - BootServices is the core's own pointer to the boot services table; it
//     becomes null when ExitBootServices succeeds, and code that may run after
//     that (status codes, checksums) tests it first;
//   - a table header's CRC32 is only as good as the CalculateCrc32 slot: it
//     stays 0 until a driver fills that slot.
#pragma once

#include "efi/protocol/arch.h"
#include "efi/tables.h"

// --- Tables ------------------------------------------------------------------

extern EFI_BOOT_SERVICES BootServicesTable;
extern DXE_SERVICES DxeServicesTable;
extern const EFI_SYSTEM_TABLE SystemTableTemplate;
extern const EFI_RUNTIME_SERVICES RuntimeServicesTemplate;

// The core's copies of the table addresses for its own calls.
extern EFI_SYSTEM_TABLE* SystemTable;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_RUNTIME_SERVICES* RuntimeServices;
// The debugger's pointer page, or null when none could be placed.
extern EFI_SYSTEM_TABLE_POINTER* SystemTablePointer;

// Start-up step 3: the system and runtime services table copies in
// runtime-services-data pool. EFI_OUT_OF_RESOURCES leaves both null.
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

// Sets the header's CRC32 from the CalculateCrc32 slot over HeaderSize bytes;
// 0 and the slot's status when the slot has no real service yet.
EFI_STATUS RecomputeTableCrc(EFI_TABLE_HEADER* Header);

// --- Architectural protocols -------------------------------------------------

struct ArchProtocolSlot {
  const EFI_GUID* ProtocolGuid;  // null ends a table
  VOID* InterfaceSlot;           // address of the interface pointer to fill, or null
  EFI_EVENT Event;
  VOID* Registration;
  BOOLEAN Present;
};

inline constexpr UINTN kRequiredArchProtocolCount = 13;
inline constexpr UINTN kOptionalArchProtocolCount = 2;
extern ArchProtocolSlot RequiredArchProtocols[kRequiredArchProtocolCount + 1];
extern ArchProtocolSlot OptionalArchProtocols[kOptionalArchProtocolCount + 1];

// One arrival event per row (TPL_CALLBACK) registered for the row's protocol.
void RegisterArchNotifications(ArchProtocolSlot* Table);
VOID EFIAPI OnArchProtocolArrival(EFI_EVENT Event, VOID* Row);
// The first required protocol that has not arrived, or null.
const ArchProtocolSlot* FirstMissingArchProtocol();

// --- Configuration table -----------------------------------------------------

extern UINT64 ConfigTableCapacity;
inline constexpr UINT64 kConfigTableGrowth = 0x180;

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table);

// --- Exit from boot services -------------------------------------------------

inline constexpr EFI_GUID ExitBootServicesFailedGroup = MakeGuid("4F6C5507-232F-4787-B95E-72F862490CB1");
extern BOOLEAN FirstExitCall;
extern BOOLEAN ExitBootServicesDone;

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
