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

// The lists of architectural protocols, one row each: the arrival watch that
// start-up registers fills the row's interface slot and sets Present when the
// protocol arrives; the check after dispatch and dependency expressions read
// Present.
struct ArchProtocolSlot {
  const EFI_GUID* ProtocolGuid;  // null ends a table
  VOID* InterfaceSlot;           // address of the interface pointer to fill, or null
  EFI_EVENT Event;
  VOID* Registration;
  BOOLEAN Present;
};

inline constexpr UINTN kRequiredArchProtocolCount = 13;
inline constexpr UINTN kOptionalArchProtocolCount = 2;
extern ArchProtocolSlot RequiredArchProtocols[kRequiredArchProtocolCount + 1];
extern ArchProtocolSlot OptionalArchProtocols[kOptionalArchProtocolCount + 1];

// The first required protocol that has not arrived, or null.
const ArchProtocolSlot* FirstMissingArchProtocol();
