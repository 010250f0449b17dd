// The driver-model protocols that ConnectController and DisconnectController
// call: the driver binding and the three override protocols.
#pragma once

#include "efi/device_path.h"

// Lays out four tables of function pointers that are found on handles by GUID and called with the
// table itself as first argument. A driver binding is used in the order Supported, Start, Stop:
// test a controller, take it, let it go. The override tables only influence which driver is tried
// first. Separately built drivers share these layouts, so the asserts pin them for 64-bit
// pointers.
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = MakeGuid("18A031AB-B443-4D1A-A5C0-0C09261E9F71");
inline constexpr EFI_GUID EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID = MakeGuid("6B30C738-A391-11D4-9A3B-0090273FC14D");
inline constexpr EFI_GUID EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID = MakeGuid("B1EE129E-DA36-4181-91F8-04A4923766A7");
inline constexpr EFI_GUID EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID =
    MakeGuid("3BC1B285-8A15-4A82-AABF-4D7D13FB3265");

struct EFI_DRIVER_BINDING_PROTOCOL;
// Must leave the controller as it found it, since many drivers may be asked in turn before one is
// started.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                         EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
// Serves two steps: a NumberOfChildren above zero destroys the listed child handles, and zero
// releases the controller itself, with ChildHandleBuffer unused.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Bindings with a higher Version are tried first. Padding follows: 24 + 4 rounds up to 32 for
  // the next handle.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL;
struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL {
  // Works as an iterator: DriverImageHandle goes in holding the previous answer, null at the
  // start, and comes back holding the next.
  EFI_STATUS(EFIAPI* GetDriver)
  (EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle);
  EFI_STATUS(EFIAPI* GetDriverPath)
  (EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE ControllerHandle,
   EFI_DEVICE_PATH_PROTOCOL** DriverImagePath);
  // Ties a path from GetDriverPath to the image loaded from it, so that GetDriver can return that
  // handle later.
  EFI_STATUS(EFIAPI* DriverLoaded)
  (EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE ControllerHandle,
   EFI_DEVICE_PATH_PROTOCOL* DriverImagePath, EFI_HANDLE DriverImageHandle);
};
static_assert(sizeof(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL) == 24);

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL;
struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL {
  // Returns a plain number, not a status; higher ranks earlier.
  UINT32(EFIAPI* GetVersion)(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL* This);
};
static_assert(sizeof(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL) == 8);

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL;
struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriver)(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE* DriverImageHandle);
};
static_assert(sizeof(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL) == 8);
