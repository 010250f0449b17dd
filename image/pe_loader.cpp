// PE32, PE32+ and TE loader: header checks, section copy, entry point,
// CodeView record, HII resource lookup and base relocations.
//
// Every value taken from the file is checked before it is used as an offset
// or an address. Beyond the checks that a classic loader makes, this one also
// proves that every copied or written range lies wholly inside the image
// (not only its first byte), computing ranges in 64 bits so that 32-bit sums
// cannot wrap back into range.
#include "image/pe_loader.h"

#include "base/memory_routines.h"
#include "base/util.h"

namespace {

constexpr UINT32 kDosHeaderSize = sizeof(EFI_IMAGE_DOS_HEADER);
constexpr UINT32 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT32 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT32 kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
constexpr UINT32 kMaxUint32 = 0xFFFFFFFFu;

// Where the PDB name starts in a CodeView record of the given signature, or
// 0 for a signature that names no PDB.
constexpr UINT32 CodeViewNameOffset(UINT32 signature) {
  switch (signature) {
    case CODEVIEW_SIGNATURE_NB10: return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
    case CODEVIEW_SIGNATURE_MTOC: return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY);
    case CODEVIEW_SIGNATURE_RSDS: return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
    default: return 0;
  }
}

// Offsets from the PE signature; the PE32 and PE32+ layouts differ from the
// optional header's ImageBase on.
constexpr UINT32 kOffMachine = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine);
constexpr UINT32 kOffNumberOfSections = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
constexpr UINT32 kOffSizeOfOptionalHeader = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
constexpr UINT32 kOffCharacteristics = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics);
constexpr UINT32 kOffMagic = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic);
constexpr UINT32 kOffEntryPoint = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint);
constexpr UINT32 kOffSectionAlignment = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SectionAlignment);
constexpr UINT32 kOffSizeOfImage = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage);
constexpr UINT32 kOffSizeOfHeaders = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders);
constexpr UINT32 kOffSubsystem = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem);
constexpr UINT32 kOffImageBase32 = offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase);
constexpr UINT32 kOffImageBase64 = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase);
constexpr UINT32 kOffRvaCount32 = offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes);
constexpr UINT32 kOffRvaCount64 = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes);
constexpr UINT32 kOffDirs32 = offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory);
constexpr UINT32 kOffDirs64 = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory);
static_assert(kOffMagic == kPeOptionalHeaderOffset);

// What CheckImageHeaders learned, for the routines that run after it.
struct ImageHeaders {
  UINT8 Raw[kPeHeaderReadSize];  // the bytes at NtHeaderOffset
  bool IsTe;
  bool Pe32Plus;
  UINT64 SectionTable;  // file offset (and offset in memory) of the section table
  UINT32 SectionCount;
  UINT32 Adjust;     // TE: StrippedSize - 40; PE: 0
  UINT32 RvaCount;   // NumberOfRvaAndSizes; 2 for TE
  UINT32 DirOffset;  // offset of DataDirectory[0] in Raw
};

struct Section {
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
};

Section ParseSection(const UINT8* p) {
  return {LoadField<UINT32>(p + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize)),
          LoadField<UINT32>(p + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)),
          LoadField<UINT32>(p + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)),
          LoadField<UINT32>(p + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData))};
}

// Bytes a section brings from the file: VirtualSize of them, or all of
// SizeOfRawData when VirtualSize is 0 or larger (the rest is zero-filled).
// Raw sizes are rounded up to the file alignment and may reach into the next
// section; those extra bytes are not the section's.
UINT32 CopiedBytes(const Section& s) {
  return (s.VirtualSize == 0 || s.VirtualSize > s.SizeOfRawData) ? s.SizeOfRawData : s.VirtualSize;
}

// Bytes a section occupies in memory from its VirtualAddress.
UINT64 SectionExtent(const Section& s) { return Max<UINT64>(CopiedBytes(s), s.VirtualSize); }

UINT16 U16(const UINT8* p, UINT64 off) { return LoadField<UINT16>(p + off); }
UINT32 U32(const UINT8* p, UINT64 off) { return LoadField<UINT32>(p + off); }
UINT64 U64(const UINT8* p, UINT64 off) { return LoadField<UINT64>(p + off); }

EFI_IMAGE_DATA_DIRECTORY Directory(const ImageHeaders& h, UINT32 index) {
  if (index >= h.RvaCount) return {0, 0};
  return {U32(h.Raw, h.DirOffset + 8 * index), U32(h.Raw, h.DirOffset + 8 * index + 4)};
}

EFI_STATUS Fail(LoaderContext* c, UINT32 diagnostic, EFI_STATUS status) {
  c->Diagnostic = diagnostic;
  return status;
}

// An exact read: a short delivery is a failure.
EFI_STATUS Read(LoaderContext* c, UINT64 offset, UINT64 count, VOID* destination) {
  UINT64 delivered = count;
  const EFI_STATUS status = c->ReadImage(c->ReadHandle, offset, &delivered, destination);
  if (EFI_ERROR(status)) return Fail(c, kImageDiagReadFailed, delivered != count ? EFI_UNSUPPORTED : status);
  if (delivered != count) return Fail(c, kImageDiagReadFailed, EFI_UNSUPPORTED);
  return EFI_SUCCESS;
}

