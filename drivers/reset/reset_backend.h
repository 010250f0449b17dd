// The machine half of the reset driver.
#pragma once

#include "efi/base.h"

EFI_STATUS ResetBackEndInitialize();
// Resets (or powers off) the machine; does not return. `data` is the
// caller's reset data, DataSize bytes, already checked to be readable.
[[noreturn]] VOID ResetBackEnd(UINT32 type, EFI_STATUS status, UINTN size, const VOID* data);
