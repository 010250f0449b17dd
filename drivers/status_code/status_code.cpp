// The status-code runtime protocol: every code reported goes to the
// back-end, during boot services and after.
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/status_code/status_code_backend.h"
#include "efi/protocol/status_code.h"

namespace {

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  // The extended data is passed on as the header sizes it; a header that
  // claims less than itself is no extended data.
  const UINTN size =
      Data != nullptr && Data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA) ? UINTN(Data->HeaderSize) + Data->Size : 0;
  return StatusCodeBackEndReport(Type, Value, Instance, CallerId, size != 0 ? Data : nullptr, size);
}

constinit EFI_STATUS_CODE_PROTOCOL g_status_code = {ReportStatusCode};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = StatusCodeBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &g_status_code);
}
