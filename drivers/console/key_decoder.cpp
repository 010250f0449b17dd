#include "drivers/console/key_decoder.h"

namespace {

EFI_INPUT_KEY Scan(UINT16 code) { return EFI_INPUT_KEY{code, CHAR_NULL}; }
EFI_INPUT_KEY Character(CHAR16 c) { return EFI_INPUT_KEY{SCAN_NULL, c}; }

// Keys of "CSI n ~".
UINT16 TildeKey(UINTN n) {
  switch (n) {
    case 1:
    case 7: return SCAN_HOME;
    case 2: return SCAN_INSERT;
    case 3: return SCAN_DELETE;
    case 4:
    case 8: return SCAN_END;
    case 5: return SCAN_PAGE_UP;
    case 6: return SCAN_PAGE_DOWN;
    case 11: return SCAN_F1;
    case 12: return SCAN_F2;
    case 13: return SCAN_F3;
    case 14: return SCAN_F4;
    case 15: return SCAN_F5;
    case 17: return SCAN_F6;
    case 18: return SCAN_F7;
    case 19: return SCAN_F8;
    case 20: return SCAN_F9;
    case 21: return SCAN_F10;
    case 23: return SCAN_F11;
    case 24: return SCAN_F12;
    default: return SCAN_NULL;
  }
}

// Keys of a final letter, shared by CSI and SS3.
UINT16 LetterKey(UINT8 final) {
  switch (final) {
    case 'A': return SCAN_UP;
    case 'B': return SCAN_DOWN;
    case 'C': return SCAN_RIGHT;
    case 'D': return SCAN_LEFT;
    case 'H': return SCAN_HOME;
    case 'F': return SCAN_END;
    case 'P': return SCAN_F1;
    case 'Q': return SCAN_F2;
    case 'R': return SCAN_F3;
    case 'S': return SCAN_F4;
    default: return SCAN_NULL;
  }
}

}  // namespace

UINTN KeyDecoder::FinishCsi(UINT8 final, EFI_INPUT_KEY* keys) {
  state_ = State::Ground;
  const UINT16 code = final == '~' ? TildeKey(parameter_) : LetterKey(final);
  if (code == SCAN_NULL) return 0;  // a sequence of no key: dropped
  keys[0] = Scan(code);
  return 1;
}

UINTN KeyDecoder::FinishSs3(UINT8 final, EFI_INPUT_KEY* keys) {
  state_ = State::Ground;
  const UINT16 code = LetterKey(final);
  if (code == SCAN_NULL) return 0;
  keys[0] = Scan(code);
  return 1;
}

UINTN KeyDecoder::Ground(UINT8 byte, EFI_INPUT_KEY* keys) {
  if (byte >= 0x80 || utf8_.Needed != 0) {
    CHAR16 c = 0;
    bool again = false;
    if (!utf8_.Feed(byte, &c, &again)) return 0;
    after_carriage_return_ = false;
    keys[0] = Character(c);
    // A sequence cut short: the byte that cut it is read anew (the decoder
    // is idle now, so this goes no deeper).
    return again ? 1 + Ground(byte, keys + 1) : 1;
  }
  // A NUL (Ctrl-Space on many terminals, the filler telnet sends after a
  // carriage return, a break on a serial line) would be a key with neither
  // a scan code nor a character; it changes nothing.
  if (byte == 0) return 0;
  const bool after_cr = after_carriage_return_;
  after_carriage_return_ = false;
  if (byte == 0x1B) {
    state_ = State::Escape;
    return 0;
  }
  CHAR16 c = byte;
  if (byte == '\r') {
    after_carriage_return_ = true;
  } else if (byte == '\n') {
    // Enter is a carriage return, whether the terminal sends CR, LF or both.
    if (after_cr) return 0;
    c = CHAR_CARRIAGE_RETURN;
  } else if (byte == 0x7F) {
    c = CHAR_BACKSPACE;  // what terminals send for the backspace key
  }
  keys[0] = Character(c);
  return 1;
}

UINTN KeyDecoder::Feed(UINT8 byte, EFI_INPUT_KEY* keys) {
  switch (state_) {
    case State::Ground: return Ground(byte, keys);
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        parameter_ = 0;
        in_first_parameter_ = true;
        return 0;
      }
      if (byte == 'O') {
        state_ = State::Ss3;
        return 0;
      }
      // An escape followed by anything else was the Escape key.
      state_ = State::Ground;
      keys[0] = Scan(SCAN_ESC);
      return 1 + Ground(byte, keys + 1);
    case State::Csi:
      if (byte >= '0' && byte <= '9') {
        if (in_first_parameter_ && parameter_ <= kMaximumParameter) parameter_ = parameter_ * 10 + (byte - '0');
        return 0;
      }
      if (byte == ';') {
        in_first_parameter_ = false;
        return 0;
      }
      if (byte >= 0x40 && byte <= 0x7E) return FinishCsi(byte, keys);
      if (byte >= 0x20 && byte <= 0x3F) return 0;  // other parameter and intermediate bytes
      state_ = State::Ground;                      // a broken sequence: the byte starts afresh
      return Ground(byte, keys);
    case State::Ss3:
      if (byte >= 0x40 && byte <= 0x7E) return FinishSs3(byte, keys);
      state_ = State::Ground;
      return Ground(byte, keys);
  }
  return 0;
}

UINTN KeyDecoder::Idle(EFI_INPUT_KEY* keys) {
  if (state_ == State::Ground) return 0;
  const bool lone_escape = state_ == State::Escape;
  state_ = State::Ground;
  // A sequence the terminal stopped in the middle of is dropped, so that
  // what comes later is not taken for its rest.
  if (!lone_escape) return 0;
  keys[0] = Scan(SCAN_ESC);
  return 1;
}
