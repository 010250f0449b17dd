// Keys from a terminal's byte stream: UTF-8 characters, the control
// characters, and the escape sequences of cursor, editing and function keys
// (both the CSI and the SS3 forms).
#pragma once

#include "drivers/lib/text.h"
#include "efi/protocol/simple_text.h"

class KeyDecoder {
 public:
  // Most keys one byte can complete (an escape that turned out to start no
  // sequence, then the byte itself).
  static constexpr UINTN kMaximumKeysPerByte = 2;

  // Feeds one byte; the keys it completes go to `keys`. Returns their count.
  UINTN Feed(UINT8 byte, EFI_INPUT_KEY* keys);
  // Called when the terminal sent nothing more: an escape byte that still
  // waits for the rest of a sequence was the Escape key, and a sequence cut
  // off after its introducer is dropped. Returns 0 or 1.
  UINTN Idle(EFI_INPUT_KEY* keys);
  void Reset() { *this = KeyDecoder(); }

 private:
  enum class State : UINT8 { Ground, Escape, Csi, Ss3 };
  static constexpr UINTN kMaximumParameter = 9999;

  UINTN FinishCsi(UINT8 final, EFI_INPUT_KEY* keys);
  UINTN FinishSs3(UINT8 final, EFI_INPUT_KEY* keys);
  UINTN Ground(UINT8 byte, EFI_INPUT_KEY* keys);

  State state_ = State::Ground;
  UINTN parameter_ = 0;  // the first numeric parameter of a CSI sequence
  bool in_first_parameter_ = true;
  bool after_carriage_return_ = false;
  Utf8Decoder utf8_;
};
