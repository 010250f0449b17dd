// The console on COM1: a serial terminal that speaks UTF-8 and the usual
// control sequences.
#include "drivers/bare/serial.h"
#include "drivers/console/console_backend.h"

EFI_STATUS ConsoleBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS ConsoleBackEndWrite(const UINT8* bytes, UINTN length) {
  Com1Write(bytes, length);
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleBackEndRead(UINT8* bytes, UINTN capacity, UINTN* length) {
  *length = Com1Read(bytes, capacity);
  return EFI_SUCCESS;
}
