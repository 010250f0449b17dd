/*
 * Moves raw bytes through COM1 by polling its line status: sending spins until the transmitter is
 * empty, receiving takes only what is already there.
 */
#include "drivers/bare/serial.h"

#include "drivers/bare/port_io.h"

namespace {
constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kDataReady = 0x01;
constexpr UINT8 kTransmitEmpty = 0x20;
constexpr UINTN kFifoDepth = 16;
}  // namespace

void Com1Write(const UINT8* bytes, UINTN length) {
  // One status poll per FIFO's worth of bytes.
  for (UINTN i = 0; i < length;) {
    while ((InPort8(kLineStatus) & kTransmitEmpty) == 0) __builtin_ia32_pause();
    // Empty means all 16 FIFO slots are free, so 20 bytes go out as 16, a new wait, then 4.
    for (UINTN burst = 0; burst < kFifoDepth && i < length; ++burst, ++i) OutPort8(kCom1, bytes[i]);
  }
}

void Com1WriteText(const CHAR8* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  Com1Write(reinterpret_cast<const UINT8*>(text), length);
}

// Capacity is tested first, so bytes that don't fit stay unread for the next call.
UINTN Com1Read(UINT8* bytes, UINTN capacity) {
  UINTN n = 0;
  while (n < capacity && (InPort8(kLineStatus) & kDataReady) != 0) bytes[n++] = InPort8(kCom1);
  return n;
}
