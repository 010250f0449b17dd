// The console: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL and
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL on one handle, over a terminal that speaks
// UTF-8 and ANSI control sequences, with a vendor device path that names the
// terminal.
//
// Output: text is sent as UTF-8; CR, LF and backspace move the cursor as
// UEFI defines; characters a terminal cannot show (other control characters,
// the surrogate range) are skipped with EFI_WARN_UNKNOWN_GLYPH. The cursor
// position the protocol reports is the one the text produced, wrapping at
// the mode's width and staying on the last row as the terminal scrolls.
//
// Input: keys are decoded from the bytes the terminal sends (key_decoder.h)
// into a queue, whenever ReadKeyStroke or the WaitForKey event looks; an
// Escape byte with nothing after it is the Escape key once a later look
// finds nothing more.
#include "drivers/console/console_backend.h"
#include "drivers/console/key_decoder.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/text.h"
#include "efi/device_path.h"
#include "efi/protocol/simple_text.h"

namespace {

// --- Output ------------------------------------------------------------------

struct TextMode {
  UINT32 Columns;
  UINT32 Rows;
};
constexpr TextMode kModes[] = {{80, 25}, {80, 50}};
constexpr INT32 kModeCount = sizeof(kModes) / sizeof(kModes[0]);
constexpr UINTN kDefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

constinit SIMPLE_TEXT_OUTPUT_MODE g_mode = {kModeCount, 0, INT32(kDefaultAttribute), 0, 0, TRUE};

// Bytes gathered for one write to the terminal.
class OutputBuffer {
 public:
  void Add(const UINT8* bytes, UINTN n) {
    for (UINTN i = 0; i < n; i++) {
      if (used_ == sizeof(bytes_)) Flush();
      bytes_[used_++] = bytes[i];
    }
  }
  void Add(const CHAR8* text) {
    while (*text != 0) {
      const UINT8 byte = UINT8(*text++);
      Add(&byte, 1);
    }
  }
  void AddNumber(UINTN value) {
    CHAR8 digits[24];
    UINTN n = 0;
    do {
      digits[n++] = CHAR8('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n != 0) Add(reinterpret_cast<const UINT8*>(&digits[--n]), 1);
  }
  void Flush() {
    if (used_ != 0 && EFI_ERROR(ConsoleBackEndWrite(bytes_, used_))) failed_ = true;
    used_ = 0;
  }
  // The status of everything written: EFI_DEVICE_ERROR when a write failed.
  EFI_STATUS Finish() {
    Flush();
    return failed_ ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }

 private:
  UINT8 bytes_[256];
  UINTN used_ = 0;
  bool failed_ = false;
};

const TextMode& CurrentMode() { return kModes[g_mode.Mode]; }

bool Renderable(CHAR16 c) { return c >= 0x20 && c != 0x7F && !IsSurrogate(c) && c != 0xFFFF; }

// The ANSI colour number (0 to 7) of an EFI colour's low three bits.
UINTN AnsiColour(UINTN efi) {
  static constexpr UINT8 kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // black blue green cyan red magenta brown gray
  return kAnsi[efi & 7];
}

void AddAttribute(OutputBuffer& out, UINTN attribute) {
  const UINTN foreground = attribute & 0x0F;
  const UINTN background = (attribute >> 4) & 0x07;
  out.Add("\x1b[0;");
  out.AddNumber(((foreground & EFI_BRIGHT) != 0 ? 90 : 30) + AnsiColour(foreground));
  out.Add(";");
  out.AddNumber(40 + AnsiColour(background));
  out.Add("m");
}

void AddCursorPosition(OutputBuffer& out, UINTN column, UINTN row) {
  out.Add("\x1b[");
  out.AddNumber(row + 1);
  out.Add(";");
  out.AddNumber(column + 1);
  out.Add("H");
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  const TextMode& mode = CurrentMode();
  OutputBuffer out;
  bool unknown = false;
  for (const CHAR16* c = String; *c != 0; c++) {
    if (*c == CHAR_CARRIAGE_RETURN) {
      g_mode.CursorColumn = 0;
    } else if (*c == CHAR_LINEFEED) {
      if (UINT32(g_mode.CursorRow) + 1 < mode.Rows) g_mode.CursorRow++;
    } else if (*c == CHAR_BACKSPACE) {
      if (g_mode.CursorColumn == 0) continue;  // UEFI: no move back past the start of the line
      g_mode.CursorColumn--;
    } else if (!Renderable(*c)) {
      unknown = true;
      continue;
    } else {
      if (UINT32(g_mode.CursorColumn) + 1 >= mode.Columns) {
        // The terminal wraps after the last column, as the text does.
        g_mode.CursorColumn = 0;
        if (UINT32(g_mode.CursorRow) + 1 < mode.Rows) g_mode.CursorRow++;
      } else {
        g_mode.CursorColumn++;
      }
    }
    UINT8 bytes[3];
    out.Add(bytes, Utf8FromUcs2(*c, bytes));
  }
  const EFI_STATUS status = out.Finish();
  if (EFI_ERROR(status)) return status;
  return unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16* c = String; *c != 0; c++) {
    if (*c != CHAR_CARRIAGE_RETURN && *c != CHAR_LINEFEED && *c != CHAR_BACKSPACE && !Renderable(*c)) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  if (ModeNumber >= UINTN(kModeCount)) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = kModes[ModeNumber].Columns;
  *Rows = kModes[ModeNumber].Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  OutputBuffer out;
  AddAttribute(out, UINTN(g_mode.Attribute));
  out.Add("\x1b[2J\x1b[1;1H");
  g_mode.CursorColumn = 0;
  g_mode.CursorRow = 0;
  return out.Finish();
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  if (ModeNumber >= UINTN(kModeCount)) return EFI_UNSUPPORTED;
  g_mode.Mode = INT32(ModeNumber);
  return ClearScreen(This);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Attribute) {
  if ((Attribute & ~UINTN(0x7F)) != 0) return EFI_UNSUPPORTED;
  OutputBuffer out;
  AddAttribute(out, Attribute);
  const EFI_STATUS status = out.Finish();
  if (!EFI_ERROR(status)) g_mode.Attribute = INT32(Attribute);
  return status;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Column, UINTN Row) {
  const TextMode& mode = CurrentMode();
  if (Column >= mode.Columns || Row >= mode.Rows) return EFI_UNSUPPORTED;
  OutputBuffer out;
  AddCursorPosition(out, Column, Row);
  const EFI_STATUS status = out.Finish();
  if (EFI_ERROR(status)) return status;
  g_mode.CursorColumn = INT32(Column);
  g_mode.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN Visible) {
  OutputBuffer out;
  out.Add(Visible ? "\x1b[?25h" : "\x1b[?25l");
  const EFI_STATUS status = out.Finish();
  if (!EFI_ERROR(status)) g_mode.CursorVisible = Visible ? TRUE : FALSE;
  return status;
}

EFI_STATUS EFIAPI ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  g_mode.Attribute = INT32(kDefaultAttribute);
  g_mode.Mode = 0;
  const EFI_STATUS status = ClearScreen(This);
  if (EFI_ERROR(status)) return status;
  return EnableCursor(This, TRUE);
}

constinit EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL g_output = {
    ResetOutput,  OutputString, TestString,        QueryMode,    SetMode,
    SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &g_mode,
};

// --- Input -------------------------------------------------------------------

constexpr UINTN kKeyQueueCapacity = 64;

constinit KeyDecoder g_decoder = {};
constinit EFI_INPUT_KEY g_keys[kKeyQueueCapacity] = {};
constinit UINTN g_key_head = 0;  // next key to hand out
constinit UINTN g_key_count = 0;

// Queues keys that registrations of the extended protocol wait for.
void NoteTypedKey(const EFI_INPUT_KEY& key);

void Enqueue(const EFI_INPUT_KEY* keys, UINTN n) {
  for (UINTN i = 0; i < n; i++) {
    if (g_key_count == kKeyQueueCapacity) return;  // a full queue drops new keys, as a keyboard buffer does
    NoteTypedKey(keys[i]);
    g_keys[(g_key_head + g_key_count) % kKeyQueueCapacity] = keys[i];
    g_key_count++;
  }
}

// Reads what the terminal sent into the key queue. Called at TPL_NOTIFY.
// Only as many bytes are taken from the terminal as the queue has room for
// the keys they may make; the rest wait there for the next look.
void Poll() {
  UINT8 bytes[64];
  UINTN length = 0;
  bool looked = false, any = false;
  for (;;) {
    const UINTN room = (kKeyQueueCapacity - g_key_count) / KeyDecoder::kMaximumKeysPerByte;
    if (room == 0) break;
    looked = true;
    if (EFI_ERROR(ConsoleBackEndRead(bytes, room < sizeof(bytes) ? room : sizeof(bytes), &length)) || length == 0) {
      break;
    }
    any = true;
    for (UINTN i = 0; i < length; i++) {
      EFI_INPUT_KEY keys[KeyDecoder::kMaximumKeysPerByte];
      Enqueue(keys, g_decoder.Feed(bytes[i], keys));
    }
  }
  // A lone Escape is the key only when the terminal was asked and had nothing.
  if (looked && !any) {
    EFI_INPUT_KEY key;
    Enqueue(&key, g_decoder.Idle(&key));
  }
}

EFI_STATUS EFIAPI ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
  const EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
  // Whatever was typed before the reset is dropped.
  UINT8 bytes[64];
  UINTN length = 0;
  for (UINTN rounds = 0; rounds < 64; rounds++) {
    if (EFI_ERROR(ConsoleBackEndRead(bytes, sizeof(bytes), &length)) || length == 0) break;
  }
  g_decoder.Reset();
  g_key_head = 0;
  g_key_count = 0;
  BootServices->RestoreTPL(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
  if (g_key_count == 0) Poll();
  EFI_STATUS status = EFI_NOT_READY;
  if (g_key_count != 0) {
    *Key = g_keys[g_key_head];
    g_key_head = (g_key_head + 1) % kKeyQueueCapacity;
    g_key_count--;
    status = EFI_SUCCESS;
  }
  BootServices->RestoreTPL(old);
  return status;
}

constinit EFI_SIMPLE_TEXT_INPUT_PROTOCOL g_input = {ResetInput, ReadKeyStroke, nullptr};

// WaitForKey's notification: runs whenever someone waits on or checks it.
VOID EFIAPI OnWaitForKey(EFI_EVENT Event, VOID*) {
  if (g_key_count == 0) Poll();
  if (g_key_count != 0) BootServices->SignalEvent(Event);
}

// --- Extended input ------------------------------------------------------------
//
// The same keys with the state of the modifier and toggle keys. A terminal
// sends Ctrl and a letter as a control character; the extended protocol
// gives them back as the letter with Ctrl held, as a keyboard does (but for
// the control characters that are keys of their own: backspace, tab,
// linefeed and carriage return). Functions registered for a key are called
// at TPL_CALLBACK whenever it is typed, whether or not anyone reads it:
// while registrations exist, a timer looks at the terminal every 20 ms.

constexpr UINTN kMaximumKeyNotifications = 16;
constexpr UINT64 kNotifyPollPeriod = 20 * 10000;  // 20 ms in 100 ns units

struct KeyNotification {
  bool InUse;
  EFI_KEY_DATA Key;
  EFI_KEY_NOTIFY_FUNCTION Function;
};

constinit KeyNotification g_notifications[kMaximumKeyNotifications] = {};
constinit EFI_KEY_TOGGLE_STATE g_toggles = 0;
// Typed keys some registration matched, for the notification event.
constinit EFI_KEY_DATA g_notify_keys[kKeyQueueCapacity] = {};
constinit UINTN g_notify_head = 0;
constinit UINTN g_notify_count = 0;
constinit EFI_EVENT g_notify_event = nullptr;
constinit EFI_EVENT g_notify_poll = nullptr;

EFI_KEY_DATA KeyDataOf(const EFI_INPUT_KEY& key) {
  EFI_KEY_DATA data{key, {EFI_SHIFT_STATE_VALID, EFI_KEY_TOGGLE_STATE(EFI_TOGGLE_STATE_VALID | g_toggles)}};
  const CHAR16 c = key.UnicodeChar;
  if (key.ScanCode == SCAN_NULL && c >= 0x01 && c <= 0x1A && c != CHAR_BACKSPACE && c != CHAR_TAB &&
      c != CHAR_LINEFEED && c != CHAR_CARRIAGE_RETURN) {
    data.Key.UnicodeChar = CHAR16(u'a' + c - 1);
    data.KeyState.KeyShiftState |= EFI_LEFT_CONTROL_PRESSED;
  }
  return data;
}

// A registration matches a key of the same scan code and character, and of
// the same shift and toggle states where it gave them (their valid bits).
bool Matches(const EFI_KEY_DATA& registered, const EFI_KEY_DATA& typed) {
  if (registered.Key.ScanCode != typed.Key.ScanCode || registered.Key.UnicodeChar != typed.Key.UnicodeChar) {
    return false;
  }
  if ((registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) != 0 &&
      registered.KeyState.KeyShiftState != typed.KeyState.KeyShiftState) {
    return false;
  }
  return (registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) == 0 ||
         registered.KeyState.KeyToggleState == typed.KeyState.KeyToggleState;
}

// Called at TPL_NOTIFY for every key that enters the queue.
void NoteTypedKey(const EFI_INPUT_KEY& key) {
  const EFI_KEY_DATA data = KeyDataOf(key);
  for (const KeyNotification& n : g_notifications) {
    if (!n.InUse || !Matches(n.Key, data)) continue;
    if (g_notify_count < kKeyQueueCapacity) {
      g_notify_keys[(g_notify_head + g_notify_count) % kKeyQueueCapacity] = data;
      g_notify_count++;
      BootServices->SignalEvent(g_notify_event);
    }
    return;
  }
}

// Calls the functions registered for each noted key, at TPL_CALLBACK. A
// function may register or unregister: each slot is looked at again.
VOID EFIAPI OnKeysToNotify(EFI_EVENT, VOID*) {
  for (;;) {
    EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
    if (g_notify_count == 0) {
      BootServices->RestoreTPL(old);
      return;
    }
    EFI_KEY_DATA key = g_notify_keys[g_notify_head];
    g_notify_head = (g_notify_head + 1) % kKeyQueueCapacity;
    g_notify_count--;
    BootServices->RestoreTPL(old);
    for (UINTN i = 0; i < kMaximumKeyNotifications; i++) {
      old = BootServices->RaiseTPL(TPL_NOTIFY);
      const bool call = g_notifications[i].InUse && Matches(g_notifications[i].Key, key);
      const EFI_KEY_NOTIFY_FUNCTION function = g_notifications[i].Function;
      BootServices->RestoreTPL(old);
      if (call) {
        EFI_KEY_DATA copy = key;
        function(&copy);
      }
    }
  }
}

VOID EFIAPI OnNotifyPoll(EFI_EVENT, VOID*) {
  const EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
  Poll();
  BootServices->RestoreTPL(old);
}

EFI_STATUS EFIAPI ResetInputEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, BOOLEAN ExtendedVerification) {
  return ResetInput(nullptr, ExtendedVerification);
}

EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* KeyData) {
  if (KeyData == nullptr) return EFI_INVALID_PARAMETER;
  EFI_INPUT_KEY key{};
  const EFI_STATUS status = ReadKeyStroke(nullptr, &key);
  if (!EFI_ERROR(status)) *KeyData = KeyDataOf(key);
  return status;
}

EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_TOGGLE_STATE* KeyToggleState) {
  if (KeyToggleState == nullptr) return EFI_INVALID_PARAMETER;
  // Partial keystrokes (a modifier alone) cannot be seen in a terminal's bytes.
  if ((*KeyToggleState & EFI_TOGGLE_STATE_VALID) == 0 || (*KeyToggleState & EFI_KEY_STATE_EXPOSED) != 0) {
    return EFI_UNSUPPORTED;
  }
  g_toggles = *KeyToggleState & (EFI_SCROLL_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE);
  return EFI_SUCCESS;
}

UINTN RegistrationCount() {
  UINTN n = 0;
  for (const KeyNotification& k : g_notifications) n += k.InUse ? 1 : 0;
  return n;
}

EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* KeyData,
                                    EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, VOID** NotifyHandle) {
  if (KeyData == nullptr || KeyNotificationFunction == nullptr || NotifyHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
  KeyNotification* free_slot = nullptr;
  for (KeyNotification& n : g_notifications) {
    if (!n.InUse) {
      if (free_slot == nullptr) free_slot = &n;
      continue;
    }
    // The same function for the same key is registered once.
    if (n.Function == KeyNotificationFunction && n.Key.Key.ScanCode == KeyData->Key.ScanCode &&
        n.Key.Key.UnicodeChar == KeyData->Key.UnicodeChar &&
        n.Key.KeyState.KeyShiftState == KeyData->KeyState.KeyShiftState &&
        n.Key.KeyState.KeyToggleState == KeyData->KeyState.KeyToggleState) {
      *NotifyHandle = &n;
      BootServices->RestoreTPL(old);
      return EFI_SUCCESS;
    }
  }
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (free_slot != nullptr) {
    const bool first = RegistrationCount() == 0;
    *free_slot = KeyNotification{true, *KeyData, KeyNotificationFunction};
    *NotifyHandle = free_slot;
    status = EFI_SUCCESS;
    if (first) BootServices->SetTimer(g_notify_poll, TimerPeriodic, kNotifyPollPeriod);
  }
  BootServices->RestoreTPL(old);
  return status;
}

EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, VOID* NotificationHandle) {
  const EFI_TPL old = BootServices->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  for (KeyNotification& n : g_notifications) {
    if (&n != NotificationHandle || !n.InUse) continue;
    n = KeyNotification{};
    status = EFI_SUCCESS;
    if (RegistrationCount() == 0) BootServices->SetTimer(g_notify_poll, TimerCancel, 0);
  }
  BootServices->RestoreTPL(old);
  return status;
}

