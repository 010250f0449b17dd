// A driver for the debugger tests: its entry keeps the boot services table
// and a pool block in locals across calls, so that a debugger stopped
// between the calls can print both.
#include "efi/tables.h"

namespace {

VOID EFIAPI FillPattern(UINT8* bytes, UINTN count) {
  for (UINTN i = 0; i < count; ++i) bytes[i] = static_cast<UINT8>(0xA5 ^ i);
}

}  // namespace

// Reached through a table in the driver's data, as a protocol's functions
// are (and so with a relocation, which a TE image needs).
struct SampleOperations {
  VOID(EFIAPI* Fill)(UINT8* Bytes, UINTN Count);
};
extern "C" constinit SampleOperations SampleDriverOperations = {FillPattern};

extern "C" EFI_STATUS EFIAPI SampleDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* services = SystemTable->BootServices;
  VOID* buffer = nullptr;
  EFI_STATUS status = services->AllocatePool(EfiBootServicesData, 64, &buffer);
  if (EFI_ERROR(status)) return status;
  SampleDriverOperations.Fill(static_cast<UINT8*>(buffer), 64);  // gdb: the block is allocated
  return services->FreePool(buffer);
}
