// Firmware volume, firmware file and section layouts: the on-flash formats
// that the volume stack reads and the volume tool writes.
//
// All records are little-endian and byte-packed where the format packs them
// (24-bit sizes are three bytes). Readers must not assume any alignment of a
// record beyond what the format guarantees (files 8 bytes, sections 4 bytes).
#pragma once

#include "efi/base.h"
#include "efi/device_path.h"

// ---------------------------------------------------------------------------
// Readers of the three-byte sizes
// ---------------------------------------------------------------------------
inline UINT32 Size24(const UINT8 (&s)[3]) { return UINT32(s[0]) | UINT32(s[1]) << 8 | UINT32(s[2]) << 16; }
// Keeps the low 24 bits, lowest byte first, so 0x012345 is stored as 45 23 01 and Size24 reads it
// back. Bits above 23 are dropped without notice: 0x01000000 would be stored as zero, so the
// caller must keep v at or below 0x00FFFFFF.
inline void SetSize24(UINT8 (&s)[3], UINT32 v) {
  s[0] = UINT8(v);
  s[1] = UINT8(v >> 8);
  s[2] = UINT8(v >> 16);
}

// ---------------------------------------------------------------------------
// Volume header
// ---------------------------------------------------------------------------
typedef UINT32 EFI_FVB_ATTRIBUTES_2;

inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// Set when erased bytes read as ones. This is the fact EffectiveFileState needs as erase_polarity
// before a file's state byte can be interpreted.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
// A five-bit exponent, not a byte count: mask, shift right by EFI_FVB2_ALIGNMENT_SHIFT and raise
// two to the result. A field of 0x000C0000 gives 12, an alignment of 4096 bytes.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_SHIFT = 16;
// Shares the upper half of the word with the alignment field, so shifting without masking first
// would mix the two: 0x800C0000 >> 16 is 0x800C, not 12.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEIRD_ALIGNMENT = 0x80000000;

// On a little-endian machine the value lies in memory as 5F 46 56 48, the characters in reading
// order, so one 32-bit compare checks all four.
inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
// Marks a volume that may also hold files with the large header; the other GUID stands for the
// format limited to 24-bit file sizes.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = MakeGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");

// One run of equal blocks: 16 blocks of 0x10000 bytes describe 0x100000 bytes. The runs taken
// together cover the volume, and a reader stops at the entry whose two fields are both zero.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// The fixed part is 56 bytes and the block map follows. sizeof counts one map entry but not the
// terminator, so a header with a single run already takes 56 + 16 = 72 bytes. Use HeaderLength,
// not sizeof, to find the end.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the whole header, HeaderLength bytes, add up to zero modulo
  // 0x10000. If the other words sum to 0x1234, this holds 0xEDCC. It has to be computed last,
  // since a change to another header field upsets the sum.
  UINT16 Checksum;
  // Counted from the start of the volume; zero means there is no extended header. Being 16 bits
  // wide, it can reach only the first 64 KiB.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // a run of entries ended by one of zeros
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

// The entries start right behind these 20 bytes, so an ExtHeaderSize of 20 means there are none.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;  // this header and every entry behind it
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

// ExtEntrySize includes these four bytes and is the step to the next entry. A walk must insist on
// at least 4, because a size of zero would keep it on the same entry, and must stay within
// ExtHeaderSize.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// ---------------------------------------------------------------------------
// Firmware files
// ---------------------------------------------------------------------------
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

