// The 8254 programmable interval timer, counting at 1.193182 MHz: channel 0
// drives IRQ 0 (the timer driver), channel 2 is read as a free-running
// counter (the metronome, and the CPU driver's time-stamp calibration).
#pragma once

#include "efi/base.h"

inline constexpr UINT64 kPitHz = 1193182;

// The divisor for a period in 100 ns units, within 1..65536 (65536 is
// programmed as 0), and the period that divisor really gives.
UINT32 PitDivisorFor(UINT64 period_100ns);
UINT64 PitPeriodOf(UINT32 divisor);

// PIT counts in `units` of 100 ns, rounded up (a wait never ends early).
UINT64 PitCountsFor(UINT64 units_100ns);

// Counts a down-counter moved from `before` to `now` (modulo 65536).
constexpr UINT32 PitCountsBetween(UINT16 before, UINT16 now) { return UINT16(before - now); }