// Proves that the file reaches `offset`.
EFI_STATUS Probe(LoaderContext* c, UINT64 offset) {
  UINT8 byte;
  return Read(c, offset, 1, &byte);
}

EFI_STATUS ReadSection(LoaderContext* c, const ImageHeaders& h, UINT32 index, Section* out) {
  UINT8 raw[kSectionHeaderSize];
  const EFI_STATUS status = Read(c, h.SectionTable + UINT64(index) * kSectionHeaderSize, sizeof(raw), raw);
  if (EFI_ERROR(status)) return status;
  *out = ParseSection(raw);
  return EFI_SUCCESS;
}

bool MachineKnown(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_AMD64 ||
         machine == IMAGE_FILE_MACHINE_EBC || machine == IMAGE_FILE_MACHINE_ARM64;
}

EFI_STATUS CheckTeHeaders(LoaderContext* c, ImageHeaders* h) {
  const UINT8* te = h->Raw;
  // The TE header lives at file offset 0; one reached through a DOS header
  // would make every TE offset meaningless.
  if (c->NtHeaderOffset != 0) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  c->FromTeHeader = 1;
  c->MachineType = U16(te, offsetof(EFI_TE_IMAGE_HEADER, Machine));
  c->SubsystemType = te[offsetof(EFI_TE_IMAGE_HEADER, Subsystem)];
  c->ImageSize = 0;
  c->SectionAlign = 0;
  const UINT32 stripped = U16(te, offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
  const UINT32 base_of_code = U32(te, offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode));
  if (stripped <= kTeHeaderSize || base_of_code <= stripped) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  c->HeadersSize = UINT64(base_of_code) - stripped + kTeHeaderSize;
  h->IsTe = true;
  h->Pe32Plus = false;
  h->SectionTable = kTeHeaderSize;
  h->SectionCount = te[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)];
  h->Adjust = stripped - kTeHeaderSize;
  h->RvaCount = 2;
  h->DirOffset = offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);
  // The section table is read again from the copied headers, so it must lie
  // inside them.
  if (h->SectionTable + UINT64(h->SectionCount) * kSectionHeaderSize > c->HeadersSize)
    return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  EFI_STATUS status = Probe(c, c->HeadersSize - 1);
  if (EFI_ERROR(status)) return status;
  for (UINT32 index = 0; index < h->RvaCount; ++index) {
    const EFI_IMAGE_DATA_DIRECTORY dir = Directory(*h, index);
    if (dir.Size != 0 && dir.VirtualAddress == 0) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckPeHeaders(LoaderContext* c, ImageHeaders* h) {
  const UINT8* nt = h->Raw;
  if (U32(nt, 0) != EFI_IMAGE_NT_SIGNATURE) return Fail(c, kImageDiagBadSignature, EFI_UNSUPPORTED);
  c->FromTeHeader = 0;
  c->MachineType = U16(nt, kOffMachine);
  const UINT16 magic = U16(nt, kOffMagic);
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    h->Pe32Plus = false;
  } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    h->Pe32Plus = true;
  } else {
    return Fail(c, kImageDiagBadSignature, EFI_UNSUPPORTED);
  }
  h->IsTe = false;
  h->Adjust = 0;
  h->DirOffset = h->Pe32Plus ? kOffDirs64 : kOffDirs32;
  const UINT32 optional_size = U16(nt, kOffSizeOfOptionalHeader);
  const UINT32 table = c->NtHeaderOffset + kPeOptionalHeaderOffset + optional_size;  // 32-bit on purpose
  const UINT32 count = U16(nt, kOffNumberOfSections);
  const UINT32 rva_count = U32(nt, h->Pe32Plus ? kOffRvaCount64 : kOffRvaCount32);
  const UINT32 fixed = h->Pe32Plus ? kPe32PlusOptionalFixedSize : kPe32OptionalFixedSize;
  const UINT32 size_of_image = U32(nt, kOffSizeOfImage);
  const UINT32 size_of_headers = U32(nt, kOffSizeOfHeaders);

  if (rva_count > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  // Unsigned on purpose: a header smaller than the fixed part wraps far away
  // instead of matching a small directory count.
  if (UINT32(optional_size - fixed) != rva_count * 8) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  if (size_of_image <= table || (size_of_image - table) / kSectionHeaderSize <= count)
    return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  if (size_of_headers <= table || size_of_headers >= size_of_image ||
      (size_of_headers - table) / kSectionHeaderSize < count)
    return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  // The image services round the load address to the alignment, so it must
  // be a power of two; above kMaxSectionAlignment the rounding would cost more
  // memory than any image needs.
  const UINT32 alignment = U32(nt, kOffSectionAlignment);
  if (!IsPowerOfTwo(alignment) || alignment > kMaxSectionAlignment)
    return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  h->RvaCount = rva_count;
  h->SectionTable = table;
  h->SectionCount = count;
  EFI_STATUS status = Probe(c, UINT64(size_of_headers) - 1);
  if (EFI_ERROR(status)) return status;
  if (rva_count > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    // The certificate table's address is a file offset.
    const EFI_IMAGE_DATA_DIRECTORY cert = Directory(*h, EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
    if (cert.Size != 0) {
      if (kMaxUint32 - cert.VirtualAddress < cert.Size) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
      status = Probe(c, UINT64(cert.VirtualAddress) + cert.Size - 1);
      if (EFI_ERROR(status)) return status;
    }
  }
  c->SubsystemType = U16(nt, kOffSubsystem);
  c->ImageSize = size_of_image;
  c->SectionAlign = alignment;
  c->HeadersSize = size_of_headers;
  return EFI_SUCCESS;
}

EFI_STATUS CheckImageHeaders(LoaderContext* c, ImageHeaders* h) {
  UINT8 dos[kDosHeaderSize];
  EFI_STATUS status = Read(c, 0, sizeof(dos), dos);
  if (EFI_ERROR(status)) return status;
  c->NtHeaderOffset = U16(dos, 0) == EFI_IMAGE_DOS_SIGNATURE ? U32(dos, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew)) : 0;
  status = Read(c, c->NtHeaderOffset, sizeof(h->Raw), h->Raw);
  if (EFI_ERROR(status)) return status;
  status = U16(h->Raw, 0) == EFI_TE_IMAGE_HEADER_SIGNATURE ? CheckTeHeaders(c, h) : CheckPeHeaders(c, h);
  if (EFI_ERROR(status)) return status;
  if (!MachineKnown(c->MachineType)) return EFI_UNSUPPORTED;

  for (UINT32 i = 0; i < h->SectionCount; ++i) {
    Section s;
    status = ReadSection(c, *h, i, &s);
    if (EFI_ERROR(status)) return status;
    // A section that occupies memory, even one with nothing in the file, must
    // lie behind the headers: its copy or zero fill would otherwise rewrite
    // the sizes and directories everything after this check relies on.
    if ((s.VirtualSize != 0 || s.SizeOfRawData != 0) &&
        UINT64(s.VirtualAddress) < UINT64(h->Adjust) + c->HeadersSize)
      return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
    if (s.SizeOfRawData == 0) continue;
    const UINT32 raw = s.PointerToRawData - h->Adjust;
    if (raw < c->HeadersSize || kMaxUint32 - raw < s.SizeOfRawData)
      return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
    status = Probe(c, UINT64(raw) + s.SizeOfRawData - 1);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Walks the debug directory at file offset `file_offset` (directory RVA
// `rva`, `size` bytes) and notes the first CodeView entry.
EFI_STATUS FindCodeViewEntry(LoaderContext* c, UINT32 rva, UINT32 file_offset, UINT32 size, bool grow_image) {
  for (UINT64 offset = 0; offset < size; offset += kDebugEntrySize) {
    UINT8 entry[kDebugEntrySize];
    const EFI_STATUS status = Read(c, UINT64(file_offset) + offset, sizeof(entry), entry);
    if (EFI_ERROR(status)) return status;
    if (U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    c->DebugEntryRva = UINT32(rva + offset);
    // CodeView data present in the file but not mapped is placed after the
    // last section, so the image needs room for it.
    if (grow_image && U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData)) == 0 &&
        U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData)) != 0) {
      c->ImageSize += U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
    }
    break;
  }
  return EFI_SUCCESS;
}