// A wildcard for searches, not the type of a stored file.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
// Filler that takes up space, for instance to bring the data of the next file to its alignment.
// Its contents carry no meaning.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
// With this bit set, the 3-bit field selects from a second range of larger alignments, which
// kFfsAlignmentExponent does not cover. Test it before using that table.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
// Mask and shift right by three to get an index from 0 to 7 into kFfsAlignmentExponent: 0x18 gives
// index 3, exponent 9, so the data is aligned to 512 bytes.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr UINT32 FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3;
// When set, IntegrityCheck.Checksum.File is a real checksum of the file's data; when clear, that
// byte holds FFS_FIXED_CHECKSUM.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// State bits accumulate as a file is written, because flash bits can be flipped one way without an
// erase. A file with valid data has 0x01, 0x02 and 0x04 all set, making 0x07, or 0xF8 on a volume
// whose erased bytes are ones.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;
// The most three size bytes can express, header included. A bigger file needs
// FFS_ATTRIB_LARGE_FILE and the 32-byte header.
inline constexpr UINT32 FFS_MAX_SMALL_FILE_SIZE = 0x00FFFFFF;

// Alignment exponents of the 3-bit data-alignment field of a file.
inline constexpr UINT8 kFfsAlignmentExponent[8] = {0, 4, 7, 9, 10, 12, 15, 16};

// Two separate byte checksums with a 16-bit view of both. Header is at the lower address, so on a
// little-endian machine Header 0x12 and File 0xAA read together as 0xAA12.
union EFI_FFS_INTEGRITY_CHECK {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

// The header checksum is taken with State and the File checksum byte counted as zero. State can
// therefore advance in flash later without making the header invalid.
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 0x10);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 0x13);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);

// The first 24 bytes match the small header field for field, so Attributes can be read before the
// form is known.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // unused with the large header
  EFI_FFS_FILE_STATE State;
  UINT32 ExtendedSize;
  UINT32 Reserved;  // written as zero; the data starts at offset 32
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, State) == 0x17);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 0x18);

// Readers of a file header at any address (headers inside a volume that
// lies at an odd address are not aligned); `Attributes` tells the small
// form from the large.
inline bool IsLargeFfsFile(const VOID* header) {
  // Touches a single byte, at offset 0x13, so it works at any address and needs only the first 20
  // bytes of the header to be readable.
  return (static_cast<const UINT8*>(header)[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0;
}
inline UINT32 FfsFileHeaderSize(const VOID* header) {
  // Also the offset of the file's data from its header: 24 or 32.
  return IsLargeFfsFile(header) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}
// The size of the whole file, header included. A large header must be
// readable whole.
inline UINT32 FfsFileSize(const VOID* header) {
  // Goes through bytes instead of a structure pointer, so no alignment is needed. The stored value
  // is returned unchecked: the caller must make sure it is no less than FfsFileHeaderSize and
  // stays within the volume before stepping by it.
  const UINT8* p = static_cast<const UINT8*>(header);
  if (!IsLargeFfsFile(header)) {
    p += offsetof(EFI_FFS_FILE_HEADER, Size);
    return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16;
  }
  p += offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize);
  // Each byte is widened before its shift. Left as a UINT8, p[3] would be promoted to a signed
  // int, and a value of 0x80 or more would be shifted into the sign bit.
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
// The state a file is in: the highest state bit that is set, once the bits
// are inverted for a volume whose erased bytes read as ones; 0 for none.
inline EFI_FFS_FILE_STATE EffectiveFileState(EFI_FFS_FILE_STATE state, bool erase_polarity) {
  // The complement is computed as an int, so the cast brings it back to eight bits. For a stored
  // 0xF8 with erase_polarity true, bits is 0x07 and the loop returns 0x04, EFI_FILE_DATA_VALID.
  const UINT8 bits = erase_polarity ? UINT8(~state) : state;
  // Starts at 0x80, above the highest named state, so a stray upper bit is returned as itself and
  // matches none of the state constants. The loop ends when 0x01 shifts out to zero.
  for (UINT8 bit = 0x80; bit != 0; bit = UINT8(bit >> 1)) {
    if ((bits & bit) != 0) return bit;
  }
  // Reached for a byte still in its erased state, such as 0xFF with erase_polarity true: no file
  // has been started there.
  return 0;
}

// The a priori file: its raw section lists the files to dispatch first.
inline constexpr EFI_GUID kAprioriFileGuid = MakeGuid("FC510EE7-FFDC-11D4-BD41-0080C73C8881");

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------
typedef UINT8 EFI_SECTION_TYPE;

// A wildcard for searches. Of the stored types, 0x01 to 0x03 wrap further sections, while those
// from 0x10 up are leaves holding data.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// A 24-bit size of all ones announces the large header form.
inline constexpr UINT32 kLargeSectionSize = 0x00FFFFFF;

// Size counts this header and the data but not the padding behind them. The next section starts at
// the following multiple of four: one of 0x1D bytes at offset 0 is followed by one at 0x20.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// Applies only when Size equals kLargeSectionSize; ExtendedSize then gives the whole length. The
// small form thus ends at 0xFFFFFE bytes. Files differ here: an attribute bit, not a size value,
// selects their large form.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

// Compression sections are byte-packed: the data follows at offset 9 (13).
#pragma pack(push, 1)
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
struct EFI_COMPRESSION_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
#pragma pack(pop)
// Without the packing these would round up to 12 and 16 bytes, and code using sizeof to find the
// data would skip three bytes of it.
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);
static_assert(offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) == 4);
static_assert(offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);
static_assert(offsetof(EFI_COMPRESSION_SECTION2, CompressionType) == 12);

