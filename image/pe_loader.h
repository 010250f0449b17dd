// PE32, PE32+ and TE image loader.
//
// Rules for the loader:
//   - it allocates nothing and keeps no global state: the caller owns the
//     LoaderContext, chooses the destination and supplies every buffer;
//   - the file is read only through the context's ReadImage function, and
//     every region the headers announce is proven to exist (its last byte is
//     read) before anything is copied;
//   - every RVA and file offset taken from the image is compared with the
//     image size before it becomes an address;
//   - a failing routine may leave partly copied sections or partly applied
//     fixups behind; the caller frees the destination.
//
// Calling order for one image: QueryImageInfo; the caller places LoadAddress
// (and checks machine and subsystem); LoadImageSections; optionally a fixup
// log of FixupLogSize bytes; ApplyRelocations.
#pragma once

#include "efi/base.h"
#include "efi/pe.h"

// Reads *Count bytes at file offset Offset into Destination; on return *Count
// holds the number of bytes delivered.
typedef EFI_STATUS(EFIAPI* ImageReadFunction)(VOID* Handle, UINT64 Offset, UINT64* Count, VOID* Destination);

// Reasons of the last failure, kept in LoaderContext::Diagnostic.
enum : UINT32 {
  kImageDiagNone = 0,
  kImageDiagReadFailed = 1,       // a read failed or delivered a different count
  kImageDiagBadSignature = 3,     // no PE or TE signature, or an unknown Magic
  kImageDiagWrongKind = 4,        // subsystem does not fit; runtime driver without relocations
  kImageDiagOutsideImage = 5,     // an address or RVA lies outside the image
  kImageDiagBufferTooSmall = 6,   // destination smaller than the image
  kImageDiagSectionOutside = 8,   // a section's memory range lies outside the image
  kImageDiagBadRelocOrDebug = 9,  // relocation or debug data rejected
  kImageDiagMalformed = 11,       // malformed headers, sections, CodeView or resources
};

// The largest SectionAlignment a PE image may ask for (the 64 KiB that
// AArch64 runtime images need); the alignment is also a power of two.
inline constexpr UINT32 kMaxSectionAlignment = 0x10000;

struct LoaderContext {
  UINT64 LoadAddress;  // preferred base after QueryImageInfo; the placed base for loading
  UINT64 ImageSize;    // bytes in memory; for LoadImageSections the destination size
  UINT64 EntryAddress;
  ImageReadFunction ReadImage;
  VOID* ReadHandle;
  VOID* FixupLog;  // receives the new value of every applied fixup, or null
  UINT32 SectionAlign;  // PE: a power of two up to kMaxSectionAlignment; TE: 0
  UINT32 NtHeaderOffset;
  UINT32 DebugEntryRva;
  VOID* CodeViewRecord;
  CHAR8* PdbName;
  UINT64 HeadersSize;
  UINT32 CodeType;
  UINT32 DataType;
  UINT32 Diagnostic;
  UINT64 FixupLogSize;
  UINT16 MachineType;
  UINT16 SubsystemType;
  UINT8 NoRelocations;
  UINT8 FromTeHeader;
  VOID* HiiPackages;
};
static_assert(offsetof(LoaderContext, ReadImage) == 24);
static_assert(offsetof(LoaderContext, SectionAlign) == 48);
static_assert(offsetof(LoaderContext, HeadersSize) == 80);
static_assert(offsetof(LoaderContext, FixupLogSize) == 104);
static_assert(offsetof(LoaderContext, HiiPackages) == 120);

// Vets the headers and fills LoadAddress (preferred base), ImageSize,
// SectionAlign, NtHeaderOffset, HeadersSize, MachineType, SubsystemType,
// FromTeHeader, NoRelocations and DebugEntryRva. The caller sets ReadImage
// and ReadHandle and zeroes the rest.
[[nodiscard]] EFI_STATUS QueryImageInfo(LoaderContext* Context);

// Copies headers and sections to LoadAddress (ImageSize bytes available),
// zero-fills section tails, and fills EntryAddress, FixupLogSize (FixupLog
// becomes null), CodeViewRecord, PdbName and HiiPackages.
[[nodiscard]] EFI_STATUS LoadImageSections(LoaderContext* Context);

// Rebases the loaded image to LoadAddress, writing the new value of every
// fixup to FixupLog when it is set (FixupLogSize bytes always suffice).
[[nodiscard]] EFI_STATUS ApplyRelocations(LoaderContext* Context);

// The PDB file name of an image already in memory, or null. Reads nothing
// through a read function; every field it reads lies inside the extent
// (SizeOfImage) that the headers at `ImageBase` claim. For an image the
// loader placed that is its own memory; for a stray "MZ" found by a scan it
// is whatever those bytes claim, so such a caller must be able to read it.
const CHAR8* FindPdbName(const VOID* ImageBase);

// The read function of image services over a file held in memory.
struct ImageFileRecord {
  UINT64 Tag;  // "imgf"
  UINT8 OwnsSource;
  const VOID* SourceBytes;
  UINT64 SourceLength;
};
static_assert(offsetof(ImageFileRecord, SourceBytes) == 16);
inline constexpr UINT64 kImageFileRecordTag = Tag64("imgf");

EFI_STATUS EFIAPI ReadFromImageBuffer(VOID* FileRecord, UINT64 Offset, UINT64* Count, VOID* Destination);
