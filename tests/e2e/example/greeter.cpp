// The example driver of docs/dxehost.md: it installs the greeter protocol.
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "tests/e2e/example/greeter.h"

namespace {

// Formats a greeting into a caller's buffer and publishes that function as a protocol, which other
// modules reach by its GUID.
EFI_STATUS EFIAPI Greet(GREETER_PROTOCOL*, const CHAR16* Name, CHAR16* Buffer, UINTN Capacity) {
  if (Name == nullptr || Buffer == nullptr || Capacity == 0) return EFI_INVALID_PARAMETER;
  FormatUcs2(Buffer, Capacity, "hello, %s, from the greeter driver\r\n", Name);
  return EFI_SUCCESS;
}

constinit GREETER_PROTOCOL g_greeter = {Greet};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  // A null handle asks for a new one to carry the protocol.
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, kGreeterProtocolGuid, &g_greeter);
}
