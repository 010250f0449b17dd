#include "diag/print.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

constexpr const char* kStatusNames[] = {
    "Success",                 "Warning Unknown Glyph", "Warning Delete Failure",
    "Warning Write Failure",   "Warning Buffer Too Small", "Warning Stale Data",
};
constexpr UINTN kStatusNameCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);

// Indexed by the error value without its top bit; entry 0 is unused.
constexpr const char* kErrorNames[] = {
    nullptr,           "Load Error",      "Invalid Parameter",    "Unsupported",
    "Bad Buffer Size", "Buffer Too Small", "Not Ready",           "Device Error",
    "Write Protected", "Out of Resources", "Volume Corrupt",      "Volume Full",
    "No Media",        "Media changed",   "Not Found",            "Access Denied",
    "No Response",     "No mapping",      "Time out",             "Not started",
    "Already started", "Aborted",         "ICMP Error",           "TFTP Error",
    "Protocol Error",  "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",    "Reserved (29)",   "Reserved (30)",        "End of File",
    "Invalid Language", "Compromised Data",
};
constexpr UINTN kErrorNameCount = sizeof(kErrorNames) / sizeof(kErrorNames[0]);
static_assert(kErrorNameCount == 34);

// Size of the stack buffer for GUID, time and unnamed-status texts.
constexpr UINTN kSubFormatSize = 38;

// Characters are read byte by byte so that 2-byte strings need no alignment.
UINT16 ReadChar(const UINT8* p, UINTN size) { return size == 2 ? UINT16(p[0] | (p[1] << 8)) : p[0]; }

// Length of a NUL-terminated string of 1- or 2-byte characters, looking at
// no more than `maximum` characters.
UINTN MeasureString(const UINT8* s, UINTN size, UINTN maximum) {
  UINTN n = 0;
  while (n < maximum && ReadChar(s + n * size, size) != 0) ++n;
  return n;
}

// Where output goes: a bounded buffer, or only a count.
struct Sink {
  UINT8* Position;
  UINT8* Limit;  // the slot reserved for the NUL
  UINTN CharSize;
  bool CountOnly;
  bool Full;  // a character did not fit: the rest of the format is dropped
  UINTN Produced;

  bool AtLimit() const { return !CountOnly && (Full || Position >= Limit); }

  // Counts characters that are not written. Widths and precisions taken
  // from arguments can ask for more than a UINTN holds; the count then
  // stays at its maximum instead of wrapping to a small length.
  void Count(UINTN n) { Produced = n > ~UINTN{0} - Produced ? ~UINTN{0} : Produced + n; }

  void Put(UINT16 c) {
    if (Full) return;
    if (CountOnly) {
      Count(1);
      return;
    }
    if (Position + CharSize > Limit) {
      Full = true;
      return;
    }
    Position[0] = UINT8(c);
    if (CharSize == 2) Position[1] = UINT8(c >> 8);
    Position += CharSize;
    ++Produced;
  }

  // Writes `n` characters of `size` bytes each from `text` (a 1-byte
  // character gets a high byte of 0 in 2-byte output, a 2-byte one keeps its
  // low byte in 1-byte output), cut at the limit.
  void PutRun(const UINT8* text, UINTN n, UINTN size) {
    if (n == 0 || Full) return;
    if (CountOnly) {
      Count(n);
      return;
    }
    const UINTN room = UINTN(Limit - Position) / CharSize;
    if (n > room) {
      n = room;
      Full = true;
    }
    if (CharSize == 1) {
      if (size == 1) {
        for (UINTN i = 0; i < n; ++i) Position[i] = text[i];
      } else {
        for (UINTN i = 0; i < n; ++i) Position[i] = text[2 * i];
      }
    } else {
      for (UINTN i = 0; i < n; ++i) {
        Position[2 * i] = text[i * size];
        Position[2 * i + 1] = size == 2 ? text[i * size + 1] : 0;
      }
    }
    Position += n * CharSize;
    Produced += n;
  }

  void Fill(UINTN n, UINT16 c) {
    if (n == 0 || Full) return;
    if (CountOnly) {
      Count(n);
      return;
    }
    const INTN want = n > kFormatMaximumLength ? INTN(kFormatMaximumLength) + 1 : INTN(n);
    UINT8* before = Position;
    Position = FillCharacters(Position, Limit, want, c, CharSize);
    const UINTN written = UINTN(Position - before) / CharSize;
    Produced += written;
    if (written < n) Full = true;
  }
};

// Per-directive state, reset at every "%".
struct Directive {
  bool LeftJustify = false;
  bool Sign = false;
  bool Blank = false;
  bool Comma = false;
  bool Long = false;
  bool ZeroPad = false;
  bool WidthGiven = false;
  bool PrecisionGiven = false;
  UINTN Width = 0;
  UINTN Count = 1;
};