// When set, the data must go through the extraction that belongs to the GUID before sections can
// be read from it. When clear, the data at DataOffset is already a readable run of sections.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

// DataOffset can exceed these 24 bytes, because a GUID may define header fields of its own in
// between. Find the data through DataOffset, not sizeof.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;  // from the section start to its data
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);

// The longer common header moves each later field by four bytes, putting DataOffset at 24 instead
// of 20. Pick the structure from the Size field before reading any of them.
struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, Attributes) == 26);

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);

// VERSION: a build number then a null-terminated UCS-2 string.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
};
// The string starts at offset 6 and runs to the end of the section, so an empty one, just its
// terminator, makes a section of 8 bytes.
static_assert(sizeof(EFI_VERSION_SECTION) == 6);

// The LZMA-compressed GUID-defined section and the layout of its data.
inline constexpr EFI_GUID kLzmaCustomDecompressGuid = MakeGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
// 1 + 4 + 8 bytes. The decoded size sits at offset 5, so it is unaligned even when the data is
// aligned.
inline constexpr UINT32 kLzmaDataHeaderSize = 13;  // properties, dictionary size, 64-bit decoded size

// ---------------------------------------------------------------------------
// Authentication status bits passed with sections
// ---------------------------------------------------------------------------
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
// Read together with the two test bits: 0x02 alone means signed and passed, 0x06 signed but not
// tested, 0x0A signed but failed.
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;
inline constexpr UINT32 EFI_AUTH_STATUS_ALL = 0x0F;

// ---------------------------------------------------------------------------
// Dependency expression opcodes
// ---------------------------------------------------------------------------
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
// Followed by a 16-byte GUID, as are BEFORE and AFTER; the other opcodes stand alone. Expressions
// are postfix: PUSH a, PUSH b, AND, END takes 17 + 17 + 1 + 1 = 36 bytes and is true once both
// protocols are installed.
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
// Valid only as the first opcode: it holds the driver back until it is scheduled explicitly, after
// which the rest is evaluated as usual.
inline constexpr UINT8 EFI_DEP_SOR = 0x09;

// ---------------------------------------------------------------------------
// Device-path nodes that name a volume: its memory range, or its FvName
// ---------------------------------------------------------------------------
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24
  UINT32 MemoryType;
  // The range is inclusive, so its length is EndingAddress - StartingAddress + 1: 0x100000 bytes
  // at 0xFF000000 end at 0xFF0FFFFF.
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;  // the last byte
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(offsetof(MEMMAP_DEVICE_PATH, MemoryType) == 4);
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20
  // Matches FvName in the volume's extended header, so a volume whose ExtHeaderOffset is zero has
  // no name to put here.
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName) == 4);
