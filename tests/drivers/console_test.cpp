// The console driver through its image: UCS-2 text to UTF-8 bytes on the
// runner's terminal with the cursor it implies, attributes and modes as
// control sequences, and keys decoded from the bytes typed there.
#include "drivers/platform_env.h"
#include "event/event_debug.h"
#include "handle/handle_debug.h"
#include "efi/protocol/simple_text.h"

namespace platform_test {
namespace {

class ConsoleDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_CONSOLE);
    out_ = Locate<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);
    in_ = Locate<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(in_, nullptr);
  }
  // What one call wrote to the terminal.
  template <typename Call>
  std::string Written(Call call) {
    const size_t before = Console().size();
    call();
    return Console().substr(before);
  }
  EFI_STATUS Out(const std::u16string& text) { return out_->OutputString(out_, const_cast<CHAR16*>(text.c_str())); }

  // Every key the driver yields for what was typed.
  std::vector<EFI_INPUT_KEY> Keys(const std::string& typed) {
    EXPECT_TRUE(host::FeedConsoleInput(typed.data(), typed.size()));
    std::vector<EFI_INPUT_KEY> keys;
    EFI_INPUT_KEY key{};
    // An escape byte at the very end is the Escape key only once a later look finds nothing more.
    for (int idle = 0; idle < 2;) {
      if (in_->ReadKeyStroke(in_, &key) == EFI_SUCCESS) {
        keys.push_back(key);
        idle = 0;
      } else {
        idle++;
      }
    }
    return keys;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out_ = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in_ = nullptr;
};

TEST_F(ConsoleDriverTest, TextBecomesUtf8AndMovesTheCursor) {
  EXPECT_EQ(Written([&] { EXPECT_EQ(Out(u"h\u00e9llo \u2713 \u2500\r\n"), EFI_SUCCESS); }),
            "h\xc3\xa9llo \xe2\x9c\x93 \xe2\x94\x80\r\n");
  EXPECT_EQ(out_->Mode->CursorColumn, 0);
  EXPECT_EQ(out_->Mode->CursorRow, 1);
  ASSERT_EQ(Out(u"abc"), EFI_SUCCESS);
  EXPECT_EQ(out_->Mode->CursorColumn, 3);
  // Backspace moves back, but not past the start of the line.
  EXPECT_EQ(Written([&] { EXPECT_EQ(Out(u"\b\b\b\b"), EFI_SUCCESS); }), "\b\b\b");
  EXPECT_EQ(out_->Mode->CursorColumn, 0);
  // A linefeed alone keeps the column.
  ASSERT_EQ(Out(u"xy\n"), EFI_SUCCESS);
  EXPECT_EQ(out_->Mode->CursorColumn, 2);
  EXPECT_EQ(out_->Mode->CursorRow, 2);
}

TEST_F(ConsoleDriverTest, TheCursorWrapsAtTheWidthAndStaysOnTheLastRow) {
  ASSERT_EQ(Out(std::u16string(85, u'x')), EFI_SUCCESS);
  EXPECT_EQ(out_->Mode->CursorColumn, 5);
  EXPECT_EQ(out_->Mode->CursorRow, 1);
  std::u16string lines;
  for (int i = 0; i < 40; i++) lines += u"line\r\n";
  ASSERT_EQ(Out(lines), EFI_SUCCESS);
  EXPECT_EQ(out_->Mode->CursorRow, 24);
  EXPECT_EQ(out_->Mode->CursorColumn, 0);
}

