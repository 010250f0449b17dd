// A driver with a bug, for the fault report of docs/dxehost.md: it reads
// through a null pointer as soon as it runs.
#include "drivers/lib/driver.h"

namespace {
struct Settings {
  UINT64 Magic;
  UINT64 Level;
};
Settings* volatile g_settings = nullptr;  // never set: the bug
}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) { return g_settings->Level == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; }
