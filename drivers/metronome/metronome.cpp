// The metronome architectural protocol: waits of whole ticks, for Stall.
#include "drivers/lib/driver.h"
#include "drivers/metronome/metronome_backend.h"
#include "efi/protocol/arch.h"

namespace {

EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL*, UINT32 TickNumber) {
  return MetronomeBackEndWait(TickNumber);
}

// The period starts at 0 because its value is defined in another source file, out of reach of a
// constinit initializer.
constinit EFI_METRONOME_ARCH_PROTOCOL g_metronome = {WaitForTick, 0};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  const EFI_STATUS status = MetronomeBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  // Filled in before the install, so no user of the protocol finds 0.
  g_metronome.TickPeriod = kMetronomeTickPeriod;
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, EFI_METRONOME_ARCH_PROTOCOL_GUID, &g_metronome);
}
