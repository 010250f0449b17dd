// The rules of the unicode-collation driver, apart from the protocol so
// that tests can hold them against a model: English case for ASCII and the
// Latin-1 letters, the pattern language of MetaiMatch, and FAT short names.
#pragma once

#include "efi/base.h"

CHAR16 ToUpper(CHAR16 c);
CHAR16 ToLower(CHAR16 c);

// <0, 0 or >0 as the first pair of characters that differ once both are in
// upper case; a string that ends first is the lesser.
INTN CompareIgnoringCase(const CHAR16* a, const CHAR16* b);

// Whether the whole of `text` matches `pattern`, case ignored: '*' matches
// any run of characters (none too), '?' any one character, '[...]' one of
// the characters or ranges ("a-z") inside; any other character itself. A
// '[' that is never closed matches nothing. The work is bounded: no
// backtracking beyond the last '*'.
bool MatchPattern(const CHAR16* text, const CHAR16* pattern);

// A FAT short name of at most `fat_size` bytes (up to its first NUL) as
// UCS-2, ended by a NUL: `text` holds fat_size + 1 characters.
void FatNameToText(UINTN fat_size, const CHAR8* fat, CHAR16* text);
// UCS-2 text as a FAT short name of at most `fat_size` bytes (NUL-padded
// when shorter): upper case, '.' and ' ' left out, a character FAT names
// cannot hold becomes '_'. True when any character had to be replaced.
bool TextToFatName(const CHAR16* text, UINTN fat_size, CHAR8* fat);
