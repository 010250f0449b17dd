/*
 * Sends text to the serial port one byte at a time by polling; formatted messages pass through a
 * stack buffer first, and InitializeCom1 has to run before the line settings hold.
 */
#include "platform/qemu/com1.h"

#include <stdarg.h>

#include "diag/print.h"
#include "platform/qemu/port_io.h"

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitterEmpty = 0x20;

void Put(CHAR8 c) {
  while ((InPort8(kLineStatus) & kTransmitterEmpty) == 0) {}
  OutPort8(kCom1, UINT8(c));
}

}  // namespace

void InitializeCom1() {
  OutPort8(kCom1 + 1, 0x00);  // no interrupts
  // While this bit is set, offsets 0 and 1 take the divisor's two bytes; writing 0x03 below clears
  // it again.
  OutPort8(kCom1 + 3, 0x80);  // divisor latch
  OutPort8(kCom1 + 0, 0x01);  // 115200 baud
  OutPort8(kCom1 + 1, 0x00);
  OutPort8(kCom1 + 3, 0x03);  // 8N1
  OutPort8(kCom1 + 2, 0xC7);  // FIFOs on and cleared
  OutPort8(kCom1 + 4, 0x03);  // DTR, RTS
}

void Com1Write(const CHAR8* text) {
  for (; *text != 0; ++text) {
    if (*text == '\n') Put('\r');
    Put(*text);
  }
}

void Com1Print(const CHAR8* format, ...) {
  CHAR8 line[256];
  line[0] = 0;
  va_list args;
  va_start(args, format);
  FormatText(line, sizeof(line), 0, format, args);
  va_end(args);
  Com1Write(line);
}
