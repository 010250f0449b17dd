// The console of the host: the runner's terminal.
#include "drivers/console/console_backend.h"
#include "drivers/host/host_client.h"

// Write and Read below call through the two pointers without testing them, so this has to succeed
// first; a host that lacks either one is reported as unsupported.
EFI_STATUS ConsoleBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().ConsoleWrite != nullptr && Host().ConsoleRead != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS ConsoleBackEndWrite(const UINT8* bytes, UINTN length) { return Host().ConsoleWrite(bytes, length); }

EFI_STATUS ConsoleBackEndRead(UINT8* bytes, UINTN capacity, UINTN* length) {
  return Host().ConsoleRead(bytes, capacity, length);
}
