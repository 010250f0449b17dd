// A minimal boot-service driver for the sample volumes: it only returns.
#include "efi/base.h"

extern "C" EFI_STATUS EFIAPI TinyDriverEntry(EFI_HANDLE image, VOID* systemTable) {
  (void)image;
  (void)systemTable;
  return EFI_SUCCESS;
}
