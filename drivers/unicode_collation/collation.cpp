#include "drivers/unicode_collation/collation.h"

CHAR16 ToUpper(CHAR16 c) {
  if (c >= u'a' && c <= u'z') return CHAR16(c - 0x20);
  // The Latin-1 letters: a grave to thorn, but the division sign; y diaeresis
  // has its capital outside Latin-1 and stays.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return CHAR16(c - 0x20);
  return c;
}

CHAR16 ToLower(CHAR16 c) {
  if (c >= u'A' && c <= u'Z') return CHAR16(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return CHAR16(c + 0x20);
  return c;
}

INTN CompareIgnoringCase(const CHAR16* a, const CHAR16* b) {
  for (;; a++, b++) {
    const CHAR16 x = ToUpper(*a), y = ToUpper(*b);
    if (x != y || x == 0) return INTN(x) - INTN(y);
  }
}

namespace {

// Whether `c` is in the set that starts after the '[' at `*pattern`; moves
// *pattern past the closing ']'. False, with *pattern null, when the set is
// never closed.
bool InSet(CHAR16 c, const CHAR16** pattern) {
  const CHAR16* p = *pattern;
  bool found = false;
  CHAR16 previous = 0;
  for (; *p != 0 && *p != u']'; p++) {
    if (*p == u'-' && previous != 0 && p[1] != 0 && p[1] != u']') {
      if (c >= previous && c <= ToUpper(p[1])) found = true;
      previous = 0;
      p++;
      continue;
    }
    previous = ToUpper(*p);
    if (c == previous) found = true;
  }
  if (*p != u']') {
    *pattern = nullptr;
    return false;
  }
  *pattern = p + 1;
  return found;
}

}  // namespace

bool MatchPattern(const CHAR16* text, const CHAR16* pattern) {
  // The classic greedy walk: on a mismatch, go back to just after the last
  // '*' with one more character of the text taken by it.
  const CHAR16* star = nullptr;
  const CHAR16* resume = nullptr;
  for (;;) {
    if (*pattern == u'*') {
      star = ++pattern;
      resume = text;
      continue;
    }
    if (*text == 0) break;
    bool step = false;
    if (*pattern == u'?') {
      step = true;
      pattern++;
    } else if (*pattern == u'[') {
      const CHAR16* after = pattern + 1;
      step = InSet(ToUpper(*text), &after);
      if (after == nullptr) return false;
      if (step) pattern = after;
    } else if (*pattern != 0 && ToUpper(*pattern) == ToUpper(*text)) {
      step = true;
      pattern++;
    }
    if (step) {
      text++;
      continue;
    }
    if (star == nullptr) return false;
    pattern = star;
    text = ++resume;
  }
  while (*pattern == u'*') pattern++;
  return *pattern == 0;
}

void FatNameToText(UINTN fat_size, const CHAR8* fat, CHAR16* text) {
  UINTN i = 0;
  for (; i < fat_size && fat[i] != 0; i++) text[i] = CHAR16(UINT8(fat[i]));
  text[i] = 0;
}

bool TextToFatName(const CHAR16* text, UINTN fat_size, CHAR8* fat) {
  static constexpr CHAR16 kRefused[] = u"\"*+,/:;<=>?[\\]|";
  bool replaced = false;
  UINTN n = 0;
  for (; *text != 0 && n < fat_size; text++) {
    if (*text == u'.' || *text == u' ') continue;
    const CHAR16 c = ToUpper(*text);
    bool refused = c < 0x20 || c > 0x7E;
    for (const CHAR16* r = kRefused; *r != 0 && !refused; r++) refused = c == *r;
    fat[n++] = refused ? '_' : CHAR8(c);
    replaced = replaced || refused;
  }
  for (; n < fat_size; n++) fat[n] = 0;
  return replaced;
}