TEST_F(ConsoleDriverTest, CharactersATerminalCannotShowAreSkippedWithAWarning) {
  const std::u16string text = std::u16string(u"a") + char16_t(0x01) + u"b" + char16_t(0xD800) + u"c" + char16_t(0x7F);
  EXPECT_EQ(Written([&] { EXPECT_EQ(Out(text), EFI_WARN_UNKNOWN_GLYPH); }), "abc");
  EXPECT_EQ(out_->Mode->CursorColumn, 3);
  EXPECT_EQ(out_->TestString(out_, const_cast<CHAR16*>(text.c_str())), EFI_UNSUPPORTED);
  EXPECT_EQ(out_->TestString(out_, const_cast<CHAR16*>(u"fine \u00e9\r\n\b")), EFI_SUCCESS);
  EXPECT_EQ(out_->OutputString(out_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleDriverTest, AttributesModesAndTheCursorAreControlSequences) {
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->SetAttribute(out_, EFI_YELLOW | EFI_BACKGROUND_BLUE), EFI_SUCCESS); }),
            "\x1b[0;93;44m");
  EXPECT_EQ(out_->Mode->Attribute, INT32(EFI_YELLOW | EFI_BACKGROUND_BLUE));
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->SetAttribute(out_, EFI_TEXT_ATTR(EFI_RED, EFI_LIGHTGRAY)), EFI_SUCCESS); }),
            "\x1b[0;31;47m");
  EXPECT_EQ(out_->SetAttribute(out_, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->SetCursorPosition(out_, 9, 4), EFI_SUCCESS); }), "\x1b[5;10H");
  EXPECT_EQ(out_->Mode->CursorColumn, 9);
  EXPECT_EQ(out_->Mode->CursorRow, 4);
  EXPECT_EQ(out_->SetCursorPosition(out_, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out_->SetCursorPosition(out_, 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->EnableCursor(out_, FALSE), EFI_SUCCESS); }), "\x1b[?25l");
  EXPECT_EQ(out_->Mode->CursorVisible, FALSE);

  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out_->Mode->MaxMode, 2);
  ASSERT_EQ(out_->QueryMode(out_, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  ASSERT_EQ(out_->QueryMode(out_, 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(rows, 50u);
  EXPECT_EQ(out_->QueryMode(out_, 2, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->SetMode(out_, 1), EFI_SUCCESS); }), "\x1b[0;31;47m\x1b[2J\x1b[1;1H");
  EXPECT_EQ(out_->Mode->Mode, 1);
  EXPECT_EQ(out_->Mode->CursorRow, 0);
  EXPECT_EQ(out_->SetCursorPosition(out_, 0, 49), EFI_SUCCESS);
  EXPECT_EQ(out_->SetMode(out_, 2), EFI_UNSUPPORTED);
  // Reset: the default colours, mode 0, a clear screen and a visible cursor.
  EXPECT_EQ(Written([&] { EXPECT_EQ(out_->Reset(out_, FALSE), EFI_SUCCESS); }),
            "\x1b[0;37;40m\x1b[2J\x1b[1;1H\x1b[?25h");
  EXPECT_EQ(out_->Mode->Mode, 0);
  EXPECT_EQ(out_->Mode->Attribute, INT32(EFI_LIGHTGRAY));
}

struct KeyCase {
  const char* Name;
  std::string Typed;
  std::vector<std::pair<UINT16, CHAR16>> Keys;  // scan code, character
};

TEST_F(ConsoleDriverTest, TypedBytesBecomeKeys) {
  const KeyCase cases[] = {
      {"letters", "aZ", {{0, u'a'}, {0, u'Z'}}},
      {"enter as CR, LF or both", "\r\n\n\r", {{0, 13}, {0, 13}, {0, 13}}},
      {"backspace as DEL or BS", "\x7f\b", {{0, 8}, {0, 8}}},
      {"tab and control keys", "\t\x03", {{0, 9}, {0, 3}}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0}, {SCAN_DOWN, 0}, {SCAN_RIGHT, 0}, {SCAN_LEFT, 0}}},
      {"application-mode arrows and F1-F4", "\x1bOA\x1bOP\x1bOS", {{SCAN_UP, 0}, {SCAN_F1, 0}, {SCAN_F4, 0}}},
      {"editing keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F",
       {{SCAN_INSERT, 0}, {SCAN_DELETE, 0}, {SCAN_PAGE_UP, 0}, {SCAN_PAGE_DOWN, 0}, {SCAN_HOME, 0}, {SCAN_END, 0}}},
      {"function keys", "\x1b[15~\x1b[21~\x1b[24~", {{SCAN_F5, 0}, {SCAN_F10, 0}, {SCAN_F12, 0}}},
      {"modified arrow", "\x1b[1;5A", {{SCAN_UP, 0}}},
      {"unknown sequence dropped", "\x1b[99~x", {{0, u'x'}}},
      {"escape then a letter", "\x1bq", {{SCAN_ESC, 0}, {0, u'q'}}},
      {"escape at the end", "\x1b", {{SCAN_ESC, 0}}},
      {"UTF-8", "\xc3\xa9\xe2\x9c\x93", {{0, 0xE9}, {0, 0x2713}}},
      {"a cut UTF-8 sequence",
       "\xe2\x9c"
       "a",
       {{0, 0xFFFD}, {0, u'a'}}},
      {"beyond the BMP", "\xf0\x9f\x98\x80", {{0, 0xFFFD}}},
      {"an overlong form", "\xc0\xaf", {{0, 0xFFFD}}},
      {"a stray continuation byte", "\x80z", {{0, 0xFFFD}, {0, u'z'}}},
  };
  for (const KeyCase& c : cases) {
    const std::vector<EFI_INPUT_KEY> keys = Keys(c.Typed);
    ASSERT_EQ(keys.size(), c.Keys.size()) << c.Name;
    for (size_t i = 0; i < keys.size(); i++) {
      EXPECT_EQ(keys[i].ScanCode, c.Keys[i].first) << c.Name << " key " << i;
      EXPECT_EQ(keys[i].UnicodeChar, c.Keys[i].second) << c.Name << " key " << i;
    }
  }
}

