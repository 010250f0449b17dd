// The sample application: one line through the system table's console.
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (SystemTable->ConOut == nullptr) return EFI_NOT_READY;
  return SystemTable->ConOut->OutputString(SystemTable->ConOut, const_cast<CHAR16*>(u"hello from an application\r\n"));
}
