// Boot service driver test image: reports through the table it is given a
// value computed by functions reached through a relocated pointer table.
// The build attaches a resource section that carries an HII package list.
#include "efi/base.h"

namespace {

UINT64 First() { return 0x11; }
UINT64 Second() { return 0x2200; }

UINT64 (*const volatile g_steps[])() = {First, Second};

}  // namespace

// SystemTable points at a UINT64 in the test.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  (void)ImageHandle;
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 sum = 0;
  for (auto step : g_steps) sum += step();
  *static_cast<UINT64*>(SystemTable) = sum;
  return EFI_SUCCESS;
}
