// A driver whose entry fails: the core unloads it, and its debug entry goes
// with it.
#include "efi/tables.h"

extern "C" EFI_STATUS EFIAPI FailingDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices != nullptr ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