// The terminal fell silent in the middle of a sequence (a line that lost
// bytes, or someone typing an escape by hand): the part is dropped, and what
// comes later is read as keys of its own, not as the rest of that sequence.
TEST_F(ConsoleDriverTest, ASequenceCutOffBySilenceIsDroppedAndTheNextBytesAreKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"\x1b[", "A"}, {"\x1bO", "P"}, {"\x1b[1;", "5"}, {"\x1b[2", "~"}};
  for (const auto& [cut, next] : cases) {
    EXPECT_TRUE(Keys(cut).empty()) << cut + 1;
    const std::vector<EFI_INPUT_KEY> keys = Keys(next);
    ASSERT_EQ(keys.size(), 1u) << cut + 1;
    EXPECT_EQ(keys[0].ScanCode, SCAN_NULL) << cut + 1;
    EXPECT_EQ(keys[0].UnicodeChar, CHAR16(next[0])) << cut + 1;
  }
}

// A NUL byte (Ctrl-Space on many terminals, or a break on a serial line)
// would be a key with neither a scan code nor a character.
TEST_F(ConsoleDriverTest, NulBytesMakeNoKey) {
  // The NUL inside the sequence breaks it: the letter after is a letter. A
  // NUL between CR and LF leaves them one Enter.
  const std::vector<EFI_INPUT_KEY> keys = Keys(std::string("a\0\0b\x1b[\0A\r\0\n", 11));
  ASSERT_EQ(keys.size(), 4u);
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(keys[i].ScanCode, SCAN_NULL) << i;
    EXPECT_EQ(keys[i].UnicodeChar, u"abA\r"[i]) << i;
  }
}

// Sequences make fewer keys than bytes, so one look may find more bytes than
// the key queue has room for: those must wait in the terminal, not be lost.
TEST_F(ConsoleDriverTest, MoreTypedThanTheKeyQueueHoldsIsDeliveredWhole) {
  std::string typed;
  for (int i = 0; i < 30; i++) typed += "\x1b[A";
  std::string letters;
  for (int i = 0; i < 100; i++) letters += char('a' + i % 26);
  typed += letters;
  const std::vector<EFI_INPUT_KEY> keys = Keys(typed);
  ASSERT_EQ(keys.size(), 130u);
  for (size_t i = 0; i < 30; i++) EXPECT_EQ(keys[i].ScanCode, SCAN_UP) << i;
  std::string got;
  for (size_t i = 30; i < keys.size(); i++) got += char(keys[i].UnicodeChar);
  EXPECT_EQ(got, letters);
}

