// The machine half of the CPU driver: the interrupt flag, caches, interrupt
// vectors, a free-running counter and the page attributes.
#pragma once

#include "efi/protocol/arch.h"

EFI_STATUS CpuBackEndInitialize();

VOID CpuBackEndEnableInterrupts();
VOID CpuBackEndDisableInterrupts();
bool CpuBackEndInterruptsEnabled();

// Writes back and/or invalidates the caches for the range.
EFI_STATUS CpuBackEndFlushCache(EFI_PHYSICAL_ADDRESS start, UINT64 length, EFI_CPU_FLUSH_TYPE type);

// Routes `vector` to `handler` (null: back to the default), called with the
// vector and the processor context when it is taken.
EFI_STATUS CpuBackEndSetInterruptHandler(UINT32 vector, EFI_CPU_INTERRUPT_HANDLER handler);

// The free-running counter and its period in femtoseconds.
UINT64 CpuBackEndTimerValue();
UINT64 CpuBackEndTimerPeriod();

// Makes the machine use `cache` (one EFI_MEMORY_ cache-type bit, or 0 for
// no change) and `protection` (EFI_MEMORY_RP/RO/XP bits) for the range.
EFI_STATUS CpuBackEndApplyAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 cache, UINT64 protection);
