/*
 * Checks the text formatter, the filler, the bounded wide length and the decimal parser against
 * fixed expectations, mostly through tables of cases. Format arguments travel as 64-bit values,
 * with pointers cast to integers, so that one row type can feed every directive. Each format row
 * runs twice, once into a guarded buffer and once in count-only mode, and both lengths must match
 * the expected text. The separate tests cover what a table row cannot: cuts at the buffer end,
 * counts that would wrap, refused arguments and mixed character sizes. Marker bytes around or
 * inside the buffers show whether a call wrote where it must not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/print.h"

namespace {

constexpr EFI_GUID kExitBootServicesGroup = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");
// The fields run year, month, day, hour, minute, and the %t row expects them as 03/07/2019, two
// spaces, then 14:05.
const EFI_TIME kMarch2019{2019, 3, 7, 14, 5, 0, 0, 0, 0, 0, 0};
const char16_t kWide[] = u"wide";

// Turns an address into an argument word. The table keeps only the number, so the object behind it
// must outlive the test run; string literals and the constants above do.
UINT64 P(const void* p) { return reinterpret_cast<UINT64>(p); }

// One row of the format table. Only the first four entries of args reach the formatter, so a row
// that needs a fifth would lose it silently.
struct Case {
  const char* name;
  const char* format;
  std::vector<UINT64> args;
  const char* expected;
};

// Formats into a buffer with one spare '#' byte after the size it reports, so a write one past the
// end changes that byte. Missing arguments are passed as zeros, which a variadic callee may leave
// unread. The returned count must equal the position of the NUL, so it excludes the terminator.
std::string Format1(const char* format, const std::vector<UINT64>& a, UINTN size = 256) {
  std::vector<char> buf(size + 1, '#');
  UINT64 v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < a.size() && i < 4; ++i) v[i] = a[i];
  const UINTN n = FormatTextVariadic(buf.data(), size, 0, format, v[0], v[1], v[2], v[3]);
  EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
  EXPECT_EQ(n, std::strlen(buf.data())) << "result is not the written length";
  return std::string(buf.data());
}

class FormatCases : public ::testing::TestWithParam<Case> {};

TEST_P(FormatCases, ProducesExpectedText) {
  const Case& c = GetParam();
  EXPECT_EQ(Format1(c.format, c.args), c.expected) << "format \"" << c.format << "\"";
  // Count-only mode agrees with what was written.
  UINT64 v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < c.args.size() && i < 4; ++i) v[i] = c.args[i];
  EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, c.format, v[0], v[1], v[2], v[3]),
            std::strlen(c.expected));
}

// UINT64(-42) has all its upper bits set, yet %d reads only the low 32 and prints -42; %ld reads
// all 64. Grouping commas cancel zero padding: 1234 in width 8 gives three blanks and 1,234. For
// strings a precision is both a cut and a minimum, so "ab" with .6 gains four blanks on the left.
// A status without a name prints its low 32 bits as eight hex digits: error 34 is 0x22, hence
// 00000022, with the top error bit gone.
const Case kCases[] = {
    {"Width", "[%5d]", {42}, "[   42]"},
    {"LeftJustify", "[%-5d]", {42}, "[42   ]"},
    {"LeftJustifyIgnoresZeroPad", "[%-05d]", {42}, "[42   ]"},
    {"LeftJustifyNegativeIgnoresZeroPad", "[%-05d]", {UINT64(-42)}, "[-42  ]"},
    {"ZeroPadNegative", "[%05d]", {UINT64(-42)}, "[-0042]"},
    {"PrecisionOnInteger", "[%.5d]", {42}, "[00042]"},
    {"PrecisionWithSign", "[%+.5d]", {42}, "[+00042]"},
    {"WidthWiderThanPrecision", "[%8.5d]", {42}, "[   00042]"},
    {"SignFlag", "[%+d]", {7}, "[+7]"},
    {"BlankFlag", "[% d]", {7}, "[ 7]"},
    {"SignWinsOverBlank", "[%+ d]", {7}, "[+7]"},
    {"UnsignedDropsSign", "[%+u]", {7}, "[7]"},
    {"Unsigned32", "%u", {0xFFFFFFFFull}, "4294967295"},
    {"NegativeDecimal32", "%d", {0xFFFFFFFFull}, "-1"},
    {"UpperHalfIgnoredWithoutLong", "%d", {0x1234567800000005ull}, "5"},
    {"LongDecimal", "%ld", {0x8000000000000000ull}, "-9223372036854775808"},
    {"LongUnsigned", "%lu", {~0ull}, "18446744073709551615"},
    {"CommaSevenDigits", "%,d", {1234567}, "1,234,567"},
    {"CommaNegative", "%,d", {UINT64(-1000)}, "-1,000"},
    {"CommaThreeDigits", "%,d", {999}, "999"},
    {"CommaDropsZeroPad", "[%0,8d]", {1234}, "[   1,234]"},
    {"HexIsCapital", "%x", {255}, "FF"},
    {"CapitalXZeroPads", "%8X", {31}, "0000001F"},
    {"Hex32OfMinusOne", "%x", {UINT64(-1)}, "FFFFFFFF"},
    {"LongHex", "%lx", {0x123456789ABCDEFull}, "123456789ABCDEF"},
    {"HexNoComma", "%,x", {0x123456}, "123456"},
    {"HexWithSign", "%+x", {255}, "+FF"},
    {"HexRegisterDump", "%016lx", {0xDEADBEEFull}, "00000000DEADBEEF"},
    {"Pointer", "%p", {0x40001000}, "40001000"},
    {"PointerDropsSign", "%+p", {0x10}, "10"},
    {"PrecisionZeroOnZero", "[%.0d]", {0}, "[]"},
    {"ZeroWithoutPrecision", "[%d]", {0}, "[0]"},
    {"StarWidth", "[%*d]", {6, 42}, "[    42]"},
    {"StarPrecision", "[%.*d]", {4, 42}, "[0042]"},
    {"NullAsciiString", "%a", {0}, "<null string>"},
    {"NullWideString", "%s", {0}, "<null string>"},
    {"AsciiString", "[%a]", {P("text")}, "[text]"},
    {"WideStringLowBytes", "[%S]", {P(kWide)}, "[wide]"},
    {"StringPrecisionCuts", "[%.2a]", {P("abcd")}, "[ab]"},
    {"StringPrecisionIsMinimum", "[%.6a]", {P("ab")}, "[    ab]"},
    {"StringWidth", "[%6a]", {P("ab")}, "[    ab]"},
    {"StringLeftWidth", "[%-6a]", {P("ab")}, "[ab    ]"},
    {"Character", "[%c%c]", {'o', 'k'}, "[ok]"},
    {"CharacterWidth", "[%3c]", {'z'}, "[  z]"},
    // A NUL character is an empty field: the text goes on after it.
    {"NulCharacterIsEmpty", "[%c%c]", {0, 'k'}, "[k]"},
    {"NulCharacterWidth", "[%3c]", {0}, "[   ]"},
    {"NulCharacterLeftWidth", "[%-2c|]", {0}, "[  |]"},
    {"NulCharacterPrecision", "[%.2c]", {0}, "[  ]"},
    {"NulLowByteIsEmptyInNarrowOutput", "[%c]", {0x4100}, "[]"},
    {"Guid", "%g", {P(&kExitBootServicesGroup)}, "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    {"NullGuid", "%g", {0}, "<null guid>"},
    {"Time", "%t", {P(&kMarch2019)}, "03/07/2019  14:05"},
    {"NullTime", "%t", {0}, "<null time>"},
    {"StatusSuccess", "%r", {EFI_SUCCESS}, "Success"},
    {"StatusNotFound", "%r", {EFI_NOT_FOUND}, "Not Found"},
    {"StatusLastError", "%r", {EFI_COMPROMISED_DATA}, "Compromised Data"},
    {"StatusWarning", "%r", {EFI_WARN_STALE_DATA}, "Warning Stale Data"},
    {"StatusErrorAboveTable", "%r", {EncodeError(34)}, "00000022"},
    {"StatusErrorOEMRange", "%r", {EFI_NOT_AVAILABLE_YET}, "00000002"},
    {"StatusBareTopBit", "%r", {kEfiErrorBit}, "00000000"},
    {"StatusUnnamedWarning", "%r", {7}, "00000007"},
    {"StatusWidth", "[%12r]", {EFI_SUCCESS}, "[     Success]"},
    {"PercentPercent", "100%%", {}, "100%"},
    {"UnknownDirective", "[%q]", {}, "[q]"},
    {"TrailingPercent", "end%", {}, "end"},
    {"TrailingFlagsAfterPercent", "end%-08", {}, "end"},
    {"LineFeed", "a\nb", {}, "a\r\nb"},
    {"LoneCarriageReturn", "a\rb", {}, "a\rb"},
    {"CarriageReturnLineFeed", "a\r\nb", {}, "a\r\nb"},
    {"LineFeedCarriageReturn", "a\n\rb", {}, "a\r\nb"},
    {"LineEndAfterPercent", "a%\nb", {}, "a\r\nb"},
    {"ArgumentsInOrder", "%d-%a-%x", {1, P("two"), 3}, "1-two-3"},
};

// The row's name becomes part of the test's name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Directives, FormatCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The buffer has nine bytes but the call is told eight: seven characters and the NUL fit, and the
// ninth byte must keep its marker.
TEST(FormatText, TruncatesIntoEightCharacterBuffer) {
  char buf[9];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(FormatTextVariadic(buf, 8, 0, "0123456789"), 7u);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(buf[8], '#');
  // A field cut at the limit ends the output; later text is dropped.
  std::memset(buf, '#', sizeof(buf));
  // The field is nine blanks and a 5. Seven blanks fill the room, so neither the digit nor the
  // following string appears.
  EXPECT_EQ(FormatTextVariadic(buf, 8, 0, "%10d%a", UINT64(5), P("x")), 7u);
  EXPECT_STREQ(buf, "       ");
  // A line end that does not fit is cut in the middle.
  EXPECT_EQ(FormatTextVariadic(buf, 3, 0, "a\nb"), 2u);
  // A line feed becomes two characters, and size 3 leaves room for two in all: the 'a' and the
  // carriage return.
  EXPECT_STREQ(buf, "a\r");
  // A one-character buffer holds only the NUL.
  EXPECT_EQ(FormatTextVariadic(buf, 1, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST(FormatText, CountOnlyIgnoresBufferSize) {
  char buf[4] = {'#', '#', '#', '#'};
  // The count is 5 for the field, 1 for the bar and 3 for the string, although the size passed is
  // only 2.
  EXPECT_EQ(FormatTextVariadic(buf, 2, kFormatCountOnly, "%5d|%a", UINT64(1), P("abc")), 9u);
  EXPECT_EQ(buf[0], '#') << "count-only wrote into the buffer";
  EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, "%,d", UINT64(1234567)), 9u);
}

// Widths and precisions read from arguments may ask for more characters than
// a UINTN counts: the count stays at the maximum instead of wrapping to a
// small length that a caller would size its buffer by.
TEST(FormatText, CountOnlySaturatesHugeFields) {
  // Two fields of 2^63 characters sum to 2^64, which wraps to 0 in 64 bits. The other rows also go
  // past the maximum, by a trailing character, a second number or a sign.
  const UINT64 half = UINT64{1} << 63;
  const UINT64 most = ~UINT64{0};
  struct {
    const char* format;
    UINT64 a, b, c, d;
  } cases[] = {
      {"%*d%*d", half, 3, half, 3},        // two fields of 2^63 characters
      {"%*a|", most, P("x"), 0, 0},        // a width of 2^64 - 1 and one more character
      {"%.*d%.*d", most - 1, 5, 2, 7},     // a precision of zeros, then more digits
      {"%+.*d|", most, 9, 0, 0},           // the sign adds to a maximum count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, c.format, c.a, c.b, c.c, c.d), most) << c.format;
  }
  // A huge field written into a buffer is cut at the buffer's end.
  char buf[8];
  // The fill has to stop at the buffer's end, not at the field's: only seven of the 2^63 blanks
  // are written, and the result is the written length, not the saturated count.
  EXPECT_EQ(FormatTextVariadic(buf, sizeof(buf), 0, "%*d%*d", half, UINT64(3), half, UINT64(3)), 7u);
  EXPECT_STREQ(buf, "       ");
}

// A refused call returns 0, the same as an empty result, so the '#' in the first byte is what
// proves that nothing was written, not even a NUL.
TEST(FormatText, RefusesBadArguments) {
  char buf[16];
  EXPECT_EQ(FormatTextVariadic(buf, sizeof(buf), 0, nullptr), 0u);
  EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, nullptr), 0u);
  // A null buffer is accepted only together with the count-only flag.
  EXPECT_EQ(FormatTextVariadic(nullptr, 16, 0, "abc"), 0u);
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(FormatTextVariadic(buf, 0, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], '#');
  // The size itself is checked against the limit, so the call is refused although the text is
  // short.
  EXPECT_EQ(FormatTextVariadic(buf, kFormatMaximumLength + 1, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], '#');

  // A format of exactly the maximum length is accepted; one more is refused.
  std::string longest(kFormatMaximumLength, 'z');
  EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, longest.c_str()), kFormatMaximumLength);
  longest.push_back('z');
  EXPECT_EQ(FormatTextVariadic(nullptr, 0, kFormatCountOnly, longest.c_str()), 0u);
}

TEST(FormatText, WideOutputAndWideFormat) {
  char16_t out[32];
  std::memset(out, 0xAB, sizeof(out));
  // Sizes and results count characters, not bytes: 32 is the length of the array. The result is 1
  // + 2 + 1 + 4 + 1 + 1 characters plus 2 for the line end, 12 in all.
  const UINTN n = FormatTextVariadic(out, 32, kFormatWideOutput | kFormatWideFormat, u"\u0416%d:%S:%a\n",
                                     UINT64(12), P(kWide), P("a"));
  EXPECT_EQ(std::u16string(out), std::u16string(u"\u0416" u"12:wide:a\r\n"));
  EXPECT_EQ(n, 12u);

  // Narrow format into wide output; the cut respects 2-byte characters.
  std::memset(out, 0xAB, sizeof(out));
  EXPECT_EQ(FormatTextVariadic(out, 4, kFormatWideOutput, "%x", UINT64(0xABCDE)), 3u);
  EXPECT_EQ(std::u16string(out), u"ABC");
  // The element just past the four given must still hold the 0xAB fill; a limit taken in the wrong
  // unit would overwrite it.
  EXPECT_EQ(out[4], 0xABAB);

  // Plain text cut at the limit, for each pair of character sizes.
  std::memset(out, 0xAB, sizeof(out));
  EXPECT_EQ(FormatTextVariadic(out, 4, kFormatWideOutput | kFormatWideFormat, u"\u0416bcdef"), 3u);
  EXPECT_EQ(std::u16string(out), u"\u0416bc");
  EXPECT_EQ(out[4], 0xABAB);
  std::memset(out, 0xAB, sizeof(out));
  EXPECT_EQ(FormatTextVariadic(out, 5, kFormatWideOutput, "abcdef%d", UINT64(1)), 4u);
  EXPECT_EQ(std::u16string(out), u"abcd");
  EXPECT_EQ(out[5], 0xABAB);
  char cut[8];
  std::memset(cut, '#', sizeof(cut));
  EXPECT_EQ(FormatTextVariadic(cut, 4, kFormatWideFormat, u"abcdef"), 3u);
  EXPECT_STREQ(cut, "abc");
  EXPECT_EQ(cut[4], '#');

  // In 2-byte output only the character 0 is NUL.
  char16_t wide_out[8];
  // 0x4100 has a zero low byte, so narrow output treats it as empty, but here it is kept whole.
  // Only the first argument vanishes, leaving three characters.
  EXPECT_EQ(FormatTextVariadic(wide_out, 8, kFormatWideOutput, "[%c%c]", UINT64(0), UINT64(0x4100)), 3u);
  EXPECT_EQ(std::u16string(wide_out), u"[\u4100]");

  // Wide format into narrow output keeps each character's low byte.
  char narrow[8];
  EXPECT_EQ(FormatTextVariadic(narrow, 8, kFormatWideFormat, u"ok%c", UINT64(u'!')), 3u);
  EXPECT_STREQ(narrow, "ok!");
}

TEST(FormatText, UnterminatedStringArgumentIsBoundedByPrecision) {
  // Four characters and no NUL: the precision keeps the reader inside them.
  const char bytes[4] = {'a', 'b', 'c', 'd'};
  // The heap block is exactly four bytes long, so a memory checker can catch a read of a fifth.
  char* exact = new char[4];
  std::memcpy(exact, bytes, 4);
  EXPECT_EQ(Format1("%.4a", {P(exact)}), "abcd");
  delete[] exact;
}

TEST(FillCharacters, StopsAtEndAndIgnoresNonPositiveCounts) {
  UINT8 buf[8];
  std::memset(buf, 0, sizeof(buf));
  // Nine characters are asked for but the end allows five. The return value points just past the
  // last one written, so calls can be chained.
  UINT8* p = FillCharacters(buf, buf + 5, 9, 'x', 1);
  EXPECT_EQ(p, buf + 5);
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(FillCharacters(buf, buf + 8, 0, 'y', 1), buf);
  EXPECT_EQ(FillCharacters(buf, buf + 8, -3, 'y', 1), buf);
  EXPECT_EQ(buf[0], 'x');
  // Two-byte characters never straddle the end.
  std::memset(buf, 0, sizeof(buf));
  // Five bytes hold two whole 2-byte characters; a third would need bytes 4 and 5, and byte 5 lies
  // past the end. The low byte is stored first.
  p = FillCharacters(buf, buf + 5, 9, 0x1234, 2);
  EXPECT_EQ(p, buf + 4);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(buf[4], 0);
}

TEST(BoundedWideLength, Cases) {
  EXPECT_EQ(BoundedWideLength(nullptr, 10), 0u);
  EXPECT_EQ(BoundedWideLength(u"abc", 0), 0u);
  EXPECT_EQ(BoundedWideLength(u"", 10), 0u);
  EXPECT_EQ(BoundedWideLength(u"abc", 10), 3u);
  const char16_t unterminated[2] = {u'x', u'y'};
  // No NUL follows the two characters, so the limit must be tested before the next one is read.
  EXPECT_EQ(BoundedWideLength(unterminated, 2), 2u);
}

// One row of the parser table; end_offset is the index in text of the first character the parser
// did not consume.
struct ParseCase {
  const char* name;
  const char16_t* text;
  EFI_STATUS status;
  UINT64 value;
  size_t end_offset;
};

class ParseDecimalCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecimalCases, ValueStatusAndEnd) {
  const ParseCase& c = GetParam();
  // Starts at a value no row expects, so a call that forgets to store its result fails.
  UINT64 value = 12345;
  CHAR16* end = nullptr;
  EXPECT_EQ(ParseDecimalText(c.text, &end, &value), c.status);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(end - c.text, ptrdiff_t(c.end_offset));
  // Without an end pointer the result is the same.
  value = 12345;
  EXPECT_EQ(ParseDecimalText(c.text, nullptr, &value), c.status);
  EXPECT_EQ(value, c.value);
}

// In the first row two blanks and four digits are consumed, so the end is 6, at the 'x'. On
// overflow the value becomes the maximum and the end stays on the digit that did not fit:
// 1844674407370955161 times 10 plus 6 is 2^64, so parsing stops at offset 19. Leading zeros do not
// count toward overflow, however many there are.
const ParseCase kParseCases[] = {
    {"BlanksZerosDigitsLetter", u"  0042x", EFI_SUCCESS, 42, 6},
    {"TabsSkipped", u"\t\t7", EFI_SUCCESS, 7, 3},
    {"NoDigits", u"  00abc", EFI_SUCCESS, 0, 4},
    {"Empty", u"", EFI_SUCCESS, 0, 0},
    {"Maximum", u"18446744073709551615", EFI_SUCCESS, ~0ull, 20},
    {"OverflowByOne", u"18446744073709551616", EFI_UNSUPPORTED, ~0ull, 19},
    {"OverflowLong", u"99999999999999999999", EFI_UNSUPPORTED, ~0ull, 19},
    {"ManyLeadingZeros", u"0000000000000000000000001", EFI_SUCCESS, 1, 25},
};

INSTANTIATE_TEST_SUITE_P(Parse, ParseDecimalCases, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseDecimalText, RefusesNullAndOverlongInput) {
  UINT64 value = 5;
  EXPECT_EQ(ParseDecimalText(nullptr, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseDecimalText(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // One digit more than the limit is an invalid parameter, not an overflow. Unlike an overflow,
  // which stores the maximum and an end, the refusal leaves both outputs as they were.
  std::u16string longest(kFormatMaximumLength + 1, u'1');
  CHAR16* end = nullptr;
  EXPECT_EQ(ParseDecimalText(longest.c_str(), &end, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(end, nullptr) << "refused call touched the end pointer";
}

}  // namespace
