// Where the core keeps the interfaces of the architectural protocols. Each
// slot is null until its protocol arrives, except the runtime slot, which
// designates RuntimeArchTemplate until then, so that runtime images and
// events can always be linked into the lists of whatever record it names.
// Each slot is one pointer-sized store, read at any level.
#pragma once

#include "efi/protocol/arch.h"

extern EFI_SECURITY_ARCH_PROTOCOL* SecurityArch;
extern EFI_SECURITY2_ARCH_PROTOCOL* Security2Arch;
extern EFI_CPU_ARCH_PROTOCOL* CpuArch;
extern EFI_METRONOME_ARCH_PROTOCOL* MetronomeArch;
extern EFI_TIMER_ARCH_PROTOCOL* TimerArch;
extern EFI_BDS_ARCH_PROTOCOL* BdsArch;
extern EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArch;
extern EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch;
extern EFI_SMM_BASE2_PROTOCOL* SmmBase2;

extern EFI_RUNTIME_ARCH_PROTOCOL RuntimeArchTemplate;
