// Turns on variable writes: puts the variable driver's SetVariable into the
// runtime services table and announces it with the variable write
// architectural protocol. On a board this driver would wait for the flash
// that holds the non-volatile variables; here the store is in memory.
#include "drivers/lib/driver.h"
#include "drivers/variable/variable_store.h"
#include "efi/protocol/arch.h"

namespace {

// Presence only: the protocol has no members.
constinit UINT64 g_variable_write_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  VARIABLE_STORE_WRITE_PROTOCOL* store = nullptr;
  EFI_STATUS status = BootServices->LocateProtocol(const_cast<EFI_GUID*>(&VARIABLE_STORE_WRITE_PROTOCOL_GUID), nullptr,
                                                   reinterpret_cast<VOID**>(&store));
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, &g_variable_write_arch);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->SetVariable = store->SetVariable;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
