// The timer interrupt of the host: a periodic SIGALRM, directed at the thread
// that starts it, plays a board's timer, and the emulated interrupt flag of
// arch/host decides when it interrupts.
//
//   - A tick that finds the flag set is delivered at once, on top of whatever
//     code was running. The flag is cleared for the handler, as an interrupt
//     gate clears it, and set again when the handler returns. When the
//     handler sets the flag itself (RestoreTPL does before it runs
//     notifications below TPL_HIGH_LEVEL), the next tick nests inside it, as
//     on a board: the flag and the priority level decide, not the signal.
//   - A tick that finds the flag clear is held, as an interrupt controller
//     holds it, and delivered as soon as the flag is set again.
//   - Every delivery reports the time that really passed since the one
//     before, read from the monotonic clock: ticks that the kernel merges, or
//     that wait behind a clear flag, lose no time.
//   - ArchWaitForInterrupt sleeps until the next tick.
//
// The signal machinery sits behind a small C-ABI surface (HostTick...,
// HostInterrupt...) that a table of host services can point at, so that a
// timer driver in a firmware volume can drive it; HostTimerProtocol() is the
// timer architectural protocol built on that surface.
//
// Rules: one timer per process; the handler runs in signal context and must
// not touch the host heap or stdio (the core's tick path does neither).
#pragma once

#include "efi/protocol/arch.h"

// The shortest period the host honours, in 100 ns units (100 us): shorter
// periods are raised to it. Below it the signal and its handler would take
// most of the processor.
inline constexpr UINT64 kHostTimerMinimumPeriod = 1000;

// Deliveries nest at most this deep; a tick that would go deeper waits until
// an outer delivery returns (its time is not lost). A board's nesting is
// bounded by the priority levels; this only stops a handler that is slower
// than the period from growing the stack without end.
inline constexpr UINT32 kHostTimerMaximumNesting = 16;

extern "C" {

// Called for every tick with the time elapsed since the previous call, in
// 100 ns units, in signal context and with interrupts masked.
typedef VOID(EFIAPI* HOST_TICK_HANDLER)(UINT64 Elapsed, VOID* Context);

// Sets the function called for every tick (null: ticks are taken and dropped).
EFI_STATUS EFIAPI HostTickSetHandler(HOST_TICK_HANDLER Handler, VOID* Context);
// Starts the tick with `Period` (100 ns units, raised to the minimum), or
// stops it with 0. `ActualPeriod`, when not null, receives the period in force.
// Time counts only while the tick runs.
EFI_STATUS EFIAPI HostTickSetPeriod(UINT64 Period, UINT64* ActualPeriod);
// A tick now, as if the timer had fired; EFI_UNSUPPORTED while it is stopped.
EFI_STATUS EFIAPI HostTickGenerate();

// The emulated interrupt flag.
VOID EFIAPI HostInterruptEnable();
VOID EFIAPI HostInterruptDisable();
BOOLEAN EFIAPI HostInterruptEnabled();

}  // extern "C"

namespace host {

// The timer architectural protocol on the host tick (RegisterHandler,
// SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt). GetTimerPeriod
// reports the period in force, after the raise to the minimum.
EFI_TIMER_ARCH_PROTOCOL* HostTimerProtocol();

// Stops the tick, drops a held one, forgets the handlers and the time, and
// gives the signal back to its earlier handler: a fresh timer afterwards.
void HostTimerShutdown();

struct HostTimerStats {
  UINT64 Signals;     // signals received while the tick runs
  UINT64 Deliveries;  // calls of the tick handler
  UINT64 Held;        // ticks that found the flag clear (or the nesting full)
  UINT64 Nested;      // deliveries inside another delivery
  UINT32 DeepestNesting;
};
HostTimerStats HostTimerStatistics();

}  // namespace host
