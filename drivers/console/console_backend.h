// The machine half of the console: a byte stream to and from a terminal
// that understands UTF-8 and the usual control sequences.
#pragma once

#include "efi/base.h"

EFI_STATUS ConsoleBackEndInitialize();
EFI_STATUS ConsoleBackEndWrite(const UINT8* bytes, UINTN length);
// What the terminal sent, up to `capacity` bytes, without waiting;
// *length 0 when nothing is there.
EFI_STATUS ConsoleBackEndRead(UINT8* bytes, UINTN capacity, UINTN* length);
