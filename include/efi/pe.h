// PE/COFF and TE image layouts: DOS header, PE32/PE32+ headers, section
// headers, base relocations, debug directory and CodeView records, the TE
// header and the resource directory.
//
// Rules for this header:
//   - every layout is exactly as it lies in the file; offsets are checked;
//   - the fields of an image in memory or in a file may be unaligned, so code
//     that walks images reads them through LoadField / StoreField rather than
//     through a pointer to one of these structs.
#pragma once

#include "efi/base.h"

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;        // "MZ"
// Stored as 'P', 'E', 0, 0; the little-endian load puts 'P' (0x50) in the lowest byte. It stands
// at the offset given by e_lfanew, not at the start of the file.
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;     // "PE\0\0"
// Occupies the same first two bytes as the DOS signature, so one 16-bit read tells a TE image from
// one with a DOS header.
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"

// The Magic field, not the Machine, tells which optional header layout follows. It has to be
// checked before any field whose offset differs between the two, such as ImageBase or
// DataDirectory.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr UINT16 IMAGE_FILE_MACHINE_IA64 = 0x0200;
inline constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// Set when the relocations were removed, so the image can run only at its ImageBase. An image with
// the flag clear and an empty relocation directory is different: it has nothing to fix up and can
// be moved.
inline constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;

inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_ROM = 13;

// The most entries the structs below can hold. An image may have fewer, so compare a directory
// index with NumberOfRvaAndSizes before reading its entry.
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
// The VirtualAddress of this one directory is a file offset, not an RVA, as the certificates are
// not loaded with the image.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// The two directories a TE header keeps.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
// TE images number their directories anew: debug is 1 instead of 6, and base relocation 0 instead
// of 5. A PE index would run past the two entries of the TE header.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

// A filler entry that changes nothing; it pads a block to a multiple of four bytes.
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 IMAGE_REL_BASED_HIGHLOW = 3;
// Uses two entries: the 16-bit value after it is a parameter, not an entry, and a walker that
// doesn't step over it would decode it as a relocation.
inline constexpr UINT16 IMAGE_REL_BASED_HIGHADJ = 4;
// Adds the load delta to a 64-bit value, where HIGHLOW adds it to a 32-bit one. An entry of 0xA123
// is type 10 at page offset 0x123; in a block whose VirtualAddress is 0x3000 it patches the eight
// bytes at RVA 0x3123.
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;

inline constexpr UINT32 IMAGE_DEBUG_TYPE_CODEVIEW = 2;

// The signature decides where the file name begins: 16 bytes into the record for NB10, 24 for RSDS
// and 20 for MTOC.
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
inline constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"
inline constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D;  // "MTOC"

// The same bit as EFI_IMAGE_RESOURCE_NAME_IS_STRING but for OffsetToData instead of Name. Mask it
// off before using the rest as an offset: 0x80000018 is the subdirectory at 0x18.
inline constexpr UINT32 EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000;
inline constexpr UINT32 EFI_IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000;

// ---------------------------------------------------------------------------
// DOS header
// ---------------------------------------------------------------------------
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the PE signature. With 0x80, the file header is at 0x84 and the optional header
  // at 0x98. The value comes from the file, so check it against the file size, in arithmetic that
  // can't wrap, before reading there.
  UINT32 e_lfanew;
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

// ---------------------------------------------------------------------------
// PE headers
// ---------------------------------------------------------------------------
struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts at signature + 24 + this value and not behind the full
  // struct. With the signature at 0x80, a size of 240 puts the table at 0x188, and 176 (eight
  // PE32+ directories) puts it at 0x148.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

// Differs from the PE32+ layout in two places: bytes 24 to 31 hold BaseOfData and a 32-bit
// ImageBase instead of one 64-bit ImageBase, and the four stack and heap sizes are 4 bytes wide
// instead of 8. The fields from SectionAlignment to DllCharacteristics lie at the same offsets in
// both.
struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Bytes the image takes up in memory, from the headers to the end of the last section, and so
  // not the size of the file.
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Number of directory entries really present. With 6, the header ends after 96 + 6 * 8 = 144
  // bytes, and the later elements of DataDirectory overlay whatever follows it.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // The four 64-bit sizes from here on move LoaderFlags from offset 88 to 104, and with it the
  // directory count and the directories.
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// Fixed part of each optional header (everything before DataDirectory).
inline constexpr UINT32 kPe32OptionalFixedSize = 96;
// The size needed for n directories is this value plus 8 * n: 112 + 16 * 8 gives the 240 bytes of
// the full struct.
inline constexpr UINT32 kPe32PlusOptionalFixedSize = 112;

struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);
// The same offset as in the PE32+ headers, as for SectionAlignment, SizeOfImage, SizeOfHeaders and
// Subsystem. ImageBase, NumberOfRvaAndSizes and DataDirectory differ and need the Magic first.
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.AddressOfEntryPoint) == 40);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase) == 52);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SectionAlignment) == 56);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfImage) == 80);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders) == 84);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Subsystem) == 92);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) == 116);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory) == 120);

struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine) == 4);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections) == 6);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader) == 20);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics) == 22);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic) == 24);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint) == 40);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.BaseOfCode) == 44);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase) == 48);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SectionAlignment) == 56);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage) == 80);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders) == 84);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem) == 92);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) == 132);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) == 136);

// The loader fetches this many bytes at the PE signature (the PE32+ headers).
inline constexpr UINT32 kPeHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64);
// Offset of the optional header from the PE signature.
inline constexpr UINT32 kPeOptionalHeaderOffset = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);

// ---------------------------------------------------------------------------
// Section headers
// ---------------------------------------------------------------------------
struct EFI_IMAGE_SECTION_HEADER {
  // Padded with zeros when shorter than eight bytes; a name of exactly eight has no terminator, so
  // it can't be handled as a C string.
  UINT8 Name[8];
  // Size in memory, which may differ from SizeOfRawData. With 0x1800 here and 0x1000 raw bytes,
  // the last 0x800 bytes are zero-filled; a larger raw size is file alignment padding.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  // An offset into the file, whereas VirtualAddress is relative to the image base; the two agree
  // only if the file is laid out as it is in memory.
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);

// Section characteristics.
inline constexpr UINT32 IMAGE_SCN_CNT_CODE = 0x00000020;

// ---------------------------------------------------------------------------
// Base relocations: a block header followed by u16 entries (type in bits
// 15..12, offset within the page in bits 11..0).
// ---------------------------------------------------------------------------
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;  // PageRVA
  // A block holds (SizeOfBlock - 8) / 2 entries, so 12 means two. Reject a value below 8 before
  // using it: the subtraction would wrap, and a 0 would keep a walker on the same block forever.
  UINT32 SizeOfBlock;     // including this header
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

// ---------------------------------------------------------------------------
// Debug directory and CodeView records
// ---------------------------------------------------------------------------
struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // An RVA, and 0 when the data isn't mapped into the loaded image; PointerToRawData is the file
  // offset of the same data.
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData) == 20);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData) == 24);

// The PDB file name (NUL-terminated bytes) follows each of these records.
struct EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY {
  UINT32 Signature;
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY) == 16);

struct EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY {
  UINT32 Signature;
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
  UINT32 Unknown4;
  UINT32 Unknown5;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) == 24);

struct EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY {
  UINT32 Signature;
  // A byte array needs no alignment, so it follows Signature directly and the file name begins at
  // 20.
  UINT8 MachOUuid[16];
};
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY) == 20);

// ---------------------------------------------------------------------------
// TE header: replaces the stripped DOS and PE headers (StrippedSize bytes).
// ---------------------------------------------------------------------------
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  // Only 8 bits wide, against 16 in the PE file header, so a TE image has at most 255 sections.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Addresses and file offsets in a TE image still count from the removed headers, so a file
  // position is the old offset - StrippedSize + 40. With StrippedSize 0x1B0, raw data at 0x400 is
  // found at 0x400 - 0x1B0 + 0x28 = 0x278.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, Machine) == 2);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// ---------------------------------------------------------------------------
// Resource directory. All offsets are from the start of the root directory.
// ---------------------------------------------------------------------------
struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  // Add NumberOfNamedEntries to get the length of the entry array, which starts 16 bytes into the
  // directory. Two named and three id entries end at 16 + 5 * 8 = 56.
  UINT16 NumberOfIdEntries;
  // Named entries first, then id entries.
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);
static_assert(offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries) == 12);
static_assert(offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries) == 14);

struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;          // bit 31 set: offset of an EFI_IMAGE_RESOURCE_DIRECTORY_STRING
  UINT32 OffsetToData;  // bit 31 set: offset of a subdirectory; clear: of a data entry
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

struct EFI_IMAGE_RESOURCE_DIRECTORY_STRING {
  UINT16 Length;  // in characters
  // Only the first character is declared; Length of them follow, without a terminator. A Length of
  // 3 takes 2 + 3 * 2 = 8 bytes, so sizeof doesn't give the size of the record.
  CHAR16 String[1];
};
static_assert(offsetof(EFI_IMAGE_RESOURCE_DIRECTORY_STRING, String) == 2);

struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  // Relative to the image base, unlike the offsets that led to this entry; adding it to the root
  // directory would point to the wrong place.
  UINT32 OffsetToData;  // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);

// ---------------------------------------------------------------------------
// Unaligned field access for image bytes.
// ---------------------------------------------------------------------------
template <typename T>
inline T LoadField(const VOID* p) {
  T v;
  // Copies bytes because dereferencing a misaligned T pointer is undefined behaviour. T has to be
  // trivially copyable, and the caller must already know that sizeof(T) bytes can be read at p.
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline VOID StoreField(VOID* p, T v) {
  // The type of v sets how many bytes are written. The sum of two UINT16 values is an int and
  // would write four bytes over a 2-byte field, so cast the value or name T at the call.
  __builtin_memcpy(p, &v, sizeof(T));
}
