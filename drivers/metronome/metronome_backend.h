// The machine half of the metronome: a source of ticks of a fixed length.
#pragma once

#include "efi/base.h"

// The tick length in 100 ns units.
extern const UINT32 kMetronomeTickPeriod;

EFI_STATUS MetronomeBackEndInitialize();
// Returns after `ticks` ticks have passed (at once for 0).
EFI_STATUS MetronomeBackEndWait(UINT32 ticks);
