// The unicode-collation protocols for English (collation.h holds the
// rules), so that file-system drivers can compare names without case.
#include "drivers/lib/driver.h"
#include "drivers/unicode_collation/collation.h"
#include "efi/protocol/unicode_collation.h"

namespace {

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* Str1, CHAR16* Str2) {
  // A null string sorts before a real one and two nulls are equal, so ("a", null) gives 1 and
  // (null, "a") gives -1.
  if (Str1 == nullptr || Str2 == nullptr) return Str1 == Str2 ? 0 : Str1 == nullptr ? -1 : 1;
  return CompareIgnoringCase(Str1, Str2);
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* String, CHAR16* Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  return MatchPattern(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* Str) {
  // Works in place, one character for one, so the length never changes; a null string ends the
  // loop at once.
  for (; Str != nullptr && *Str != 0; Str++) *Str = ToLower(*Str);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* Str) {
  for (; Str != nullptr && *Str != 0; Str++) *Str = ToUpper(*Str);
}

VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL*, UINTN FatSize, CHAR8* Fat, CHAR16* String) {
  // The caller must provide room for FatSize + 1 characters, since the size of String cannot be
  // checked here.
  if (Fat == nullptr || String == nullptr) return;
  FatNameToText(FatSize, Fat, String);
}

BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* String, UINTN FatSize, CHAR8* Fat) {
  // FALSE also means that no character was replaced, so it does not tell a null argument from a
  // clean conversion.
  if (String == nullptr || Fat == nullptr) return FALSE;
  return TextToFatName(String, FatSize, Fat) ? TRUE : FALSE;
}

constinit CHAR8 g_iso639_2[] = "eng";
constinit CHAR8 g_rfc4646[] = "en";
// Both tables share the same functions, which ignore the protocol pointer; only the form of the
// language code differs.
constinit EFI_UNICODE_COLLATION_PROTOCOL g_collation = {StriColl, MetaiMatch, StrLwr,   StrUpr,
                                                         FatToStr, StrToFat,   g_iso639_2};
constinit EFI_UNICODE_COLLATION2_PROTOCOL g_collation2 = {StriColl, MetaiMatch, StrLwr,  StrUpr,
                                                           FatToStr, StrToFat,   g_rfc4646};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  // A null handle asks for a new one, which then carries both protocols.
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&EFI_UNICODE_COLLATION_PROTOCOL_GUID), &g_collation,
      const_cast<EFI_GUID*>(&EFI_UNICODE_COLLATION2_PROTOCOL_GUID), &g_collation2, nullptr);
}
