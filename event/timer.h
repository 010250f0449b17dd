// Timers, stall and watchdog.
//
// Rules for timers:
//   - OnTimerTick is called at interrupt time by the timer protocol; it only
//     advances the system time and signals the timer-check event;
//   - the timer list is guarded by TimerListLock (level 30); lock order is
//     TimerListLock, then TimeLock, never the reverse;
//   - timer notifications run at their own levels after FireDueTimers.
//
// SetTimer(TimerPeriodic, 0) asks the timer protocol for its interrupt
// period. Before that protocol exists, and when it reports 0 (the timer
// stopped), the period is taken as 0: the timer fires once at once, through
// the immediate check, and is not re-armed. A period of 0 would otherwise
// fire without end, and with no tick there is nothing to pace it.
#pragma once

#include "efi/base.h"

// Boot services. SetTimer is declared in event/event.h.
EFI_STATUS EFIAPI Stall(UINTN Microseconds);
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);

// The tick function registered with the timer protocol: Duration is the time
// since the previous tick, in 100 ns units.
VOID EFIAPI OnTimerTick(UINT64 Duration);
// The notification of the timer-check event: signals every due timer.
VOID EFIAPI FireDueTimers(EFI_EVENT Event, VOID* Context);
// Calls the metronome's WaitForTick in pieces that fit its 32-bit count;
// returns the status of the last call.
EFI_STATUS WaitForTicks(UINT64 Count);

// The system time since load, in 100 ns units.
UINT64 CurrentSystemTime();
