// Resets on the machine. On QEMU the isa-debug-exit device ends the run
// with a status that names the reset type; without it, cold and warm resets
// go through the reset control register (port 0xCF9) and a shutdown stops
// the processor.
#include "drivers/bare/machine_exit.h"
#include "drivers/bare/port_io.h"
#include "drivers/reset/reset_backend.h"

namespace {
constexpr UINT16 kResetControl = 0xCF9;
constexpr UINT8 kSystemReset = 0x02;
constexpr UINT8 kResetCpu = 0x04;
constexpr UINT8 kFullReset = 0x08;
constexpr UINT32 kEfiResetCold = 0, kEfiResetWarm = 1, kEfiResetShutdown = 2;
}  // namespace

EFI_STATUS ResetBackEndInitialize() { return EFI_SUCCESS; }

VOID ResetBackEnd(UINT32 type, EFI_STATUS, UINTN, const VOID*) {
  DisableInterrupts();
  OutPort32(kDebugExitPort, ResetExitValue(type));
  if (type != kEfiResetShutdown) {
    const UINT8 kind = type == kEfiResetWarm ? kSystemReset : UINT8(kSystemReset | kFullReset);
    OutPort8(kResetControl, kind);
    OutPort8(kResetControl, UINT8(kind | kResetCpu));
  }
  (void)kEfiResetCold;
  for (;;) __asm__ volatile("cli; hlt");
}
