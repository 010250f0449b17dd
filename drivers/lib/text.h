// Text helpers for UCS-2 strings (firmware text) and UTF-8 bytes (the host
// terminal).
#pragma once

#include "efi/base.h"

// Characters before the first NUL, looking at no more than `maximum`
// characters; `maximum` when there is none among them.
UINTN Ucs2Length(const CHAR16* text, UINTN maximum);
// Compares two NUL-terminated strings: <0, 0 or >0 as the first differing character.
INTN Ucs2Compare(const CHAR16* a, const CHAR16* b);

// The UTF-8 form of one UCS-2 character, in `out` (at least 3 bytes);
// returns the byte count. Characters of the surrogate range have no UCS-2
// meaning and are written as U+FFFD.
UINTN Utf8FromUcs2(CHAR16 character, UINT8* out);
inline bool IsSurrogate(CHAR16 character) { return character >= 0xD800 && character <= 0xDFFF; }

// An incremental UTF-8 decoder: feed bytes one at a time; each call gives a
// character when one is complete. Code points above U+FFFF, overlong forms,
// surrogates and stray bytes become U+FFFD.
struct Utf8Decoder {
  UINT32 Pending = 0;  // bits gathered so far
  UINT8 Needed = 0;    // continuation bytes still expected
  UINT8 Length = 0;    // length of the sequence being gathered
  // Returns true and sets *character when `byte` completes a character.
  // A stray byte in the middle of a sequence ends it with U+FFFD and starts
  // over: `*again` tells the caller to feed the same byte once more.
  bool Feed(UINT8 byte, CHAR16* character, bool* again);
};
inline constexpr CHAR16 kReplacementCharacter = 0xFFFD;
