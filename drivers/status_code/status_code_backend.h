// The machine half of the status-code driver: where the codes go.
#pragma once

#include "efi/base.h"

EFI_STATUS StatusCodeBackEndInitialize();
// One code with its extended data block (header included, `size` bytes) or none.
EFI_STATUS StatusCodeBackEndReport(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* caller, const VOID* data,
                                   UINTN size);
