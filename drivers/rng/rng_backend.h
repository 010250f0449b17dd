// The machine half of the random-number driver: a source of unpredictable
// bytes.
#pragma once

#include "efi/base.h"

EFI_STATUS RngBackEndInitialize();
EFI_STATUS RngBackEndFill(VOID* buffer, UINTN length);
