// The debugger's pointer page and the helpers that only need the core's
// table pointers. Kept apart from the static tables so that code which
// merely reports or checksums does not pull in every service.
#include "core/service_tables.h"
#include "diag/status_code.h"
#include "diag/stop.h"

constinit EFI_SYSTEM_TABLE_POINTER* SystemTablePointer = nullptr;

EFI_STATUS RecomputeTableCrc(EFI_TABLE_HEADER* Header) {
  Header->CRC32 = 0;
  if (BootServices == nullptr || BootServices->CalculateCrc32 == nullptr) return EFI_NOT_AVAILABLE_YET;
  UINT32 crc = 0;
  const EFI_STATUS status = BootServices->CalculateCrc32(Header, Header->HeaderSize, &crc);
  // A service that failed may have written anything: only a success counts.
  Header->CRC32 = EFI_ERROR(status) ? 0 : crc;
  return status;
}

EFI_STATUS EFIAPI ResetSystemPlaceholder(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
  (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC, 0, &CoreFileGuid,
                     nullptr);
  return EFI_NOT_AVAILABLE_YET;
}
