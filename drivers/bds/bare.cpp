// The sample BDS on the machine: COM1 for its text, and QEMU's exit device
// when no reset driver ended the run.
#include "drivers/bare/machine_exit.h"
#include "drivers/bare/port_io.h"
#include "drivers/bare/serial.h"
#include "drivers/bds/bds_backend.h"

EFI_STATUS BdsBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length) {
  Com1Write(reinterpret_cast<const UINT8*>(text), length);
  return EFI_SUCCESS;
}

VOID BdsBackEndPowerOff(EFI_STATUS) {
  OutPort32(kDebugExitPort, kBdsPowerOffExit);
  for (;;) __asm__ volatile("cli; hlt");
}
