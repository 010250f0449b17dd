// Recording fakes of the processor, SMM base, timer, metronome and watchdog
// protocols. Each fake drives the emulated processor (g_HostCpu) the way the
// real protocol drives the hardware and records every call in order.
#pragma once

#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"

namespace fake {

// One log shared by all fakes, so that tests can check the order of calls
// across protocols ("D" disable, "E" enable, "S" InSmm, ...).
inline std::vector<std::string>& Log() {
  // The static sits in an inline function, so all source files that include this header share one
  // vector. Nothing here empties it: entries pile up until a test clears it through the returned
  // reference.
  static std::vector<std::string> log;
  return log;
}

// Pushing to the log can allocate, so this fake does not suit code that runs at interrupt time;
// the stress test brings its own CPU protocol for that reason.
struct Cpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  UINT32 Enables = 0;
  UINT32 Disables = 0;

  static EFI_STATUS EFIAPI Enable(EFI_CPU_ARCH_PROTOCOL* This) {
    Self(This)->Enables++;
    Log().push_back("E");
    // Comes after the count and the log entry because setting the flag can deliver a held tick at
    // once; whatever that tick logs then follows this "E".
    ArchEnableInterrupts();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Disable(EFI_CPU_ARCH_PROTOCOL* This) {
    Self(This)->Disables++;
    Log().push_back("D");
    ArchDisableInterrupts();
    return EFI_SUCCESS;
  }
  // The cast from member to whole object works only while Protocol is the first member, which the
  // assertion below the struct enforces.
  static Cpu* Self(EFI_CPU_ARCH_PROTOCOL* p) { return reinterpret_cast<Cpu*>(p); }

  Cpu() {
    Protocol.EnableInterrupt = Enable;
    Protocol.DisableInterrupt = Disable;
  }
  // CpuArch keeps pointing into this object, so the fake must stay alive and in place for as long
  // as the core may call it.
  void Install() { CpuArch = &Protocol; }
};
static_assert(offsetof(Cpu, Protocol) == 0);

struct Smm {
  EFI_SMM_BASE2_PROTOCOL Protocol{};
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN InSmram = FALSE;
  UINT32 Calls = 0;

  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
    // The protocol passes a const This, but the call has to be counted.
    Smm* self = const_cast<Smm*>(reinterpret_cast<const Smm*>(This));
    self->Calls++;
    Log().push_back("S");
    *InSmram = self->InSmram;
    // The output is written even when Status is an error, so a test can pair a failure with either
    // answer.
    return self->Status;
  }
  Smm() { Protocol.InSmm = InSmm; }
  void Install() { SmmBase2 = &Protocol; }
};
static_assert(offsetof(Smm, Protocol) == 0);

// Generates no ticks itself: it only stores the handler and the period, unrounded.
struct Timer {
  EFI_TIMER_ARCH_PROTOCOL Protocol{};
  UINT64 Period = 0;
  EFI_TIMER_NOTIFY Handler = nullptr;
  UINT32 PeriodQueries = 0;

  static Timer* Self(EFI_TIMER_ARCH_PROTOCOL* p) { return reinterpret_cast<Timer*>(p); }
  static EFI_STATUS EFIAPI Register(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY fn) {
    Self(This)->Handler = fn;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPeriod(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Self(This)->Period = period;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetPeriod(EFI_TIMER_ARCH_PROTOCOL* This, UINT64* period) {
    Self(This)->PeriodQueries++;
    *period = Self(This)->Period;
    return EFI_SUCCESS;
  }
  Timer() {
    Protocol.RegisterHandler = Register;
    Protocol.SetTimerPeriod = SetPeriod;
    Protocol.GetTimerPeriod = GetPeriod;
  }
  void Install() { TimerArch = &Protocol; }
};
static_assert(offsetof(Timer, Protocol) == 0);

struct Metronome {
  EFI_METRONOME_ARCH_PROTOCOL Protocol{};
  std::vector<UINT32> Waits;  // every WaitForTick count, in order
  EFI_STATUS Status = EFI_SUCCESS;

  static EFI_STATUS EFIAPI Wait(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 ticks) {
    Metronome* self = reinterpret_cast<Metronome*>(This);
    // Recorded before Status is returned, so failed waits count in Total() too. No real time
    // passes.
    self->Waits.push_back(ticks);
    return self->Status;
  }
  explicit Metronome(UINT32 period) {
    Protocol.WaitForTick = Wait;
    Protocol.TickPeriod = period;
  }
  void Install() { MetronomeArch = &Protocol; }
  UINT64 Total() const {
    // Summed in 64 bits: two waits of 0xFFFFFFFF ticks give 0x1FFFFFFFE, which a UINT32 would cut
    // short.
    UINT64 t = 0;
    for (UINT32 w : Waits) t += w;
    return t;
  }
};
static_assert(offsetof(Metronome, Protocol) == 0);

struct Watchdog {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Protocol{};
  // Every period requested, in order, including zeros and requests answered with an error Status.
  std::vector<UINT64> Periods;
  EFI_STATUS Status = EFI_SUCCESS;

  static EFI_STATUS EFIAPI SetPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Watchdog* self = reinterpret_cast<Watchdog*>(This);
    self->Periods.push_back(period);
    return self->Status;
  }
  Watchdog() { Protocol.SetTimerPeriod = SetPeriod; }
  void Install() { WatchdogArch = &Protocol; }
};
static_assert(offsetof(Watchdog, Protocol) == 0);

}  // namespace fake
