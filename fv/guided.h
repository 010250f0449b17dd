// The GUIDed decoder table: the core's own decoders of GUID-defined
// sections, and the extraction protocol instance that runs them.
//
// Every registered GUID is published twice: as a configuration table whose
// data is a copy of the GUID (at registration), and as the extraction
// protocol installed under the GUID (PublishGuidedDecoders, once, at
// start-up). The section layer uses a decoder only when both are present.
//
// Rules:
//   - the table is written only during start-up; rows are never removed;
//   - ExtractSection runs inside the section layer at TPL_NOTIFY: it
//     allocates pool and never waits;
//   - a failed growth leaves the table as it was.
#pragma once

#include "efi/protocol/guided_section_extraction.h"

// Get-info of a row: the output size, the scratch size and the section's
// attributes, for the section whose whole header starts at InputSection.
typedef EFI_STATUS(EFIAPI* GuidedSectionGetInfo)(const VOID* InputSection, UINT32* OutputBufferSize,
                                                 UINT32* ScratchBufferSize, UINT16* SectionAttribute);
// Decode of a row: writes into the buffer *OutputBuffer points at, or
// points *OutputBuffer at data of its own.
typedef EFI_STATUS(EFIAPI* GuidedSectionDecode)(const VOID* InputSection, VOID** OutputBuffer, VOID* ScratchBuffer,
                                                UINT32* AuthenticationStatus);

// Three parallel arrays of `Capacity` rows, `Count` of them in use.
struct GuidedDecoderRows {
  EFI_GUID* Guids;
  GuidedSectionDecode* Decoders;
  GuidedSectionGetInfo* GetInfos;
  UINT32 Count;
  UINT32 Capacity;
};
extern GuidedDecoderRows GuidedDecoderTable;
inline constexpr UINT32 kGuidedDecoderTableGrowth = 16;

// The instance installed under every registered GUID, and its handle (null
// until the first installation).
extern EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL GuidedExtractionInstance;
extern EFI_HANDLE GuidedDecoderHandle;

// Grows the three arrays by kGuidedDecoderTableGrowth rows. The old arrays
// stay until all three new ones exist: EFI_OUT_OF_RESOURCES changes nothing.
[[nodiscard]] EFI_STATUS GrowGuidedDecoderTable();

// Adds a row, or replaces the functions of the row with that GUID (which is
// then not published again). A new row is published as a configuration
// table at once.
EFI_STATUS RegisterGuidedDecoder(const EFI_GUID* SectionGuid, GuidedSectionGetInfo GetInfo,
                                 GuidedSectionDecode Decode);

// Installs GuidedExtractionInstance under every row's GUID, from the last
// row to the first, all on GuidedDecoderHandle, notifying the registrants.
void PublishGuidedDecoders();

// The member of GuidedExtractionInstance: decodes through the row of the
// section's GUID into pool that the caller owns. EFI_UNSUPPORTED for a GUID
// without a row.
EFI_STATUS EFIAPI ExtractSection(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* This, const VOID* InputSection,
                                 VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus);
