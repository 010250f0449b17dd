// The machine half of the sample BDS: where its text goes once boot
// services are gone (the consoles go with them), and the last resort when
// no reset driver ends the run.
#pragma once

#include "efi/base.h"

EFI_STATUS BdsBackEndInitialize();
EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length);
// Turns the machine off without the reset driver; does not return.
[[noreturn]] VOID BdsBackEndPowerOff(EFI_STATUS status);
