// A reset ends the run: the runner reports the type, status and data.
#include "drivers/host/host_client.h"
#include "drivers/reset/reset_backend.h"

EFI_STATUS ResetBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().Reset != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

VOID ResetBackEnd(UINT32 type, EFI_STATUS status, UINTN size, const VOID* data) {
  Host().Reset(type, status, size, data);
  // The runner never comes back; should it, the processor stops here.
  for (;;) __builtin_ia32_pause();
}
