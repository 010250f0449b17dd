/*
 * Measures and compares UCS-2 text and converts between UCS-2 and UTF-8. The decoder takes one
 * byte per Feed call and keeps an unfinished sequence in its fields between calls; what does not
 * form one valid UCS-2 character comes out as kReplacementCharacter.
 */
#include "drivers/lib/text.h"

UINTN Ucs2Length(const CHAR16* text, UINTN maximum) {
  UINTN n = 0;
  while (n < maximum && text[n] != 0) n++;
  return n;
}

INTN Ucs2Compare(const CHAR16* a, const CHAR16* b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return INTN(*a) - INTN(*b);
}

UINTN Utf8FromUcs2(CHAR16 character, UINT8* out) {
  if (IsSurrogate(character)) character = kReplacementCharacter;
  if (character < 0x80) {
    out[0] = UINT8(character);
    return 1;
  }
  // For example, 0xE9 gives the bytes 0xC3 0xA9.
  if (character < 0x800) {
    out[0] = UINT8(0xC0 | (character >> 6));
    out[1] = UINT8(0x80 | (character & 0x3F));
    return 2;
  }
  out[0] = UINT8(0xE0 | (character >> 12));
  out[1] = UINT8(0x80 | ((character >> 6) & 0x3F));
  out[2] = UINT8(0x80 | (character & 0x3F));
  return 3;
}

bool Utf8Decoder::Feed(UINT8 byte, CHAR16* character, bool* again) {
  *again = false;
  if (Needed != 0) {
    if ((byte & 0xC0) != 0x80) {
      // The sequence ended early: report it, then read this byte anew.
      Needed = 0;
      *again = true;
      *character = kReplacementCharacter;
      return true;
    }
    Pending = (Pending << 6) | (byte & 0x3F);
    if (--Needed != 0) return false;
    // The minimum rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80. For four bytes it
    // exceeds 0xFFFF, so such a sequence always yields one replacement character.
    const UINT32 minimum = Length == 2 ? 0x80 : Length == 3 ? 0x800 : 0x10000;
    const bool valid = Pending >= minimum && Pending <= 0xFFFF && !(Pending >= 0xD800 && Pending <= 0xDFFF);
    *character = valid ? CHAR16(Pending) : kReplacementCharacter;
    return true;
  }
  if (byte < 0x80) {
    *character = CHAR16(byte);
    return true;
  }
  if ((byte & 0xE0) == 0xC0) {
    Pending = byte & 0x1F;
    Needed = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    Pending = byte & 0x0F;
    Needed = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    Pending = byte & 0x07;
    Needed = 3;
  } else {
    *character = kReplacementCharacter;
    return true;
  }
  // Keeps the full length for the overlong test, since Needed has counted down to 0 by then.
  Length = UINT8(Needed + 1);
  return false;
}
