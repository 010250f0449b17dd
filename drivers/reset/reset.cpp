// The reset architectural protocol and ResetSystem.
//
// The reset data is passed on as the caller gave it, bounded by DataSize; a
// NULL data pointer counts as no data. Types that UEFI does not define are
// passed on too: the machine decides what they do.
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/reset/reset_backend.h"
#include "efi/protocol/arch.h"

namespace {

EFI_STATUS EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData) {
  if (ResetData == nullptr) DataSize = 0;
  ResetBackEnd(ResetType, ResetStatus, DataSize, ResetData);
}

// Presence only: the protocol has no members.
constinit UINT64 g_reset_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = ResetBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_RESET_ARCH_PROTOCOL_GUID, &g_reset_arch);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->ResetSystem = ResetSystem;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