bool Contains(const Section& s, UINT32 rva) {
  return s.VirtualAddress <= rva && UINT64(rva) < UINT64(s.VirtualAddress) + s.VirtualSize;
}

EFI_STATUS QueryImage(LoaderContext* c, ImageHeaders* h) {
  c->Diagnostic = kImageDiagNone;
  EFI_STATUS status = CheckImageHeaders(c, h);
  if (EFI_ERROR(status)) return status;
  const UINT8* hdr = h->Raw;
  c->CodeViewRecord = nullptr;
  c->PdbName = nullptr;
  c->DebugEntryRva = 0;

  if (!h->IsTe) {
    c->LoadAddress = h->Pe32Plus ? U64(hdr, kOffImageBase64) : U32(hdr, kOffImageBase32);
    c->NoRelocations = (U16(hdr, kOffCharacteristics) & IMAGE_FILE_RELOCS_STRIPPED) != 0;
    if (h->RvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) return EFI_SUCCESS;
    const EFI_IMAGE_DATA_DIRECTORY debug = Directory(*h, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
    for (UINT32 i = 0; i < h->SectionCount; ++i) {
      Section s;
      status = ReadSection(c, *h, i, &s);
      if (EFI_ERROR(status)) return status;
      if (!Contains(s, debug.VirtualAddress)) continue;
      const UINT32 file_offset = s.PointerToRawData - s.VirtualAddress + debug.VirtualAddress;
      if (file_offset == 0) return EFI_SUCCESS;
      return FindCodeViewEntry(c, debug.VirtualAddress, file_offset, debug.Size, true);
    }
    return EFI_SUCCESS;
  }

  const UINT64 image_base = U64(hdr, offsetof(EFI_TE_IMAGE_HEADER, ImageBase));
  c->LoadAddress = image_base + h->Adjust;
  const EFI_IMAGE_DATA_DIRECTORY reloc = Directory(*h, EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const EFI_IMAGE_DATA_DIRECTORY debug = Directory(*h, EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG);
  c->NoRelocations = reloc.VirtualAddress == 0 && reloc.Size == 0;
  bool found = false;
  UINT32 file_offset = 0;
  for (UINT32 i = 0; i < h->SectionCount; ++i) {
    Section s;
    status = ReadSection(c, *h, i, &s);
    if (EFI_ERROR(status)) return status;
    if (!found && Contains(s, debug.VirtualAddress)) {
      found = true;
      file_offset = s.PointerToRawData - h->Adjust - s.VirtualAddress + debug.VirtualAddress;
      // Only the last header matters from here on: it gives the image size.
      if (i + 1 < h->SectionCount) {
        i = h->SectionCount - 2;
        continue;
      }
    }
    if (i + 1 == h->SectionCount) c->ImageSize = UINT32(s.VirtualAddress + s.VirtualSize - h->Adjust);
  }
  // The headers are copied into the image, so they must fit in it.
  if (c->HeadersSize > c->ImageSize) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  if (found && file_offset != 0) return FindCodeViewEntry(c, debug.VirtualAddress, file_offset, debug.Size, false);
  return EFI_SUCCESS;
}

// [offset, offset + length) inside [0, limit), without wrapping.
bool RangeInside(UINT64 offset, UINT64 length, UINT64 limit) { return offset <= limit && length <= limit - offset; }

// Scans the resource directory for the named entry "HII" and returns the
// data it leads to. `root` is the directory in memory, `size` its extent.
EFI_STATUS FindHiiResource(LoaderContext* c, const UINT8* root, UINT32 size) {
  constexpr UINT32 kEntries = sizeof(EFI_IMAGE_RESOURCE_DIRECTORY);
  constexpr UINT32 kEntrySize = sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY);
  constexpr UINT32 kOffsetMask = 0x7FFFFFFF;
  auto named_of = [&](UINT64 dir) {
    return U16(root, dir + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries));
  };
  auto total_of = [&](UINT64 dir) {
    return UINT64(named_of(dir)) + U16(root, dir + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries));
  };
  if (kEntries > size || kEntries + kEntrySize * total_of(0) > size)
    return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);

  UINT64 entries = kEntries;  // offset of the current directory's first entry
  UINT64 count = named_of(0);
  UINT64 position = 0;
  // Directories may point at each other; no sound tree has more entries than
  // fit in the directory, so that bounds the walk.
  UINT64 budget = size / kEntrySize + 1;
  while (position < count) {
    if (budget-- == 0) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
    const UINT64 entry = entries + kEntrySize * position++;
    const UINT32 name = U32(root, entry);
    UINT32 data = U32(root, entry + 4);
    if ((name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) continue;
    const UINT32 string = name & kOffsetMask;
    if (!RangeInside(string, 2, size)) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
    if (U16(root, string) != 3) continue;
    if (!RangeInside(string, 8, size)) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
    if (U16(root, string + 2) != u'H' || U16(root, string + 4) != u'I' || U16(root, string + 6) != u'I') continue;

    for (UINT32 level = 0; (data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0 && level < 2; ++level) {
      const UINT32 dir = data & kOffsetMask;
      if (!RangeInside(dir, kEntries, size) || kEntrySize * total_of(dir) > size - dir - kEntries || total_of(dir) == 0)
        return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
      entries = UINT64(dir) + kEntries;
      count = named_of(dir);
      data = U32(root, entries + 4);
    }
    if ((data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) == 0) {
      if (!RangeInside(data, sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY), size))
        return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
      const UINT32 rva = U32(root, UINT64(data) + offsetof(EFI_IMAGE_RESOURCE_DATA_ENTRY, OffsetToData));
      if (rva < c->ImageSize) {
        c->HiiPackages = AddressToPointer<VOID>(c->LoadAddress + rva);
      } else {
        c->Diagnostic = kImageDiagOutsideImage;
      }
      return EFI_SUCCESS;
    }
    // Still a directory two levels down: go on with the entries that follow
    // the first one of the directory entered last.
    position = 1;
  }
  return EFI_SUCCESS;
}

