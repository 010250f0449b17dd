/*
 * Turns a format string and its arguments into text, in a caller's buffer or on a console. The
 * variadic functions only collect their arguments; the list versions pass them to FormatText,
 * where kFormatWideOutput selects UCS-2 output. Both console functions end in PrintList.
 */
#include "drivers/lib/print.h"

#include "diag/print.h"
#include "drivers/lib/driver.h"

UINTN FormatUcs2List(CHAR16* buffer, UINTN capacity, const CHAR8* format, va_list arguments) {
  return FormatText(buffer, capacity, kFormatWideOutput, format, arguments);
}

UINTN FormatUcs2(CHAR16* buffer, UINTN capacity, const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const UINTN n = FormatUcs2List(buffer, capacity, format, arguments);
  va_end(arguments);
  return n;
}

UINTN FormatAsciiList(CHAR8* buffer, UINTN capacity, const CHAR8* format, va_list arguments) {
  return FormatText(buffer, capacity, 0, format, arguments);
}

UINTN FormatAscii(CHAR8* buffer, UINTN capacity, const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const UINTN n = FormatAsciiList(buffer, capacity, format, arguments);
  va_end(arguments);
  return n;
}

namespace {

EFI_STATUS PrintList(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out, const CHAR8* format, va_list arguments) {
  if (out == nullptr) return EFI_NOT_READY;
  // On the stack, so printing needs no pool; the extra character leaves room for the NUL.
  CHAR16 text[kPrintMaximumLength + 1];
  FormatUcs2List(text, kPrintMaximumLength + 1, format, arguments);
  return out->OutputString(out, text);
}

}  // namespace

EFI_STATUS PrintTo(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out, const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const EFI_STATUS status = PrintList(out, format, arguments);
  va_end(arguments);
  return status;
}

EFI_STATUS Print(const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Before DriverEntry has kept the system table this passes a null console, which PrintList
  // answers with EFI_NOT_READY.
  const EFI_STATUS status = PrintList(SystemTable != nullptr ? SystemTable->ConOut : nullptr, format, arguments);
  va_end(arguments);
  return status;
}
