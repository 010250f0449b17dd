// The architectural protocols a benchmark case runs under. Drivers run after
// the CPU and timer drivers have started, so the main figures are taken with
// both installed ("WithCpu" in a case's name): a processor protocol whose
// EnableInterrupt and DisableInterrupt only set the emulated flag, as a real
// one executes sti and cli, and a timer protocol with a 10 ms period. The
// flag is written in place rather than through ArchEnableInterrupts: a call
// from these EFIAPI functions into the host's own calling convention would
// cost more than the work itself, which the firmware's CPU driver, whose
// EnableInterrupt is one sti, never pays.
// "BareCore" cases run with neither, as the core itself does before the CPU
// driver arrives. Every case sets its own state with Architecture().
#pragma once

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "event/tpl.h"

namespace bench {

enum class Arch { WithCpu, BareCore };

inline EFI_STATUS EFIAPI FlagOn(EFI_CPU_ARCH_PROTOCOL*) {
  g_HostCpu.InterruptsEnabled = true;
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI FlagOff(EFI_CPU_ARCH_PROTOCOL*) {
  g_HostCpu.InterruptsEnabled = false;
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI TenMilliseconds(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 100000;
  return EFI_SUCCESS;
}

inline EFI_CPU_ARCH_PROTOCOL& Cpu() {
  static EFI_CPU_ARCH_PROTOCOL cpu = {nullptr, FlagOn, FlagOff};
  return cpu;
}
inline EFI_TIMER_ARCH_PROTOCOL& Timer() {
  static EFI_TIMER_ARCH_PROTOCOL timer = {};
  timer.GetTimerPeriod = TenMilliseconds;
  return timer;
}

// Installs (or removes) the two protocols and returns to TPL_APPLICATION
// with interrupts as the protocols leave them.
inline void Architecture(Arch arch) {
  HostCpuReset();
  const bool with_cpu = arch == Arch::WithCpu;
  CpuArch = with_cpu ? &Cpu() : nullptr;
  TimerArch = with_cpu ? &Timer() : nullptr;
  SmmBase2 = nullptr;
  RestoreTPL(TPL_APPLICATION);
}

}  // namespace bench
