// The CPU and timer architectural protocols as benchmarks install them: the
// state that services drivers call run in once those protocols arrived.
#pragma once

#include "arch/arch.h"
#include "efi/protocol/arch.h"

namespace bench {

inline EFI_STATUS EFIAPI CpuEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchEnableInterrupts();
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI CpuDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI TimerRegister(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY) { return EFI_SUCCESS; }
inline EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
inline EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 100000;
  return EFI_SUCCESS;
}

// Interfaces that live as long as the process.
inline EFI_CPU_ARCH_PROTOCOL* FakeCpuProtocol() {
  static EFI_CPU_ARCH_PROTOCOL cpu = {nullptr, CpuEnable, CpuDisable};
  return &cpu;
}
inline EFI_TIMER_ARCH_PROTOCOL* FakeTimerProtocol() {
  static EFI_TIMER_ARCH_PROTOCOL timer = {TimerRegister, TimerSetPeriod, TimerGetPeriod};
  return &timer;
}

}  // namespace bench
