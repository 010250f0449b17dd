// The sample BDS on the host: the runner's terminal, and the runner's own
// end of the run.
#include "drivers/bds/bds_backend.h"
#include "drivers/host/host_client.h"

EFI_STATUS BdsBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().ConsoleWrite != nullptr && Host().Reset != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length) { return Host().ConsoleWrite(text, length); }

VOID BdsBackEndPowerOff(EFI_STATUS status) {
  Host().Reset(2 /* shutdown */, status, 0, nullptr);
  for (;;) __builtin_ia32_pause();
}
