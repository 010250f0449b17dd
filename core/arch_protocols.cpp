// The registry of architectural protocols: one arrival event per protocol,
// and what the core does with each protocol as it arrives.
#include "base/memory_routines.h"
#include "core/arch_slots.h"
#include "core/service_tables.h"
#include "event/event.h"
#include "event/timer.h"
#include "handle/handle.h"

namespace {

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

constinit ArchProtocolSlot OptionalArchProtocols[kOptionalArchProtocolCount + 1] = {
    Row(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, &Security2Arch),
    Row(&EFI_SMM_BASE2_PROTOCOL_GUID, &SmmBase2),
    Row(nullptr, nullptr),
};

void RegisterArchNotifications(ArchProtocolSlot* Table) {
  for (ArchProtocolSlot* row = Table; row->ProtocolGuid != nullptr; ++row) {
    // Not signalled: only protocols installed from now on are seen.
    (void)CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnArchProtocolArrival, row, nullptr, &row->Event);
    (void)RegisterProtocolNotify(const_cast<EFI_GUID*>(row->ProtocolGuid), row->Event, &row->Registration);
  }
}

VOID EFIAPI OnArchProtocolArrival(EFI_EVENT, VOID* Context) {
  auto* row = static_cast<ArchProtocolSlot*>(Context);
  VOID* interface = nullptr;
  if (EFI_ERROR(LocateProtocol(const_cast<EFI_GUID*>(row->ProtocolGuid), row->Registration, &interface))) return;
  // A protocol the core calls or links into is of no use without an
  // interface: it has not arrived. Presence-only protocols need none.
  if (interface == nullptr && row->InterfaceSlot != nullptr) return;

  row->Present = TRUE;
  // The slots are typed pointers; the row only knows their address.
  if (row->InterfaceSlot != nullptr) CopyMem(row->InterfaceSlot, &interface, sizeof(interface));

  if (CompareGuid(row->ProtocolGuid, &EFI_TIMER_ARCH_PROTOCOL_GUID)) {
    auto* timer = static_cast<EFI_TIMER_ARCH_PROTOCOL*>(interface);
    (void)timer->RegisterHandler(timer, OnTimerTick);
  }

  if (CompareGuid(row->ProtocolGuid, &EFI_RUNTIME_ARCH_PROTOCOL_GUID)) {
    if (SystemTablePointer != nullptr) {
      SystemTablePointer->Crc32 = 0;
      if (BootServices != nullptr && BootServices->CalculateCrc32 != nullptr) {
        UINT32 crc = 0;
        if (!EFI_ERROR(BootServices->CalculateCrc32(SystemTablePointer, sizeof(EFI_SYSTEM_TABLE_POINTER), &crc))) {
          SystemTablePointer->Crc32 = crc;
        }
      }
    }
    // Images and events linked before the protocol arrived follow it, in order.
    auto* runtime = static_cast<EFI_RUNTIME_ARCH_PROTOCOL*>(interface);
    if (runtime != &RuntimeArchTemplate) {
      SpliceTailList(&runtime->ImageHead, &RuntimeArchTemplate.ImageHead);
      SpliceTailList(&runtime->EventHead, &RuntimeArchTemplate.EventHead);
    }
  }

  if (RuntimeServices != nullptr) (void)RecomputeTableCrc(&RuntimeServices->Hdr);
  (void)RecomputeTableCrc(&BootServicesTable.Hdr);
  if (SystemTable != nullptr) (void)RecomputeTableCrc(&SystemTable->Hdr);
  (void)RecomputeTableCrc(&DxeServicesTable.Hdr);
}

const ArchProtocolSlot* FirstMissingArchProtocol() {
  for (const ArchProtocolSlot* row = RequiredArchProtocols; row->ProtocolGuid != nullptr; ++row) {
    if (!row->Present) return row;
  }
  return nullptr;
}
