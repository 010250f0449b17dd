/*
 * Carries a runtime driver through two events: the end of boot services and the move to virtual
 * addresses. InitializeRuntimeDriver creates both events; each handler runs the driver's hook
 * first and then changes the shared state that the queries and RuntimeLock read.
 */
#include "drivers/lib/runtime.h"

#include "drivers/lib/driver.h"

namespace {

// Lets ConvertPointer accept a null pointer, so a registered pointer may still be unset when the
// addresses change.
inline constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

constinit bool g_at_runtime = false;
constinit bool g_gone_virtual = false;
constinit EFI_EVENT g_exit_event = nullptr;
constinit EFI_EVENT g_virtual_event = nullptr;
constinit VOID** g_pointers[kMaximumConvertedPointers] = {};
constinit UINTN g_pointer_count = 0;
constinit RuntimeDriverHook g_exit_hook = nullptr;
constinit RuntimeDriverHook g_virtual_hook = nullptr;

VOID EFIAPI OnExit(EFI_EVENT, VOID*) {
  // Runs before BootServices is cleared, because the hook may still call boot services.
  if (g_exit_hook != nullptr) g_exit_hook();
  g_at_runtime = true;
  BootServices = nullptr;
}

VOID EFIAPI OnVirtual(EFI_EVENT, VOID*) {
  if (g_virtual_hook != nullptr) g_virtual_hook();
  EFI_CONVERT_POINTER convert = RuntimeServices->ConvertPointer;
  for (UINTN i = 0; i < g_pointer_count; i++) convert(EFI_OPTIONAL_PTR, g_pointers[i]);
  // The tables last: the calls above go through them.
  convert(EFI_OPTIONAL_PTR, reinterpret_cast<VOID**>(&SystemTable));
  convert(EFI_OPTIONAL_PTR, reinterpret_cast<VOID**>(&RuntimeServices));
  g_gone_virtual = true;
}

// A driver that fails to start leaves no event that would call into its
// unloaded image.
VOID CloseEvents() {
  // Either event can be null here, since this also runs when creating the second one failed.
  if (g_virtual_event != nullptr) BootServices->CloseEvent(g_virtual_event);
  if (g_exit_event != nullptr) BootServices->CloseEvent(g_exit_event);
  g_virtual_event = nullptr;
  g_exit_event = nullptr;
}

}  // namespace

EFI_STATUS InitializeRuntimeDriver() {
  // The exit event doubles as the mark that set-up is done, so a repeated call creates no second
  // pair and registers no second failure hook.
  if (g_exit_event != nullptr) return EFI_SUCCESS;
  EFI_STATUS status =
      BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExit, nullptr, &g_exit_event);
  if (EFI_ERROR(status)) return status;
  status =
      BootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtual, nullptr, &g_virtual_event);
  if (EFI_ERROR(status)) {
    CloseEvents();
    return status;
  }
  OnDriverFailure(CloseEvents);
  return EFI_SUCCESS;
}

bool AtRuntime() { return g_at_runtime; }
bool GoneVirtual() { return g_gone_virtual; }

EFI_STATUS ConvertAtVirtualAddressChange(VOID** pointer) {
  // A pointer listed twice would be converted twice, the second time from an already virtual
  // address. Searching before the capacity test also lets a repeat succeed when the list is full.
  for (UINTN i = 0; i < g_pointer_count; i++) {
    if (g_pointers[i] == pointer) return EFI_SUCCESS;
  }
  if (g_pointer_count == kMaximumConvertedPointers) return EFI_OUT_OF_RESOURCES;
  g_pointers[g_pointer_count++] = pointer;
  return EFI_SUCCESS;
}

VOID OnExitBootServices(RuntimeDriverHook hook) { g_exit_hook = hook; }
VOID OnVirtualAddressChange(RuntimeDriverHook hook) { g_virtual_hook = hook; }

RuntimeLock::RuntimeLock(EFI_TPL level) {
  // When no level is raised, raised_ stays false and the destructor leaves BootServices alone.
  if (BootServices != nullptr && !g_at_runtime) {
    old_ = BootServices->RaiseTPL(level);
    raised_ = true;
  }
}

RuntimeLock::~RuntimeLock() {
  if (raised_) BootServices->RestoreTPL(old_);
}
