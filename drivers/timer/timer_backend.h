// The machine half of the timer driver: a periodic interrupt that calls the
// driver's tick function with the time since the previous tick.
#pragma once

#include "efi/base.h"

// Called in interrupt context, with interrupts masked.
typedef VOID (*TimerTickFunction)(UINT64 Elapsed);

// Prepares the interrupt source and routes its ticks to `tick`.
EFI_STATUS TimerBackEndInitialize(TimerTickFunction tick);
// Starts (or re-arms) the interrupt with `period` (100 ns units, not 0);
// *actual receives the period the machine runs at.
EFI_STATUS TimerBackEndStart(UINT64 period, UINT64* actual);
// Stops the interrupt; no tick begins after this returns.
EFI_STATUS TimerBackEndStop();
