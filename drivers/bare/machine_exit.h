// The end of a run on QEMU: a value written to the isa-debug-exit device
// (iobase 0xF4) makes QEMU exit with status (value << 1) | 1. Without the
// device the write does nothing and the caller falls back to the machine's
// own reset.
#pragma once

#include "efi/base.h"

inline constexpr UINT16 kDebugExitPort = 0xF4;

// The values the reset driver writes, one per reset type (EfiResetCold,
// EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific), and the one of
// the BDS's own power-off when no reset driver ended the run.
inline constexpr UINT32 kResetExitBase = 0x10;
inline constexpr UINT32 kBdsPowerOffExit = 0x18;

constexpr UINT32 ResetExitValue(UINT32 reset_type) { return kResetExitBase + (reset_type & 3); }
