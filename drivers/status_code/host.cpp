// Status codes go to the runner, which names and prints them.
#include "drivers/host/host_client.h"
#include "drivers/status_code/status_code_backend.h"

EFI_STATUS StatusCodeBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().StatusCode != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS StatusCodeBackEndReport(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* caller, const VOID* data,
                                   UINTN size) {
  return Host().StatusCode(type, value, instance, caller, data, size);
}
