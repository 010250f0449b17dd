// A driver that dereferences a bad pointer: the exception report must name
// this image.
#include "efi/base.h"

extern "C" EFI_STATUS EFIAPI FaultingEntry(EFI_HANDLE, VOID* bad) {
  // The caller passes the bad address, so the compiler cannot fold the fault.
  return *static_cast<volatile UINT64*>(bad);
}
