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
  RuntimeLock lock(TPL_HIGH_LEVEL);
  const UINT32 high = UINT32(g_count >> 32);
  if (high == 0xFFFFFFFF) return EFI_DEVICE_ERROR;
  g_count = UINT64(high + 1) << 32;
  *HighCount = high + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  // The level is raised for the read and the increment: a notification may
  // ask for the next count too.
  RuntimeLock lock(TPL_HIGH_LEVEL);
  if (g_count == ~UINT64(0)) return EFI_DEVICE_ERROR;  // the counter is worn out for good
  *Count = g_count++;
  return EFI_SUCCESS;
}

// Presence only: the protocol has no members.
constinit UINT64 g_monotonic_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &g_monotonic_arch);
  if (EFI_ERROR(status)) return status;
  BootServices->GetNextMonotonicCount = GetNextMonotonicCount;
  UpdateTableCrc(&BootServices->Hdr);
  RuntimeServices->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
