// The formatted print engine: a compact formatter with width, precision and
// flag syntax plus the firmware directives %g (GUID), %t (time) and %r
// (EFI_STATUS name).
//
// Rules:
//   - it never allocates: the only storage is on the caller's stack;
//   - the buffer size counts characters and includes the terminating NUL;
//     output is cut at the last slot, which always receives the NUL;
//   - every argument is read from its own 8-byte slot, so 32-bit directives
//     take the low half of whatever the caller passed;
//   - buffers and format strings longer than kFormatMaximumLength characters
//     are refused (result 0).
#pragma once

#include <stdarg.h>

#include "efi/base.h"

// Flags of FormatText.
inline constexpr UINT32 kFormatWideOutput = 0x0040;  // output characters are 2 bytes
inline constexpr UINT32 kFormatWideFormat = 0x0100;  // format characters are 2 bytes
inline constexpr UINT32 kFormatCountOnly = 0x2000;   // write nothing, return the length

inline constexpr UINTN kFormatMaximumLength = 1000000;

// Formats into `Buffer` (BufferSize characters, NUL included) and returns the
// number of characters written before the NUL; in count-only mode the length
// the whole format produces. 0 when the call is refused.
UINTN FormatText(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, va_list Arguments);
UINTN FormatTextVariadic(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...);

// Writes `character` n times (nothing for n <= 0), never at or past `end`,
// as 1- or 2-byte characters; returns the new position.
UINT8* FillCharacters(UINT8* position, UINT8* end, INTN n, UINT16 character, UINTN character_size);

// 0 for a NULL string, Maximum 0 or an empty string; otherwise the index of
// the first NUL among the first Maximum characters, or Maximum.
UINTN BoundedWideLength(const CHAR16* String, UINTN Maximum);

// Parses a decimal number after blanks, tabs and leading zeros.
// EFI_INVALID_PARAMETER for a NULL string or value, or a string longer than
// kFormatMaximumLength; EFI_UNSUPPORTED (value 2^64 - 1) on overflow, with the
// end pointer at the digit that overflowed; otherwise EFI_SUCCESS with the end
// pointer at the first non-digit.
EFI_STATUS ParseDecimalText(const CHAR16* String, CHAR16** EndPointer, UINT64* Value);
