// Support of runtime drivers: services that must keep working after
// ExitBootServices, and after the operating system moved runtime memory to
// virtual addresses with SetVirtualAddressMap.
//
// A runtime driver calls InitializeRuntimeDriver from DriverMain, registers
// every pointer of its data that holds an address of runtime memory and was
// set while it ran (the linker's relocations already cover the pointers in
// its initialised data), and checks AtRuntime where boot services would be
// needed:
//
//   constinit Store* g_store = nullptr;
//   ...
//   g_store = AllocateZeroPool(EfiRuntimeServicesData, ...);
//   ConvertAtVirtualAddressChange(&g_store);
//
// The library converts the driver's SystemTable and RuntimeServices
// pointers itself and clears BootServices at ExitBootServices.
#pragma once

#include "efi/tables.h"

// Most pointers one driver may register.
inline constexpr UINTN kMaximumConvertedPointers = 32;

// Creates the exit-boot-services and virtual-address-change events.
EFI_STATUS InitializeRuntimeDriver();

// True once ExitBootServices has signalled its event.
bool AtRuntime();
// True once SetVirtualAddressMap has converted this driver's pointers.
bool GoneVirtual();

// Registers `*pointer` (null allowed) to be converted when the virtual
// address change is signalled. EFI_OUT_OF_RESOURCES past the capacity.
EFI_STATUS ConvertAtVirtualAddressChange(VOID** pointer);
template <typename T>
EFI_STATUS ConvertAtVirtualAddressChange(T** pointer) {
  return ConvertAtVirtualAddressChange(reinterpret_cast<VOID**>(pointer));
}

// The lock of a runtime service's state: during boot services a raised
// priority level (so that a notification cannot see the state half
// changed), after ExitBootServices nothing, since only the caller runs.
//
//   EFI_STATUS EFIAPI GetTime(...) { RuntimeLock lock(TPL_NOTIFY); ... }
class RuntimeLock {
 public:
  explicit RuntimeLock(EFI_TPL level);
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

 private:
  EFI_TPL old_ = 0;
  bool raised_ = false;
};

// A function of the driver run at ExitBootServices (boot services still
// work) or at the virtual address change (only ConvertPointer, before the
// registered pointers are converted). One of each.
typedef VOID (*RuntimeDriverHook)();
VOID OnExitBootServices(RuntimeDriverHook hook);
VOID OnVirtualAddressChange(RuntimeDriverHook hook);
