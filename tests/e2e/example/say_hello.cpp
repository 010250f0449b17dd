// The example application of docs/dxehost.md: the BDS runs it; it asks the
// greeter driver for a greeting and prints it on the console.
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "tests/e2e/example/greeter.h"

EFI_STATUS DriverMain(EFI_HANDLE) {
  VOID* found = nullptr;
  EFI_STATUS status = BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kGreeterProtocolGuid), nullptr, &found);
  if (EFI_ERROR(status)) {
    Print("say-hello: no greeter (%r)\r\n", status);
    return status;
  }
  auto* greeter = static_cast<GREETER_PROTOCOL*>(found);
  CHAR16 text[80];
  status = greeter->Greet(greeter, u"firmware engineer", text, sizeof(text) / sizeof(text[0]));
  if (EFI_ERROR(status)) return status;
  Print("%s", text);
  return EFI_SUCCESS;
}
