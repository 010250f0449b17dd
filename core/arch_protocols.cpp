// The registry of architectural protocols: one arrival event per protocol,
// and what the core does with each protocol as it arrives.
#include "base/memory_routines.h"
#include "common/arch_slots.h"
#include "core/service_tables.h"
#include "event/event.h"
#include "event/timer.h"
#include "handle/handle.h"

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