UINTN Shortfall(UINTN want, UINTN have) { return want > have ? want - have : 0; }

// Lays out a string field (a, s, S, c, g, t, r and literal characters).
void EmitString(Sink& out, const Directive& d, const UINT8* text, UINTN size, bool string_directive) {
  const UINTN bound = d.PrecisionGiven ? d.Count : kFormatMaximumLength;
  const UINTN length = text == nullptr ? 0 : MeasureString(text, size, bound);
  UINTN count = d.PrecisionGiven ? d.Count : (string_directive ? 0 : 1);
  if (count < length) count = length;
  if (!d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
  out.Fill(count - length, ' ');
  out.PutRun(text, length, size);
  if (d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
}

// Lays out a one-character field (%c and literal characters). A character
// that is NUL as written (0, or in 1-byte output one whose low byte is 0) is
// an empty field, as an empty string would be: written, it would end the
// text in the middle of the output.
void EmitCharacter(Sink& out, const Directive& d, UINT16 ch) {
  const bool nul = (out.CharSize == 2 ? ch : UINT8(ch)) == 0;
  const UINTN length = nul || (d.PrecisionGiven && d.Count == 0) ? 0 : 1;
  UINTN count = d.PrecisionGiven ? d.Count : length;
  if (count < length) count = length;
  if (!d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
  out.Fill(count - length, ' ');
  if (length != 0) out.Put(ch);
  if (d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
}

enum class Radix : UINT32 { Decimal = 10, Hex = 16 };

void EmitNumber(Sink& out, Directive d, UINT64 magnitude, bool negative, Radix radix) {
  char prefix = 0;
  if (negative) {
    prefix = '-';
  } else if (d.Sign) {
    prefix = '+';
  } else if (d.Blank) {
    prefix = ' ';
  }
  const bool comma = d.Comma && radix == Radix::Decimal;
  if (comma) {
    d.ZeroPad = false;
    d.Count = 1;
  }

  // Digits from the least significant end, with the group separators,
  // stored backwards so that they leave as one run.
  UINT8 digits[32];
  UINTN first = sizeof(digits);
  if (magnitude != 0 || !(d.PrecisionGiven && d.Count == 0 && !comma)) {
    UINTN in_group = 0;
    do {
      if (comma && in_group == 3) {
        digits[--first] = ',';
        in_group = 0;
      }
      if (radix == Radix::Hex) {
        digits[--first] = kDigits[magnitude & 0xF];
        magnitude >>= 4;
      } else {
        digits[--first] = kDigits[magnitude % 10];
        magnitude /= 10;
      }
      ++in_group;
    } while (magnitude != 0);
  }
  const UINTN digit_count = sizeof(digits) - first;
  UINTN length = digit_count;
  UINTN count = d.Count;
  if (prefix != 0) {
    ++length;
    if (count != ~UINTN{0}) ++count;  // a precision from an argument may already be the maximum
  }
  if (d.ZeroPad && !d.LeftJustify && d.WidthGiven && !d.PrecisionGiven) count = d.Width;
  if (count < length) count = length;

  if (!d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
  if (prefix != 0) out.Put(UINT8(prefix));
  out.Fill(count - length, '0');
  out.PutRun(digits + first, digit_count, 1);
  if (d.LeftJustify && d.WidthGiven) out.Fill(Shortfall(d.Width, count), ' ');
}

// Reads the next argument slot.
UINT64 NextArgument(va_list& args) { return va_arg(args, UINT64); }

struct FormatCursor {
  const UINT8* At;
  UINTN CharSize;
  UINT16 Peek() const { return ReadChar(At, CharSize); }
  void Advance() { At += CharSize; }
};

// Emits a line end for the "\n" or "\r" under the cursor and consumes its partner.
void EmitLineEnd(Sink& out, FormatCursor& f) {
  const UINT16 c = f.Peek();
  f.Advance();
  if (c == '\n') {
    if (f.Peek() == '\r') f.Advance();
    out.Put('\r');
    out.Put('\n');
  } else if (f.Peek() == '\n') {
    f.Advance();
    out.Put('\r');
    out.Put('\n');
  } else {
    out.Put('\r');
  }
}

// Parses a decimal run at the cursor, saturating far above any useful width.
UINTN ReadNumber(FormatCursor& f) {
  UINTN v = 0;
  for (UINT16 c = f.Peek(); c >= '0' && c <= '9'; c = f.Peek()) {
    if (v < kFormatMaximumLength * 10) v = v * 10 + (c - '0');
    f.Advance();
  }
  return v;
}

// Render the texts of %g and %t into the sub-format buffer.
void RenderGuid(char (&text)[kSubFormatSize], const EFI_GUID* g) {
  if (g == nullptr) {
    FormatTextVariadic(text, kSubFormatSize, 0, "<null guid>");
    return;
  }
  const UINT8* b = reinterpret_cast<const UINT8*>(g);
  const UINT32 data1 = UINT32(b[0]) | UINT32(b[1]) << 8 | UINT32(b[2]) << 16 | UINT32(b[3]) << 24;
  const UINT32 data2 = UINT32(b[4]) | UINT32(b[5]) << 8;
  const UINT32 data3 = UINT32(b[6]) | UINT32(b[7]) << 8;
  FormatTextVariadic(text, kSubFormatSize, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", UINT64(data1),
                     UINT64(data2), UINT64(data3), UINT64(b[8]), UINT64(b[9]), UINT64(b[10]), UINT64(b[11]),
                     UINT64(b[12]), UINT64(b[13]), UINT64(b[14]), UINT64(b[15]));
}

void RenderTime(char (&text)[kSubFormatSize], const EFI_TIME* t) {
  if (t == nullptr) {
    FormatTextVariadic(text, kSubFormatSize, 0, "<null time>");
    return;
  }
  FormatTextVariadic(text, kSubFormatSize, 0, "%02d/%02d/%04d  %02d:%02d", UINT64(t->Month), UINT64(t->Day),
                     UINT64(t->Year), UINT64(t->Hour), UINT64(t->Minute));
}

const char* StatusName(EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    const UINT64 index = status & ~kEfiErrorBit;
    return index != 0 && index < kErrorNameCount ? kErrorNames[index] : nullptr;
  }
  return status < kStatusNameCount ? kStatusNames[status] : nullptr;
}

}  // namespace

UINT8* FillCharacters(UINT8* position, UINT8* end, INTN n, UINT16 character, UINTN character_size) {
  for (; n > 0 && position + character_size <= end; --n) {
    position[0] = UINT8(character);
    if (character_size == 2) position[1] = UINT8(character >> 8);
    position += character_size;
  }
  return position;
}

UINTN BoundedWideLength(const CHAR16* String, UINTN Maximum) {
  if (String == nullptr || Maximum == 0) return 0;
  return MeasureString(reinterpret_cast<const UINT8*>(String), 2, Maximum);
}

UINTN FormatText(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, va_list Arguments) {
  const bool count_only = (Flags & kFormatCountOnly) != 0;
  const UINTN out_size = (Flags & kFormatWideOutput) != 0 ? 2 : 1;
  const UINTN fmt_size = (Flags & kFormatWideFormat) != 0 ? 2 : 1;

  if ((BufferSize != 0 || count_only) && Format == nullptr) return 0;
  if (BufferSize != 0 && !count_only && Buffer == nullptr) return 0;
  if (BufferSize > kFormatMaximumLength) return 0;
  if (Format == nullptr) return 0;
  if (MeasureString(static_cast<const UINT8*>(Format), fmt_size, kFormatMaximumLength + 1) > kFormatMaximumLength) {
    return 0;
  }
  if (BufferSize == 0 && !count_only) return 0;

  va_list args;
  va_copy(args, Arguments);

  UINT8* const start = static_cast<UINT8*>(Buffer);
  Sink out{start, count_only ? nullptr : start + (BufferSize - 1) * out_size, out_size, count_only, false, 0};
  FormatCursor f{static_cast<const UINT8*>(Format), fmt_size};

  while (f.Peek() != 0 && !out.AtLimit()) {
    const UINT16 c = f.Peek();
    if (c == '\n' || c == '\r') {
      EmitLineEnd(out, f);
      continue;
    }
    if (c != '%') {
      // A run of plain characters leaves in one piece.
      const UINT8* run = f.At;
      UINTN n = 0;
      for (UINT16 r = c; r != 0 && r != '%' && r != '\n' && r != '\r'; r = f.Peek()) {
        f.Advance();
        ++n;
      }
      out.PutRun(run, n, fmt_size);
      continue;
    }
    f.Advance();

    Directive d;
    bool after_dot = false;
    bool ended = false;
    for (;;) {
      const UINT16 p = f.Peek();
      if (p == 0) {
        ended = true;
        break;
      }
      if (p == '-') {
        d.LeftJustify = true;
      } else if (p == '+') {
        d.Sign = true;
      } else if (p == ' ') {
        d.Blank = true;
      } else if (p == ',') {
        d.Comma = true;
      } else if (p == 'l' || p == 'L') {
        d.Long = true;
      } else if (p == '.') {
        after_dot = true;
        d.PrecisionGiven = true;
        d.Count = 0;
      } else if (p == '*') {
        const UINT64 v = NextArgument(args);
        if (after_dot) {
          d.Count = UINTN(v);
          after_dot = false;
        } else {
          d.Width = UINTN(v);
          d.WidthGiven = true;
        }
      } else if (p >= '0' && p <= '9') {
        if (p == '0' && !after_dot) d.ZeroPad = true;
        const UINTN v = ReadNumber(f);
        if (after_dot) {
          d.Count = v;
          after_dot = false;
        } else if (p != '0' || v != 0) {
          d.Width = v;
          d.WidthGiven = true;
        }
        continue;  // ReadNumber left the cursor on the next character
      } else {
        break;
      }
      f.Advance();
    }
    if (ended) break;

    const UINT16 directive = f.Peek();
    char text[kSubFormatSize];
    switch (directive) {
      case 'a': {
        const auto* s = reinterpret_cast<const UINT8*>(UINTN(NextArgument(args)));
        EmitString(out, d, s != nullptr ? s : reinterpret_cast<const UINT8*>("<null string>"), 1, true);
        break;
      }
      case 's':
      case 'S': {
        const auto* s = reinterpret_cast<const UINT8*>(UINTN(NextArgument(args)));
        if (s != nullptr) {
          EmitString(out, d, s, 2, true);
        } else {
          EmitString(out, d, reinterpret_cast<const UINT8*>("<null string>"), 1, true);
        }
        break;
      }
      case 'c':
        EmitCharacter(out, d, UINT16(NextArgument(args)));
        break;
      case 'd': {
        const UINT64 raw = NextArgument(args);
        const INT64 v = d.Long ? INT64(raw) : INT64(INT32(UINT32(raw)));
        const bool negative = v < 0;
        EmitNumber(out, d, negative ? 0 - UINT64(v) : UINT64(v), negative, Radix::Decimal);
        break;
      }
      case 'u': {
        const UINT64 raw = NextArgument(args);
        d.Sign = false;
        EmitNumber(out, d, d.Long ? raw : UINT32(raw), false, Radix::Decimal);
        break;
      }
      case 'x':
      case 'X':
      case 'p': {
        const UINT64 raw = NextArgument(args);
        if (directive != 'x') d.ZeroPad = true;
        if (directive == 'p') {
          d.Long = true;
          d.Sign = false;
          d.Blank = false;
        }
        d.Comma = false;
        EmitNumber(out, d, d.Long ? raw : UINT32(raw), false, Radix::Hex);
        break;
      }
      case 'g':
        RenderGuid(text, reinterpret_cast<const EFI_GUID*>(UINTN(NextArgument(args))));
        EmitString(out, d, reinterpret_cast<const UINT8*>(text), 1, false);
        break;
      case 't':
        RenderTime(text, reinterpret_cast<const EFI_TIME*>(UINTN(NextArgument(args))));
        EmitString(out, d, reinterpret_cast<const UINT8*>(text), 1, false);
        break;
      case 'r': {
        const EFI_STATUS status = NextArgument(args);
        const char* name = StatusName(status);
        if (name != nullptr) {
          EmitString(out, d, reinterpret_cast<const UINT8*>(name), 1, false);
        } else {
          FormatTextVariadic(text, kSubFormatSize, 0, "%08X", UINT64(status));
          EmitString(out, d, reinterpret_cast<const UINT8*>(text), 1, false);
        }
        break;
      }
      case '\n':
      case '\r':
        EmitLineEnd(out, f);
        continue;
      default:
        EmitCharacter(out, d, directive);
        break;
    }
    f.Advance();
  }

  va_end(args);
  if (count_only) return out.Produced;
  out.Position[0] = 0;
  if (out_size == 2) out.Position[1] = 0;
  return out.Produced;
}

UINTN FormatTextVariadic(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...) {
  va_list args;
  va_start(args, Format);
  const UINTN n = FormatText(Buffer, BufferSize, Flags, Format, args);
  va_end(args);
  return n;
}

EFI_STATUS ParseDecimalText(const CHAR16* String, CHAR16** EndPointer, UINT64* Value) {
  if (String == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (BoundedWideLength(String, kFormatMaximumLength + 1) > kFormatMaximumLength) return EFI_INVALID_PARAMETER;
  const CHAR16* p = String;
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16*>(String);
  while (*p == u' ' || *p == u'\t') ++p;
  while (*p == u'0') ++p;
  *Value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    const UINT64 d = UINT64(*p - u'0');
    if (*Value > (~UINT64{0} - d) / 10) {
      *Value = ~UINT64{0};
      if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16*>(p);
      return EFI_UNSUPPORTED;
    }
    *Value = *Value * 10 + d;
  }
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16*>(p);
  return EFI_SUCCESS;
}
