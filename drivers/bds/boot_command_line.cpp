/*
 * Scans a space-separated command line once, left to right, and fills a BootCommandLine without
 * allocating: Options points into the caller's text, which must outlive the result. Words with
 * neither known prefix are stepped over, and a bare "--" ends the scan. Both GUID words go through
 * ParseGuidText. A refusal leaves a fixed text in *reason and whatever was parsed up to then in
 * *line.
 */
#include "drivers/bds/boot_command_line.h"

namespace {

INT32 HexDigit(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `text`, or false.
bool Hex(const CHAR8* text, UINTN digits, UINT64* value) {
  *value = 0;
  for (UINTN i = 0; i < digits; i++) {
    const INT32 d = HexDigit(text[i]);
    if (d < 0) return false;
    *value = *value << 4 | UINT64(d);
  }
  return true;
}

bool StartsWith(const CHAR8* word, UINTN length, const CHAR8* prefix, UINTN* prefix_length) {
  UINTN n = 0;
  while (prefix[n] != 0) {
    if (n == length || word[n] != prefix[n]) return false;
    n++;
  }
  *prefix_length = n;
  return true;
}

bool Refuse(const CHAR8** reason, const CHAR8* why) {
  *reason = why;
  return false;
}

}  // namespace

bool ParseGuidText(const CHAR8* text, UINTN length, EFI_GUID* guid) {
  // The length is tested first, so a shorter word is never indexed past its end.
  if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  UINT64 a, b, c, d, e;
  if (!Hex(text, 8, &a) || !Hex(text + 9, 4, &b) || !Hex(text + 14, 4, &c) || !Hex(text + 19, 4, &d) ||
      !Hex(text + 24, 12, &e)) {
    return false;
  }
  guid->Data1 = UINT32(a);
  guid->Data2 = UINT16(b);
  guid->Data3 = UINT16(c);
  guid->Data4[0] = UINT8(d >> 8);
  guid->Data4[1] = UINT8(d);
  // The last twelve digits sit in one value with the first byte highest: 0123456789AB gives 01 at
  // i = 0 (shift 40) and AB at i = 5 (shift 0).
  for (UINTN i = 0; i < 6; i++) guid->Data4[2 + i] = UINT8(e >> (8 * (5 - i)));
  return true;
}

bool ParseBootCommandLine(const CHAR8* text, UINTN length, BootCommandLine* line, const CHAR8** reason) {
  *line = BootCommandLine{};
  *reason = nullptr;
  UINTN end = 0;
  while (end < length && text[end] != 0) end++;
  UINTN at = 0;
  while (at < end) {
    while (at < end && text[at] == ' ') at++;
    UINTN word_end = at;
    while (word_end < end && text[word_end] != ' ') word_end++;
    const CHAR8* word = text + at;
    const UINTN word_length = word_end - at;
    // Only a word of exactly two dashes counts; "--x" is stepped over like other words. With
    // nothing after it, Options is non-null with length 0.
    if (word_length == 2 && word[0] == '-' && word[1] == '-') {
      UINTN options = word_end;
      while (options < end && text[options] == ' ') options++;
      line->Options = text + options;
      line->OptionsLength = end - options;
      return true;
    }
    UINTN prefix = 0;
    if (StartsWith(word, word_length, "boot=", &prefix)) {
      if (line->HasBoot) return Refuse(reason, "boot= is given twice");
      if (!ParseGuidText(word + prefix, word_length - prefix, &line->Boot)) {
        return Refuse(reason, "boot= does not hold a file GUID");
      }
      line->HasBoot = true;
    } else if (StartsWith(word, word_length, "initrd=", &prefix)) {
      if (line->HasInitrd) return Refuse(reason, "initrd= is given twice");
      if (!ParseGuidText(word + prefix, word_length - prefix, &line->Initrd)) {
        return Refuse(reason, "initrd= does not hold a file GUID");
      }
      line->HasInitrd = true;
    }
    at = word_end;
  }
  return true;
}