// Fills CodeViewRecord and PdbName from the debug entry at DebugEntryRva,
// reading CodeView data that is only in the file into place.
EFI_STATUS LoadCodeView(LoaderContext* c, const ImageHeaders& h, UINT8* base) {
  const UINT64 limit = c->ImageSize + h.Adjust;
  const UINT32 rva = c->DebugEntryRva;
  if (rva >= limit || rva < h.Adjust || !RangeInside(rva - h.Adjust, kDebugEntrySize, c->ImageSize))
    return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
  UINT8* entry = base + (rva - h.Adjust);
  const UINT32 mapped = U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData));
  const UINT32 in_file = U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData));
  const UINT32 size = U32(entry, offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
  UINT64 record_rva = mapped;
  if (record_rva == 0 && in_file != 0) {
    // File-only data goes behind every section, whatever order the section
    // table lists them in, so that it overwrites none of them.
    for (UINT32 i = 0; i < h.SectionCount; ++i) {
      const Section s = ParseSection(base + h.SectionTable + UINT64(i) * kSectionHeaderSize);
      record_rva = Max<UINT64>(record_rva, UINT64(s.VirtualAddress) + SectionExtent(s));
    }
  }
  if (record_rva == 0) return EFI_SUCCESS;
  // A record in the headers would be read (or, placed, would overwrite) where
  // the sizes and directories of the image live.
  if (record_rva >= limit || record_rva < h.Adjust + c->HeadersSize ||
      !RangeInside(record_rva - h.Adjust, size, c->ImageSize))
    return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
  UINT8* record = base + (record_rva - h.Adjust);
  c->CodeViewRecord = record;
  if (mapped == 0) {
    if (EFI_ERROR(Read(c, UINT64(in_file - h.Adjust), size, record)))
      return Fail(c, kImageDiagReadFailed, EFI_LOAD_ERROR);
    StoreField<UINT32>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData), UINT32(record_rva));
    // The headers in memory then cover the room the image grew by, so that
    // readers bounded by SizeOfImage (FindPdbName) reach the record and no
    // further.
    const UINT64 end = record_rva + size;
    UINT8* size_of_image = base + c->NtHeaderOffset + kOffSizeOfImage;
    if (!h.IsTe && end <= kMaxUint32 && end > LoadField<UINT32>(size_of_image))
      StoreField<UINT32>(size_of_image, UINT32(end));
  }
  // A record shorter than its signature is still judged by the bytes there,
  // as long as they lie in the image.
  if (!RangeInside(record_rva - h.Adjust, sizeof(UINT32), c->ImageSize)) return EFI_SUCCESS;
  const UINT32 name_offset = CodeViewNameOffset(U32(record, 0));
  if (name_offset == 0) return EFI_SUCCESS;
  if (size < name_offset) return Fail(c, kImageDiagMalformed, EFI_UNSUPPORTED);
  c->PdbName = reinterpret_cast<CHAR8*>(record + name_offset);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS QueryImageInfo(LoaderContext* Context) {
  if (Context == nullptr || Context->ReadImage == nullptr) return EFI_INVALID_PARAMETER;
  ImageHeaders headers;
  return QueryImage(Context, &headers);
}

