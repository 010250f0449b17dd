// A runtime driver of the kind a firmware engineer writes, built with
// add_dxe_driver, for the tests of SetVirtualAddressMap: it keeps three
// kinds of pointers to its data and reads through all of them (and through
// the runtime services table) from a protocol member that the test calls
// at the new virtual addresses.
//
//   - g_pool: set at start to runtime pool, registered for conversion;
//   - g_linked: set by the linker (a relocation), moved by the fixup log;
//   - g_changed: set by the linker, changed at start to another value and
//     registered: the fixup log must leave it alone, or it moves twice.
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "tests/drivers/images/runtime_probe.h"

namespace {

constinit UINT64 g_linked_value = kProbeLinkedValue;
constinit UINT64 g_changed_value = kProbeChangedValue;
constinit UINT64* g_pool = nullptr;
constinit UINT64* g_linked = &g_linked_value;
constinit UINT64* g_changed = &g_linked_value;
constinit UINT32 g_virtual_events = 0;

VOID CountVirtualEvent() { g_virtual_events++; }

EFI_STATUS EFIAPI Read(RUNTIME_PROBE_PROTOCOL*, RUNTIME_PROBE_READING* Reading) {
  Reading->Pool = *g_pool;
  Reading->Linked = *g_linked;
  Reading->Changed = *g_changed;
  Reading->VirtualEvents = g_virtual_events;
  Reading->GoneVirtual = GoneVirtual() ? 1 : 0;
  Reading->PoolAddress = reinterpret_cast<UINT64>(g_pool);
  Reading->RuntimeServicesAddress = reinterpret_cast<UINT64>(RuntimeServices);
  Reading->TimeStatus = RuntimeServices->GetTime(&Reading->Time, nullptr);
  return EFI_SUCCESS;
}

constinit RUNTIME_PROBE_PROTOCOL g_probe = {Read};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  if (FindGuidHobData(RUNTIME_PROBE_FAIL_GUID, nullptr) != nullptr) return EFI_ABORTED;
  g_pool = static_cast<UINT64*>(AllocateZeroPool(EfiRuntimeServicesData, sizeof(UINT64)));
  if (g_pool == nullptr) return EFI_OUT_OF_RESOURCES;
  *g_pool = kProbePoolValue;
  g_changed = &g_changed_value;
  ConvertAtVirtualAddressChange(&g_pool);
  ConvertAtVirtualAddressChange(&g_changed);
  OnVirtualAddressChange(CountVirtualEvent);
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, RUNTIME_PROBE_PROTOCOL_GUID, &g_probe);
}
