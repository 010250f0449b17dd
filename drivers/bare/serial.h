// COM1, the bare back-ends' terminal: the stage leaves it at 115200 8N1 with
// its FIFOs on and its interrupt off; the back-ends poll it.
#pragma once

#include "efi/base.h"

void Com1Write(const UINT8* bytes, UINTN length);
void Com1WriteText(const CHAR8* text);
// What has arrived, up to `capacity` bytes, without waiting.
UINTN Com1Read(UINT8* bytes, UINTN capacity);