EFI_STATUS LoadImageSections(LoaderContext* Context) {
  if (Context == nullptr || Context->ReadImage == nullptr) return EFI_INVALID_PARAMETER;
  LoaderContext* c = Context;
  c->Diagnostic = kImageDiagNone;
  LoaderContext scratch = *c;
  ImageHeaders h;
  EFI_STATUS status = QueryImage(&scratch, &h);
  if (EFI_ERROR(status)) return Fail(c, scratch.Diagnostic, status);
  if (c->ImageSize < scratch.ImageSize) return Fail(c, kImageDiagBufferTooSmall, EFI_BUFFER_TOO_SMALL);
  if (c->LoadAddress == 0) return Fail(c, kImageDiagOutsideImage, EFI_INVALID_PARAMETER);
  if (scratch.NoRelocations) {
    if (scratch.SubsystemType == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
      return Fail(c, kImageDiagWrongKind, EFI_LOAD_ERROR);
    if (c->LoadAddress != scratch.LoadAddress) return Fail(c, kImageDiagOutsideImage, EFI_INVALID_PARAMETER);
  }
  // A context whose header size disagrees with the file would copy past what
  // the checks covered.
  if (c->HeadersSize != scratch.HeadersSize) return Fail(c, kImageDiagOutsideImage, EFI_INVALID_PARAMETER);
  // The rest of the work trusts only what the checks established.
  c->NtHeaderOffset = scratch.NtHeaderOffset;
  c->FromTeHeader = scratch.FromTeHeader;
  c->NoRelocations = scratch.NoRelocations;
  c->DebugEntryRva = scratch.DebugEntryRva;
  c->MachineType = scratch.MachineType;
  c->SubsystemType = scratch.SubsystemType;
  c->SectionAlign = scratch.SectionAlign;
  c->CodeViewRecord = nullptr;
  c->PdbName = nullptr;
  c->HiiPackages = nullptr;
  c->EntryAddress = 0;

  UINT8* base = AddressToPointer<UINT8>(c->LoadAddress);
  if (EFI_ERROR(Read(c, 0, c->HeadersSize, base))) return Fail(c, kImageDiagReadFailed, EFI_LOAD_ERROR);

  const UINT32 adjust = h.Adjust;
  const UINT64 limit = c->ImageSize + adjust;
  for (UINT32 i = 0; i < h.SectionCount; ++i) {
    const Section s = ParseSection(base + h.SectionTable + UINT64(i) * kSectionHeaderSize);
    UINT64 count = CopiedBytes(s);
    const bool start_inside = s.VirtualAddress < limit;
    const bool end_inside = UINT32(s.VirtualAddress + s.VirtualSize - 1) < limit;
    if (!start_inside || !end_inside) c->Diagnostic = kImageDiagOutsideImage;
    if (count > 0 && (!start_inside || !end_inside)) return Fail(c, kImageDiagSectionOutside, EFI_LOAD_ERROR);
    // Both the copy and the zero fill must stay inside the image, computed
    // without 32-bit wrap.
    const UINT64 extent = SectionExtent(s);
    if (extent > 0 && (s.VirtualAddress < adjust || !RangeInside(s.VirtualAddress - adjust, extent, c->ImageSize)))
      return Fail(c, kImageDiagSectionOutside, EFI_LOAD_ERROR);
    UINT8* start = base + (s.VirtualAddress - adjust);
    if (s.SizeOfRawData > 0) {
      UINT64 delivered = count;
      status = c->ReadImage(c->ReadHandle, UINT32(s.PointerToRawData - adjust), &delivered, start);
      if (EFI_ERROR(status)) return Fail(c, kImageDiagReadFailed, status);
      count = Min(count, delivered);
    }
    if (count < s.VirtualSize) FillZero(start + count, s.VirtualSize - count);
  }

  const UINT32 entry_point =
      h.IsTe ? U32(h.Raw, offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint)) : U32(h.Raw, kOffEntryPoint);
  if (entry_point < limit && entry_point >= adjust) {
    c->EntryAddress = c->LoadAddress + entry_point - adjust;
  } else {
    c->EntryAddress = 0;
    c->Diagnostic = kImageDiagOutsideImage;
  }

  const UINT32 reloc_index = h.IsTe ? EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC : EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
  c->FixupLogSize = (h.IsTe || h.RvaCount > reloc_index) ? UINT64(Directory(h, reloc_index).Size / 2) * 8 : 0;
  c->FixupLog = nullptr;

  if (c->DebugEntryRva != 0) {
    status = LoadCodeView(c, h, base);
    if (EFI_ERROR(status)) return status;
  }

  if (!h.IsTe && h.RvaCount > EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE) {
    const EFI_IMAGE_DATA_DIRECTORY res = Directory(h, EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (res.Size != 0) {
      if (res.VirtualAddress < c->ImageSize && RangeInside(res.VirtualAddress, res.Size, c->ImageSize)) {
        status = FindHiiResource(c, base + res.VirtualAddress, res.Size);
        if (EFI_ERROR(status)) return status;
      } else {
        c->Diagnostic = kImageDiagOutsideImage;
      }
    }
  }
  return EFI_SUCCESS;
}

namespace {

// A field of the headers in memory, read only if it lies inside the image.
template <typename T>
bool HeaderField(const LoaderContext* c, UINT64 offset, T* value) {
  if (!RangeInside(offset, sizeof(T), Min(c->HeadersSize, c->ImageSize))) return false;
  *value = LoadField<T>(AddressToPointer<UINT8>(c->LoadAddress) + offset);
  return true;
}

}  // namespace

EFI_STATUS ApplyRelocations(LoaderContext* Context) {
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  LoaderContext* c = Context;
  c->Diagnostic = kImageDiagNone;
  if (c->NoRelocations) return EFI_SUCCESS;

  const UINT64 target = c->LoadAddress;
  UINT8* base = AddressToPointer<UINT8>(target);
  UINT64 delta = 0;
  UINT32 adjust = 0;
  EFI_IMAGE_DATA_DIRECTORY dir = {0, 0};
  if (c->FromTeHeader) {
    UINT16 stripped = 0;
    UINT64 image_base = 0;
    if (!HeaderField(c, offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), &stripped) || stripped <= kTeHeaderSize ||
        !HeaderField(c, offsetof(EFI_TE_IMAGE_HEADER, ImageBase), &image_base) ||
        !HeaderField(c, offsetof(EFI_TE_IMAGE_HEADER, DataDirectory), &dir))
      return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    adjust = stripped - kTeHeaderSize;
    delta = target - image_base - adjust;
    if (delta != 0) StoreField<UINT64>(base + offsetof(EFI_TE_IMAGE_HEADER, ImageBase), target - adjust);
  } else {
    const UINT64 nt = c->NtHeaderOffset;
    UINT16 magic = 0;
    if (!HeaderField(c, nt + kOffMagic, &magic) ||
        (magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC))
      return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    const bool plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    UINT32 rva_count = 0;
    if (!HeaderField(c, nt + (plus ? kOffRvaCount64 : kOffRvaCount32), &rva_count))
      return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    if (plus) {
      UINT64 image_base = 0;
      if (!HeaderField(c, nt + kOffImageBase64, &image_base)) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
      delta = target - image_base;
      if (delta != 0) StoreField<UINT64>(base + nt + kOffImageBase64, target);
    } else {
      UINT32 image_base = 0;
      if (!HeaderField(c, nt + kOffImageBase32, &image_base)) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
      delta = target - image_base;
      if (delta != 0) StoreField<UINT32>(base + nt + kOffImageBase32, UINT32(target));
    }
    if (rva_count > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC &&
        !HeaderField(c, nt + (plus ? kOffDirs64 : kOffDirs32) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, &dir))
      return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
  }

  const UINT64 limit = c->ImageSize + adjust;
  if (dir.Size == 0) return EFI_SUCCESS;
  // The directory is checked even when the image needs no rebasing.
  bool inside = true;
  if (dir.VirtualAddress >= limit) inside = false;
  if (UINT32(dir.VirtualAddress + dir.Size - 1) >= limit) inside = false;
  if (inside && (dir.VirtualAddress < adjust || !RangeInside(dir.VirtualAddress - adjust, dir.Size, c->ImageSize)))
    inside = false;
  if (!inside) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
  // At its own base nothing moves; a log is still written, because the
  // runtime driver relocates the image by it when the OS maps it elsewhere.
  if (delta == 0 && c->FixupLog == nullptr) return EFI_SUCCESS;

  const UINT8* start = base + (dir.VirtualAddress - adjust);
  const UINT8* end = start + dir.Size;
  const UINT8* last = end - 1;
  UINT8* log = static_cast<UINT8*>(c->FixupLog);
  // No log: no end either (an offset from a null pointer is undefined).
  const UINT8* log_end = log != nullptr ? log + c->FixupLogSize : nullptr;
  for (const UINT8* block = start; block < last;) {
    if (UINT64(end - block) < sizeof(EFI_IMAGE_BASE_RELOCATION))
      return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    const UINT32 page = LoadField<UINT32>(block);
    const UINT32 block_size = LoadField<UINT32>(block + 4);
    if (block_size == 0 || block_size > UINT64(end - block)) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    if (page >= limit) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
    const UINT8* block_end = block + block_size;
    // When the page and the widest field at its last offset lie inside the
    // image (without 32-bit wrap), no entry of the block needs its own check.
    constexpr UINT64 kPageSpan = 0x1000 + sizeof(UINT64);
    // Fixups never rewrite the headers: readers of the image in memory
    // (FindPdbName) trust the sizes and directories the loader vetted.
    const UINT64 first_body_rva = UINT64(adjust) + c->HeadersSize;
    const bool page_inside = page >= first_body_rva && UINT64(page) + kPageSpan <= kMaxUint32 &&
                             RangeInside(UINT64(page) - adjust, kPageSpan, c->ImageSize);
    UINT8* const page_base = page_inside ? base + (UINT64(page) - adjust) : base;
    const UINT8* p = block + sizeof(EFI_IMAGE_BASE_RELOCATION);
    if (page_inside && log == nullptr) {
      // The common case of a boot-time load: 64-bit fixups without a log.
      // Another type ends these loops and the general one below goes on.
      // Four entries are tested at once; their fixups are still applied one
      // after the other, so entries naming the same field add up as before.
      constexpr UINT64 kTypeBits = 0xF000F000F000F000ull;
      constexpr UINT64 kFourDir64 = (UINT64(IMAGE_REL_BASED_DIR64) << 12) * 0x0001000100010001ull;
      for (; p + 8 <= block_end; p += 8) {
        const UINT64 four = LoadField<UINT64>(p);
        if ((four & kTypeBits) != kFourDir64) break;
        for (UINT32 shift = 0; shift < 64; shift += 16) {
          UINT8* fixup = page_base + ((four >> shift) & 0xFFF);
          StoreField<UINT64>(fixup, LoadField<UINT64>(fixup) + delta);
        }
      }
      for (; p + 2 <= block_end; p += 2) {
        const UINT16 entry = LoadField<UINT16>(p);
        if ((entry >> 12) != IMAGE_REL_BASED_DIR64) break;
        UINT8* fixup = page_base + (entry & 0xFFF);
        StoreField<UINT64>(fixup, LoadField<UINT64>(fixup) + delta);
      }
    }
    for (; p + 2 <= block_end; p += 2) {
      const UINT16 entry = LoadField<UINT16>(p);
      const UINT32 rva = page + (entry & 0xFFF);
      if (!page_inside && rva >= limit) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
      const UINT16 type = entry >> 12;
      UINT32 width = 0;
      switch (type) {
        case IMAGE_REL_BASED_ABSOLUTE:
          continue;
        case IMAGE_REL_BASED_HIGH:
        case IMAGE_REL_BASED_LOW:
          width = 2;
          break;
        case IMAGE_REL_BASED_HIGHLOW:
          width = 4;
          break;
        case IMAGE_REL_BASED_DIR64:
          width = 8;
          break;
        default:
          return Fail(c, kImageDiagBadRelocOrDebug, EFI_UNSUPPORTED);
      }
      // The whole field, not only its first byte, must lie in the image, and
      // behind the headers.
      if (!page_inside && (rva < first_body_rva || !RangeInside(rva - adjust, width, c->ImageSize)))
        return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
      UINT8* fixup = base + (rva - adjust);
      if (log != nullptr) {
        log = AddressToPointer<UINT8>(AlignUp(PointerToAddress(log), width == 2 ? 1 : width));
        if (log > log_end || UINT64(log_end - log) < width) return Fail(c, kImageDiagBadRelocOrDebug, EFI_LOAD_ERROR);
      }
      switch (width) {
        case 2: {
          const UINT16 value = UINT16(LoadField<UINT16>(fixup) + (type == IMAGE_REL_BASED_HIGH ? delta >> 16 : delta));
          StoreField<UINT16>(fixup, value);
          if (log != nullptr) StoreField<UINT16>(log, value);
          break;
        }
        case 4: {
          const UINT32 value = UINT32(LoadField<UINT32>(fixup) + delta);
          StoreField<UINT32>(fixup, value);
          if (log != nullptr) StoreField<UINT32>(log, value);
          break;
        }
        default: {
          const UINT64 value = LoadField<UINT64>(fixup) + delta;
          StoreField<UINT64>(fixup, value);
          if (log != nullptr) StoreField<UINT64>(log, value);
          break;
        }
      }
      if (log != nullptr) log += width;
    }
    block = block_end;
  }
  return EFI_SUCCESS;
}

