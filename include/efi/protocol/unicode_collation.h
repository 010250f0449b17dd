// Case-insensitive comparison and matching of UCS-2 text, and the
// conversion of FAT short names, for one language: the unicode-collation
// protocols (the second names its languages in RFC 4646, the first in ISO
// 639-2).
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_UNICODE_COLLATION_PROTOCOL_GUID = MakeGuid("1D85CD7F-F43D-11D2-9A0C-0090273FC14D");
inline constexpr EFI_GUID EFI_UNICODE_COLLATION2_PROTOCOL_GUID = MakeGuid("A4C751FC-23AE-4C3E-92E9-4964CF63F349");

struct EFI_UNICODE_COLLATION_PROTOCOL;
struct EFI_UNICODE_COLLATION_PROTOCOL {
  INTN(EFIAPI* StriColl)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str1, CHAR16* Str2);
  BOOLEAN(EFIAPI* MetaiMatch)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* String, CHAR16* Pattern);
  VOID(EFIAPI* StrLwr)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str);
  VOID(EFIAPI* StrUpr)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str);
  VOID(EFIAPI* FatToStr)(EFI_UNICODE_COLLATION_PROTOCOL* This, UINTN FatSize, CHAR8* Fat, CHAR16* String);
  BOOLEAN(EFIAPI* StrToFat)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* String, UINTN FatSize, CHAR8* Fat);
  CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56);
static_assert(offsetof(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages) == 48);
// The second form has the same layout.
typedef EFI_UNICODE_COLLATION_PROTOCOL EFI_UNICODE_COLLATION2_PROTOCOL;
