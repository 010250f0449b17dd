/*
 * Gives the architectural-protocol pointers their storage, with initial values fixed at compile
 * time, so they hold before any code runs.
 */
#include "core/arch_slots.h"

constinit EFI_SECURITY_ARCH_PROTOCOL* SecurityArch = nullptr;
constinit EFI_SECURITY2_ARCH_PROTOCOL* Security2Arch = nullptr;
constinit EFI_CPU_ARCH_PROTOCOL* CpuArch = nullptr;
constinit EFI_METRONOME_ARCH_PROTOCOL* MetronomeArch = nullptr;
constinit EFI_TIMER_ARCH_PROTOCOL* TimerArch = nullptr;
constinit EFI_BDS_ARCH_PROTOCOL* BdsArch = nullptr;
constinit EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArch = nullptr;
constinit EFI_SMM_BASE2_PROTOCOL* SmmBase2 = nullptr;

// Both lists start empty: each head points at itself.
constinit EFI_RUNTIME_ARCH_PROTOCOL RuntimeArchTemplate = {
    {&RuntimeArchTemplate.ImageHead, &RuntimeArchTemplate.ImageHead},
    {&RuntimeArchTemplate.EventHead, &RuntimeArchTemplate.EventHead},
    48,
    1,
    0,
    nullptr,
    nullptr,
    FALSE,
    FALSE,
};
// Starts out non-null, so ExitBootServices can set AtRuntime through it without the null test it
// makes for TimerArch and CpuArch.
constinit EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch = &RuntimeArchTemplate;
