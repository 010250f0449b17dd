// Fuzzes the print engine with arbitrary format strings and arguments, and
// the decimal parser with arbitrary 2-byte strings.
//
// Input: a flags byte (bit 0: 2-byte output, bit 1: 2-byte format), a 16-bit
// buffer size, the length of a string area, 16 argument slots of 8 bytes,
// the string area, then the format. The format and every buffer sit in heap
// blocks of exactly their size, so a read or write past one is caught.
//
// Only a, s, S, g and t read through their argument. A format that holds one
// of those characters gets pointers into the string area (or NULL) in every
// slot; any other format gets the raw slot values, so that numbers, widths
// and precisions take any value.
//
// Each format is run in count-only mode and into the fuzzed buffer size; when
// the whole output is small it is also run into a buffer that holds it all,
// and the cut output must be the start of the whole one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/print.h"

namespace {

constexpr size_t kSlots = 16;
constexpr size_t kHeader = 4 + kSlots * 8;
// Room behind every string pointer: a GUID or a time is read whole.
constexpr size_t kPointee = 16;
// Whole outputs up to this many characters are compared with the cut ones.
constexpr UINTN kCompareLimit = 1u << 18;

void Require(bool condition) {
  if (!condition) std::abort();
}

UINT64 Le64(const uint8_t* p) {
  UINT64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

UINTN Format(std::vector<UINT8>* out, UINTN size, UINT32 flags, const UINT8* format, const UINT64 (&a)[kSlots]) {
  const UINTN char_size = (flags & kFormatWideOutput) != 0 ? 2 : 1;
  out->assign(size * char_size, 0xCC);
  VOID* buffer = size != 0 ? out->data() : nullptr;
  return FormatTextVariadic(buffer, size, flags, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                            a[10], a[11], a[12], a[13], a[14], a[15]);
}

// Reference decimal parse: blanks and tabs, zeros, then digits while the
// value fits in 64 bits.
void CheckDecimal(const CHAR16* text) {
  CHAR16* end = nullptr;
  UINT64 value = 1;
  const EFI_STATUS status = ParseDecimalText(text, &end, &value);
  const CHAR16* p = text;
  while (*p == u' ' || *p == u'\t') ++p;
  while (*p == u'0') ++p;
  unsigned __int128 v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + UINT64(*p - u'0');
    if (v > ~UINT64{0}) {
      Require(status == EFI_UNSUPPORTED && value == ~UINT64{0} && end == p);
      return;
    }
  }
  Require(status == EFI_SUCCESS && value == UINT64(v) && end == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const UINT32 flags = ((data[0] & 1) != 0 ? kFormatWideOutput : 0) | ((data[0] & 2) != 0 ? kFormatWideFormat : 0);
  const UINTN buffer_size = data[1] | UINTN(data[2]) << 8;
  const size_t area_length = data[3];
  if (size - kHeader < area_length) return 0;
  const uint8_t* area_bytes = data + kHeader;
  const uint8_t* format_bytes = area_bytes + area_length;
  const size_t format_length = size - kHeader - area_length;

  // The format, with a terminator of its own character size.
  const UINTN fmt_size = (flags & kFormatWideFormat) != 0 ? 2 : 1;
  const size_t chars = format_length / fmt_size;
  std::vector<UINT8> format(chars * fmt_size + fmt_size, 0);
  if (chars != 0) std::memcpy(format.data(), format_bytes, chars * fmt_size);

  // Every argument is read at most once per "%" or "*", so more than that
  // many slots are never read.
  bool reads_pointers = false;
  size_t reads = 0;
  for (size_t i = 0; i < chars; ++i) {
    const UINT16 c = fmt_size == 2 ? UINT16(format[2 * i] | format[2 * i + 1] << 8) : format[i];
    if (c == 0) break;
    if (c == '%' || c == '*') ++reads;
    if (c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't') reads_pointers = true;
  }
  if (reads > kSlots) return 0;

  // The string area ends in three zero bytes, so that a 1- or 2-byte string
  // from any offset ends inside it, and leaves kPointee bytes behind the
  // last offset handed out.
  std::vector<UINT8> area(area_length + 3 < kPointee ? kPointee : area_length + 3, 0);
  if (area_length != 0) std::memcpy(area.data(), area_bytes, area_length);
  UINT64 args[kSlots];
  for (size_t i = 0; i < kSlots; ++i) {
    const UINT64 raw = Le64(data + 4 + 8 * i);
    if (!reads_pointers) {
      args[i] = raw;
    } else if ((raw & 0xFF) == 0xFF) {
      args[i] = 0;
    } else {
      // Callers pass an EFI_TIME at its natural alignment.
      args[i] = reinterpret_cast<UINT64>(area.data() + (raw % (area.size() - kPointee + 1) & ~UINT64{3}));
    }
  }

  std::vector<UINT8> ignored;
  const UINTN whole = Format(&ignored, 0, flags | kFormatCountOnly, format.data(), args);
  std::vector<UINT8> cut;
  const UINTN written = Format(&cut, buffer_size, flags, format.data(), args);
  const UINTN out_size = (flags & kFormatWideOutput) != 0 ? 2 : 1;
  if (buffer_size == 0 || buffer_size > kFormatMaximumLength) {
    Require(written == 0);
  } else {
    // The result counts the characters before the NUL, which is in the buffer.
    Require(written < buffer_size);
    Require(cut[written * out_size] == 0 && (out_size == 1 || cut[written * out_size + 1] == 0));
    Require(written == (whole < buffer_size - 1 ? whole : buffer_size - 1));
    if (whole < kCompareLimit) {
      std::vector<UINT8> full;
      Require(Format(&full, whole + 1, flags, format.data(), args) == whole);
      Require(std::memcmp(full.data(), cut.data(), written * out_size) == 0);
    }
  }

  // The format bytes again as a 2-byte string for the decimal parser.
  std::vector<CHAR16> text(format_length / 2 + 1, 0);
  for (size_t i = 0; i + 1 < format_length; i += 2) text[i / 2] = CHAR16(format_bytes[i] | format_bytes[i + 1] << 8);
  CheckDecimal(text.data());
  return 0;
}
