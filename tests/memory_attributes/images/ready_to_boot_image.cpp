// Runtime driver test image that does what a boot manager does before it
// boots: signals the ready-to-boot event group, then stays resident.
#include "efi/tables.h"

namespace {

constexpr EFI_GUID kReadyToBootGroup = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

}  // namespace

extern "C" EFI_STATUS EFIAPI ReadyToBootEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &kReadyToBootGroup, &event);
  if (EFI_ERROR(status)) return status;
  status = bs->SignalEvent(event);
  (void)bs->CloseEvent(event);
  return status;
}