TEST_F(ConsoleDriverTest, WaitForKeyIsSignalledWhenAKeyIsThere) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in_->ReadKeyStroke(in_, &key), EFI_NOT_READY);
  EXPECT_EQ(in_->ReadKeyStroke(in_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->CheckEvent(in_->WaitForKey), EFI_NOT_READY);
  ASSERT_TRUE(host::FeedConsoleInput("k", 1));
  UINTN index = 9;
  EFI_EVENT events[] = {in_->WaitForKey};
  ASSERT_EQ(BootServices->WaitForEvent(1, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(in_->ReadKeyStroke(in_, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  EXPECT_EQ(BootServices->CheckEvent(in_->WaitForKey), EFI_NOT_READY);
}

TEST_F(ConsoleDriverTest, ResetDropsWhatWasTyped) {
  ASSERT_TRUE(host::FeedConsoleInput("abc\x1b[", 5));
  EFI_INPUT_KEY key{};
  ASSERT_EQ(in_->ReadKeyStroke(in_, &key), EFI_SUCCESS);
  ASSERT_EQ(in_->Reset(in_, FALSE), EFI_SUCCESS);
  EXPECT_EQ(in_->ReadKeyStroke(in_, &key), EFI_NOT_READY);
  // The half sequence is gone too: what follows reads afresh.
  ASSERT_TRUE(host::FeedConsoleInput("A", 1));
  ASSERT_EQ(in_->ReadKeyStroke(in_, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_NULL);
  EXPECT_EQ(key.UnicodeChar, u'A');
}

TEST_F(ConsoleDriverTest, BothConsolesShareOneHandleWithTheTerminalsDevicePath) {
  EFI_HANDLE handles[4] = {};
  UINTN size = sizeof(handles);
  ASSERT_EQ(BootServices->LocateHandle(ByProtocol, const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID),
                                       nullptr, &size, handles),
            EFI_SUCCESS);
  ASSERT_EQ(size, sizeof(EFI_HANDLE));
  VOID* input = nullptr;
  EXPECT_EQ(
      BootServices->HandleProtocol(handles[0], const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), &input),
      EFI_SUCCESS);
  EXPECT_EQ(input, in_);
  VOID* path = nullptr;
  ASSERT_EQ(BootServices->HandleProtocol(handles[0], const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &path),
            EFI_SUCCESS);
  const auto* node = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
  EXPECT_EQ(node->Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(node->SubType, 4);  // vendor
  EXPECT_EQ(DevicePathNodeLength(node), 20);
  const EFI_GUID terminal = MakeGuid("58DD23B7-5AF6-47D8-86F0-DEF4DCC75AA1");
  EXPECT_TRUE(CompareGuid(reinterpret_cast<const EFI_GUID*>(node + 1), &terminal));
  EXPECT_TRUE(
      IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + 20)));
}

TEST_F(ConsoleDriverTest, ASecondConsoleOnTheSameTerminalFailsAndLeavesNothing) {
  // Its device path is taken: the install fails as a whole, and the driver
  // gives back its event before the core unloads it.
  const UINT64 events = LiveEventCount;
  const UINTN handles = CountHandlesSlow();
  EXPECT_EQ(Start(DRIVER_CONSOLE), EFI_ALREADY_STARTED);
  EXPECT_EQ(LiveEventCount, events);
  EXPECT_EQ(CountHandlesSlow(), handles);
  const char* why = "";
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  // The first console still works.
  EXPECT_EQ(Written([&] { EXPECT_EQ(Out(u"ok"), EFI_SUCCESS); }), "ok");
}

}  // namespace
}  // namespace platform_test
