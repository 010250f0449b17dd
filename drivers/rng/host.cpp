// Random bytes on the host: the runner's random number source.
#include "drivers/host/host_client.h"
#include "drivers/rng/rng_backend.h"

EFI_STATUS RngBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().RandomBytes != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS RngBackEndFill(VOID* buffer, UINTN length) { return Host().RandomBytes(buffer, length); }
