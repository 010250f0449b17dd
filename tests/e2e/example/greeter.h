// The greeter protocol: what the example driver offers the rest of the
// platform. Its GUID is the example's own.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID kGreeterProtocolGuid = MakeGuid("8E2B1C64-5A3F-4D17-B9E0-3C6A7D2F1E54");

struct GREETER_PROTOCOL {
  // Writes a greeting for `Name` into `Buffer` (`Capacity` characters, NUL included).
  EFI_STATUS(EFIAPI* Greet)(GREETER_PROTOCOL* This, const CHAR16* Name, CHAR16* Buffer, UINTN Capacity);
};
