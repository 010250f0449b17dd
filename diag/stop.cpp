/*
 * Reports an unrecovered error first, because the halt that follows does not return.
 */
#include "diag/stop.h"

#include "arch/arch.h"
#include "diag/status_code.h"

void StopStartup(EFI_STATUS, const char* reason) {
  (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, kStartupStoppedCode, 0, &CoreFileGuid, nullptr);
  ArchHalt(reason);
}
