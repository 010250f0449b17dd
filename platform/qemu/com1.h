// COM1 as both QEMU stages use it: 115200 baud, 8 data bits, no parity,
// one stop bit, FIFOs on, no interrupts (the state the core's serial output
// expects to find), written by polling.
#pragma once

#include "efi/base.h"

void InitializeCom1();
// Writes `text`, each "\n" as "\r\n".
void Com1Write(const CHAR8* text);
// Formats one message of up to 255 characters with the core's print engine
// (%a for ASCII strings, %lx for 64-bit values) and writes it.
void Com1Print(const CHAR8* format, ...);
