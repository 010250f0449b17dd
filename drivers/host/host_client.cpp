#include "drivers/host/host_client.h"

#include "base/memory_routines.h"
#include "drivers/lib/driver.h"

namespace {

constinit HOST_SERVICES g_host = {};
constinit EFI_STATUS g_connect_status = EFI_NOT_STARTED;

}  // namespace

EFI_STATUS ConnectHostServices() {
  if (g_connect_status != EFI_NOT_STARTED) return g_connect_status;
  UINTN size = 0;
  const auto* table = static_cast<const HOST_SERVICES*>(FindGuidHobData(HOST_SERVICES_GUID, &size));
  if (table == nullptr) {
    g_connect_status = EFI_NOT_FOUND;
  } else if (size < offsetof(HOST_SERVICES, ConsoleWrite) || table->Size < offsetof(HOST_SERVICES, ConsoleWrite) ||
             table->Size > size ||
             (table->Revision & HOST_SERVICES_MAJOR_MASK) != (HOST_SERVICES_REVISION & HOST_SERVICES_MAJOR_MASK)) {
    g_connect_status = EFI_INCOMPATIBLE_VERSION;
  } else {
    // A newer runner's longer table is cut to the entries this driver knows;
    // an older runner's shorter one leaves the rest null.
    const UINTN kept = table->Size < sizeof(HOST_SERVICES) ? table->Size : sizeof(HOST_SERVICES);
    CopyMem(&g_host, table, kept);
    g_host.Size = UINT32(kept);
    g_connect_status = EFI_SUCCESS;
  }
  return g_connect_status;
}

const HOST_SERVICES& Host() { return g_host; }
