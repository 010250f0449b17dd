// Channel 2 of the 8254 as a free-running down-counter: gated on, the
// speaker off, reloading from 65536.
#pragma once

#include "drivers/bare/port_io.h"

inline constexpr UINT16 kPitChannel2 = 0x42;
inline constexpr UINT16 kPitCommand = 0x43;
inline constexpr UINT16 kSpeakerControl = 0x61;

inline void StartPitChannel2() {
  // Gate on (bit 0), speaker data off (bit 1).
  OutPort8(kSpeakerControl, UINT8((InPort8(kSpeakerControl) & ~0x02) | 0x01));
  OutPort8(kPitCommand, 0xB4);  // channel 2, low then high byte, mode 2, binary
  OutPort8(kPitChannel2, 0);
  OutPort8(kPitChannel2, 0);
}

inline UINT16 ReadPitChannel2() {
  OutPort8(kPitCommand, 0x80);  // latch channel 2
  const UINT8 low = InPort8(kPitChannel2);
  const UINT8 high = InPort8(kPitChannel2);
  return UINT16(low | high << 8);
}