namespace {

// Headers of an image in memory are trusted only inside its first page,
// which the caller guarantees readable.
constexpr UINT64 kHeaderWindow = 4096;

template <typename T>
bool Field(const UINT8* base, UINT64 offset, UINT64 limit, T* value) {
  if (!RangeInside(offset, sizeof(T), limit)) return false;
  *value = LoadField<T>(base + offset);
  return true;
}

}  // namespace

const CHAR8* FindPdbName(const VOID* ImageBase) {
  if (ImageBase == nullptr) return nullptr;
  const UINT8* base = static_cast<const UINT8*>(ImageBase);
  UINT64 hdr = 0;
  if (LoadField<UINT16>(base) == EFI_IMAGE_DOS_SIGNATURE)
    hdr = LoadField<UINT32>(base + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  UINT16 signature = 0;
  if (!Field(base, hdr, kHeaderWindow, &signature)) return nullptr;

  UINT64 adjust = 0;
  UINT64 extent = 0;  // bytes of the image in memory; SizeOfImage covers placed CodeView data
  EFI_IMAGE_DATA_DIRECTORY dir{};
  if (signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    UINT16 stripped = 0;
    UINT8 count = 0;
    if (!Field(base, hdr + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), kHeaderWindow, &stripped) ||
        !Field(base, hdr + offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections), kHeaderWindow, &count) ||
        !Field(base, hdr + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG,
               kHeaderWindow, &dir))
      return nullptr;
    if (dir.VirtualAddress == 0 || stripped <= kTeHeaderSize || count == 0) return nullptr;
    adjust = stripped - kTeHeaderSize;
    UINT8 last[kSectionHeaderSize];
    const UINT64 last_offset = hdr + kTeHeaderSize + UINT64(count - 1) * kSectionHeaderSize;
    if (!RangeInside(last_offset, sizeof(last), kHeaderWindow)) return nullptr;
    CopyMem(last, base + last_offset, sizeof(last));
    const Section s = ParseSection(last);
    const UINT64 end = UINT64(s.VirtualAddress) + s.VirtualSize;
    if (end < adjust) return nullptr;
    extent = end - adjust;
  } else {
    UINT32 pe = 0;
    UINT16 machine = 0, magic = 0;
    if (!Field(base, hdr, kHeaderWindow, &pe) || pe != EFI_IMAGE_NT_SIGNATURE ||
        !Field(base, hdr + kOffMachine, kHeaderWindow, &machine) ||
        !Field(base, hdr + kOffMagic, kHeaderWindow, &magic))
      return nullptr;
    bool plus;
    if (machine == IMAGE_FILE_MACHINE_I386) {
      plus = false;
    } else if (machine == IMAGE_FILE_MACHINE_IA64 || machine == IMAGE_FILE_MACHINE_AMD64) {
      if (magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return nullptr;
      plus = true;
    } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC || magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    } else {
      return nullptr;
    }
    UINT32 rva_count = 0, size_of_image = 0;
    if (!Field(base, hdr + (plus ? kOffRvaCount64 : kOffRvaCount32), kHeaderWindow, &rva_count) ||
        rva_count <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG ||
        !Field(base, hdr + (plus ? kOffDirs64 : kOffDirs32) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, kHeaderWindow,
               &dir) ||
        !Field(base, hdr + kOffSizeOfImage, kHeaderWindow, &size_of_image))
      return nullptr;
    extent = size_of_image;
  }
  if (dir.VirtualAddress < adjust) return nullptr;
  const UINT64 directory = dir.VirtualAddress - adjust;
  for (UINT64 offset = 0; offset < dir.Size; offset += kDebugEntrySize) {
    if (!RangeInside(directory + offset, kDebugEntrySize, extent)) return nullptr;
    const UINT8* entry = base + directory + offset;
    const UINT32 size = LoadField<UINT32>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
    const UINT32 rva = LoadField<UINT32>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData));
    if (LoadField<UINT32>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) != IMAGE_DEBUG_TYPE_CODEVIEW ||
        size < sizeof(UINT32) || rva < adjust)
      continue;
    if (!RangeInside(rva - adjust, size, extent)) continue;
    const UINT8* record = base + (rva - adjust);
    const UINT32 name_offset = CodeViewNameOffset(LoadField<UINT32>(record));
    if (name_offset == 0) continue;
    // The name must end inside the record, or a reader would run off it.
    for (UINT32 i = name_offset; i < size; ++i) {
      if (record[i] == 0) return reinterpret_cast<const CHAR8*>(record + name_offset);
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI ReadFromImageBuffer(VOID* FileRecord, UINT64 Offset, UINT64* Count, VOID* Destination) {
  ImageFileRecord* record = static_cast<ImageFileRecord*>(FileRecord);
  if (record == nullptr || Count == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  if (record->Tag != kImageFileRecordTag) return EFI_INVALID_PARAMETER;
  UINT64 sum;
  if (!AddFits(Offset, *Count, &sum)) return EFI_INVALID_PARAMETER;
  if (Offset >= record->SourceLength) {
    *Count = 0;
  } else if (sum > record->SourceLength) {
    *Count = record->SourceLength - Offset;
  }
  const UINT8* source = static_cast<const UINT8*>(record->SourceBytes) + (*Count != 0 ? Offset : 0);
  if (*Count != 0 && source != Destination) CopyMem(Destination, source, *Count);
  return EFI_SUCCESS;
}
