// The monotonic counter: GetNextMonotonicCount in the boot services table
// (the low 32 bits count calls, the high 32 bits count boots and their
// overflows) and GetNextHighMonotonicCount among the runtime services.
//
// Nothing survives a run on this platform, so each boot starts with the
// high half at 1 (a board keeps it in non-volatile storage and adds one at
// every boot).
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "efi/protocol/arch.h"

namespace {

constinit UINT64 g_count = UINT64(1) << 32;

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  const bool raise = !AtRuntime();
  const EFI_TPL old = raise ? BootServices->RaiseTPL(TPL_HIGH_LEVEL) : 0;
  EFI_STATUS status = EFI_SUCCESS;
  const UINT32 high = UINT32(g_count >> 32);
  if (high == 0xFFFFFFFF) {
    status = EFI_DEVICE_ERROR;
  } else {
    g_count = UINT64(high + 1) << 32;
    *HighCount = high + 1;
  }
  if (raise) BootServices->RestoreTPL(old);
  return status;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  // The level is raised for the read and the increment: a notification may
  // ask for the next count too.
  const EFI_TPL old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  EFI_STATUS status = EFI_SUCCESS;
  if (g_count == ~UINT64(0)) {
    status = EFI_DEVICE_ERROR;  // the counter is worn out for good
  } else {
    *Count = g_count++;
  }
  BootServices->RestoreTPL(old);
  return status;
}

// Presence only: the protocol has no members.
constinit UINT64 g_monotonic_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  BootServices->GetNextMonotonicCount = GetNextMonotonicCount;
  UpdateTableCrc(&BootServices->Hdr);
  RuntimeServices->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  UpdateTableCrc(&RuntimeServices->Hdr);
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &g_monotonic_arch);
}
