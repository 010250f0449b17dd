// Readers of section headers shared by the section layer and the GUIDed
// decoders. Sections sit at 4-byte offsets of buffers that may themselves
// be unaligned, so every field is read byte by byte.
#pragma once

#include "efi/pi_fv.h"

inline UINT16 ReadLe16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }
inline UINT32 ReadLe32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
inline UINT64 ReadLe64(const UINT8* p) { return UINT64(ReadLe32(p)) | UINT64(ReadLe32(p + 4)) << 32; }

inline constexpr UINT32 kSmallSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
inline constexpr UINT32 kLargeSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);

// The large form is announced by a 24-bit size of all ones alone.
inline bool IsLargeSection(const UINT8* section) {
  return (UINT32(section[0]) | UINT32(section[1]) << 8 | UINT32(section[2]) << 16) == kLargeSectionSize;
}
inline UINT32 CommonHeaderSize(const UINT8* section) {
  return IsLargeSection(section) ? kLargeSectionHeaderSize : kSmallSectionHeaderSize;
}
// The whole section's size. Reads 8 bytes when the section has the large form.
inline UINT32 WholeSectionSize(const UINT8* section) {
  return IsLargeSection(section) ? ReadLe32(section + 4)
                                 : UINT32(section[0]) | UINT32(section[1]) << 8 | UINT32(section[2]) << 16;
}

// The fields of a GUID-defined section behind its common header.
struct GuidDefinedFields {
  const UINT8* Guid;  // SectionDefinitionGuid, inside the section
  UINT32 Size;        // the whole section
  UINT16 DataOffset;  // from the section start
  UINT16 Attributes;
};

// Reads them from the section at `section`, taking the size its header
// declares; false when that size leaves no room for the fields.
inline bool ReadGuidDefinedFields(const UINT8* section, GuidDefinedFields* out) {
  const UINT32 common = CommonHeaderSize(section);
  const UINT32 size = WholeSectionSize(section);
  if (size < common + sizeof(EFI_GUID) + 2 * sizeof(UINT16)) return false;
  const UINT8* fields = section + common;
  out->Guid = fields;
  out->Size = size;
  out->DataOffset = ReadLe16(fields + sizeof(EFI_GUID));
  out->Attributes = ReadLe16(fields + sizeof(EFI_GUID) + sizeof(UINT16));
  return true;
}

inline EFI_GUID ReadGuid(const UINT8* p) {
  EFI_GUID g;
  g.Data1 = ReadLe32(p);
  g.Data2 = ReadLe16(p + 4);
  g.Data3 = ReadLe16(p + 6);
  for (int i = 0; i < 8; ++i) g.Data4[i] = p[8 + i];
  return g;
}