constinit EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL g_input_ex = {ResetInputEx,      ReadKeyStrokeEx,    nullptr, SetState,
                                                          RegisterKeyNotify, UnregisterKeyNotify};

// --- The handle ----------------------------------------------------------------

inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr EFI_GUID kTerminalDeviceGuid = MakeGuid("58DD23B7-5AF6-47D8-86F0-DEF4DCC75AA1");

struct ConsoleDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(ConsoleDevicePath) == 24);

constinit ConsoleDevicePath g_device_path = {
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}},
    kTerminalDeviceGuid,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

VOID CloseInputEvents() {
  EFI_EVENT* events[] = {&g_input.WaitForKey, &g_input_ex.WaitForKeyEx, &g_notify_event, &g_notify_poll};
  for (EFI_EVENT* event : events) {
    if (*event != nullptr) BootServices->CloseEvent(*event);
    *event = nullptr;
  }
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = ConsoleBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  OnDriverFailure(CloseInputEvents);
  status = BootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, nullptr, &g_input.WaitForKey);
  if (EFI_ERROR(status)) return status;
  status = BootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, nullptr, &g_input_ex.WaitForKeyEx);
  if (EFI_ERROR(status)) return status;
  status = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnKeysToNotify, nullptr, &g_notify_event);
  if (EFI_ERROR(status)) return status;
  status = BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnNotifyPoll, nullptr, &g_notify_poll);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &g_device_path,
      const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), &g_output,
      const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), &g_input,
      const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID), &g_input_ex, nullptr);
}
