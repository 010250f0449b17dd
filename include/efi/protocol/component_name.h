// The names a driver gives itself and its controllers: the component-name
// protocols (the second takes RFC 4646 language codes, the first ISO 639-2).
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = MakeGuid("107A772C-D5E1-11D4-9A46-0090273FC14D");
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = MakeGuid("6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14");

struct EFI_COMPONENT_NAME_PROTOCOL;
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName);
  EFI_STATUS(EFIAPI* GetControllerName)
  (EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CHAR8* Language,
   CHAR16** ControllerName);
  CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);
// The second form has the same layout.
typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;
