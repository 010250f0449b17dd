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

// The machine boots only what its volumes hold.
EFI_STATUS BdsBackEndBootFileKind(UINT32, BootFileKind*) { return EFI_NOT_FOUND; }
EFI_STATUS BdsBackEndReadBootFile(UINT32, BootFile* file) {
  *file = BootFile{};
  return EFI_NOT_FOUND;
}
EFI_STATUS BdsBackEndBootFileSize(UINT32, UINT64*) { return EFI_NOT_FOUND; }
EFI_STATUS BdsBackEndReadBootFileAt(UINT32, UINT64, UINTN, VOID*) { return EFI_NOT_FOUND; }
