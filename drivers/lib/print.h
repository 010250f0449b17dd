// Formatted text for drivers, through the core's print engine compiled into
// the image (diag/print.h: %a narrow text, %s UCS-2 text, %d %u %x with l for
// 64 bits, %g GUID, %r status, %t time, widths and flags).
#pragma once

#include <stdarg.h>

#include "efi/base.h"
#include "efi/protocol/simple_text.h"

// Longest text one Print call produces, in characters; longer output is cut.
inline constexpr UINTN kPrintMaximumLength = 512;

// Formats a narrow format string into a UCS-2 buffer of `capacity`
// characters (NUL included); returns the characters written.
UINTN FormatUcs2(CHAR16* buffer, UINTN capacity, const CHAR8* format, ...);
UINTN FormatUcs2List(CHAR16* buffer, UINTN capacity, const CHAR8* format, va_list arguments);
// Formats into a narrow buffer.
UINTN FormatAscii(CHAR8* buffer, UINTN capacity, const CHAR8* format, ...);
UINTN FormatAsciiList(CHAR8* buffer, UINTN capacity, const CHAR8* format, va_list arguments);

// Formats and writes to `out` (usually the system table's ConOut). Returns
// the output's status, EFI_NOT_READY without a console.
EFI_STATUS PrintTo(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out, const CHAR8* format, ...);
// PrintTo the system table's ConOut.
EFI_STATUS Print(const CHAR8* format, ...);
