/*
 * Holds the interface pointers of the architectural protocols and two tables that tie each
 * protocol's GUID to its pointer. RegisterArchNotifications gives a row its event,
 * OnArchProtocolArrival fills the pointer and sets Present, and FirstMissingArchProtocol reads
 * that flag. All of it is constant-initialised, so it is usable before any constructor has run.
 */
#include "common/arch_slots.h"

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
// OnArchProtocolArrival compares the arriving interface with the template and splices the
// template's lists into any other record.
constinit EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch = &RuntimeArchTemplate;

namespace {

// The slot argument is the address of the pointer, not its value. Null marks a protocol of which
// only the presence matters.
constexpr ArchProtocolSlot Row(const EFI_GUID* guid, VOID* slot) { return {guid, slot, nullptr, nullptr, FALSE}; }

}  // namespace

// The order is that of the check after dispatch.
constinit ArchProtocolSlot RequiredArchProtocols[kRequiredArchProtocolCount + 1] = {
    Row(&EFI_SECURITY_ARCH_PROTOCOL_GUID, &SecurityArch),
    Row(&EFI_CPU_ARCH_PROTOCOL_GUID, &CpuArch),
    Row(&EFI_METRONOME_ARCH_PROTOCOL_GUID, &MetronomeArch),
    Row(&EFI_TIMER_ARCH_PROTOCOL_GUID, &TimerArch),
    Row(&EFI_BDS_ARCH_PROTOCOL_GUID, &BdsArch),
    Row(&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &WatchdogArch),
    Row(&EFI_RUNTIME_ARCH_PROTOCOL_GUID, &RuntimeArch),
    Row(&EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr),
    Row(&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr),
    Row(&EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr),
    Row(&EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, nullptr),
    Row(&EFI_RESET_ARCH_PROTOCOL_GUID, nullptr),
    Row(&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, nullptr),
    Row(nullptr, nullptr),
};

// FirstMissingArchProtocol does not look at this table, so an absent protocol listed here is not
// reported. The extra row with a null GUID ends the walk.
constinit ArchProtocolSlot OptionalArchProtocols[kOptionalArchProtocolCount + 1] = {
    Row(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, &Security2Arch),
    Row(&EFI_SMM_BASE2_PROTOCOL_GUID, &SmmBase2),
    Row(nullptr, nullptr),
};

const ArchProtocolSlot* FirstMissingArchProtocol() {
  for (const ArchProtocolSlot* row = RequiredArchProtocols; row->ProtocolGuid != nullptr; ++row) {
    // Table order decides which protocol is named: with both CPU and timer missing, the CPU row is
    // returned.
    if (!row->Present) return row;
  }
  return nullptr;
}
