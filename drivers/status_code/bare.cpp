// Status codes on COM1, one line each: type, value, instance and the caller.
// Port writes only, so that the runtime driver keeps reporting after
// ExitBootServices and SetVirtualAddressMap.
#include "diag/print.h"
#include "drivers/bare/serial.h"
#include "drivers/status_code/status_code_backend.h"

EFI_STATUS StatusCodeBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS StatusCodeBackEndReport(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* caller, const VOID*,
                                   UINTN) {
  CHAR8 line[160];
  line[0] = 0;
  if (caller != nullptr) {
    FormatTextVariadic(line, sizeof(line), 0, "status code %08x %08x instance %u from %g\n", UINT64(type),
                       UINT64(value), UINT64(instance), caller);
  } else {
    FormatTextVariadic(line, sizeof(line), 0, "status code %08x %08x instance %u\n", UINT64(type), UINT64(value),
                       UINT64(instance));
  }
  Com1WriteText(line);
  return EFI_SUCCESS;
}
