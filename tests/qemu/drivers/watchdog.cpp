// The watchdog, when the QEMU command line holds "watchdog": set to 1 s and
// never disarmed, it must fire while this driver waits and reset the machine
// through the reset driver.
#include "tests/qemu/drivers/test_driver.h"

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (!CommandLineHas("watchdog")) return EFI_SUCCESS;
  const EFI_STATUS status = BootServices->SetWatchdogTimer(1, 0x10000, 0, nullptr);
  if (EFI_ERROR(status)) return status;
  Say("watchdog: armed for 1 s\n");
  for (int i = 0; i < 50; ++i) BootServices->Stall(100000);
  Say("watchdog: 5 s passed and it did not fire\n");
  (void)BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  return EFI_SUCCESS;
}
