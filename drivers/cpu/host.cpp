// The processor of the host: the emulated interrupt flag and the monotonic
// clock of the runner. The host has no caches to manage, no interrupt
// vectors to take other than the timer's (which the runner delivers itself)
// and no page tables: those requests succeed without touching anything.
#include "drivers/cpu/cpu_backend.h"
#include "drivers/host/host_client.h"

EFI_STATUS CpuBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  const HOST_SERVICES& host = Host();
  if (host.InterruptEnable == nullptr || host.InterruptDisable == nullptr || host.InterruptEnabled == nullptr ||
      host.MonotonicNanoseconds == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

VOID CpuBackEndEnableInterrupts() { Host().InterruptEnable(); }
VOID CpuBackEndDisableInterrupts() { Host().InterruptDisable(); }
bool CpuBackEndInterruptsEnabled() { return Host().InterruptEnabled() != FALSE; }

EFI_STATUS CpuBackEndFlushCache(EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE) { return EFI_SUCCESS; }

EFI_STATUS CpuBackEndSetInterruptHandler(UINT32, EFI_CPU_INTERRUPT_HANDLER) { return EFI_SUCCESS; }

UINT64 CpuBackEndTimerValue() { return Host().MonotonicNanoseconds(); }
UINT64 CpuBackEndTimerPeriod() { return 1000000; }  // 1 ns

EFI_STATUS CpuBackEndApplyAttributes(EFI_PHYSICAL_ADDRESS, UINT64, UINT64, UINT64) { return EFI_SUCCESS; }
