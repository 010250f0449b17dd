// The GUIDed section extraction protocol: a decoder of GUID-defined
// sections, installed under the GUID that the sections it decodes carry.
#pragma once

#include "efi/base.h"

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

// Decodes the GUID-defined section that starts at `InputSection` (its whole
// header included) into a new boot-services pool buffer that the caller
// frees, and reports the authentication status the decoder establishes.
typedef EFI_STATUS(EFIAPI* EFI_EXTRACT_GUIDED_SECTION)(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* This,
                                                       const VOID* InputSection, VOID** OutputBuffer,
                                                       UINTN* OutputSize, UINT32* AuthenticationStatus);

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_EXTRACT_GUIDED_SECTION ExtractSection;
};
static_assert(sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL) == 8);
