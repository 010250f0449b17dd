// The debugger's pointer page and the helpers that only need the core's
// table pointers. Kept apart from the static tables so that code which
// merely reports or checksums does not pull in every service.
#include "core/service_tables.h"
#include "diag/status_code.h"
#include "diag/stop.h"

constinit EFI_SYSTEM_TABLE_POINTER* SystemTablePointer = nullptr;

EFI_STATUS EFIAPI ResetSystemPlaceholder(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
  (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC, 0, &CoreFileGuid,
                     nullptr);
  return EFI_NOT_AVAILABLE_YET;
}
