/*
 * Walks a firmware volume in memory to its first valid DXE core file and on to the PE32 or TE
 * section inside. FindCoreImage vets the volume header, gets the first file's position from
 * FileAreaStart, steps from file header to file header, and passes the matching file's body to
 * FindImageSection, which steps over sections in the same way. Positions are 64-bit offsets from
 * the volume's base, and a size is compared with the bytes that remain before the walk uses it. A
 * fault ends the search at once.
 */
#include "platform/qemu/volume.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "efi/pi_fv.h"

namespace {

constexpr StageFault kNone = {StageExit(0), nullptr, 0};

StageFault Fault(StageExit code, const char* reason, UINT64 offset = 0) { return {code, reason, offset}; }

// The three bytes are stored low byte first, so {0x34, 0x12, 0x00} gives 0x1234.
UINT32 Size24(const UINT8 size[3]) { return UINT32(size[0]) | UINT32(size[1]) << 8 | UINT32(size[2]) << 16; }

bool IsKnownFileSystem(const EFI_GUID& guid) {
  return CompareBytes(&guid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID)) == 0 ||
         CompareBytes(&guid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID, sizeof(EFI_GUID)) == 0;
}

// Adds the header as little-endian 16-bit words modulo 0x10000. The stored checksum is one of
// those words, so an intact header totals zero. An odd last byte would be left out of the sum; the
// caller rejects odd lengths first.
bool HeaderSumsToZero(const UINT8* header, UINT32 length) {
  UINT16 sum = 0;
  for (UINT32 i = 0; i + 1 < length; i += 2) sum = UINT16(sum + (header[i] | header[i + 1] << 8));
  return sum == 0;
}

// The highest state bit that is set, after undoing an erase polarity of 1.
UINT8 EffectiveState(UINT8 state, bool erased_ones) {
  // With an erase polarity of 1, states are recorded by clearing bits: 0xF8 becomes 0x07 here, and
  // the scan below returns 0x04.
  if (erased_ones) state = UINT8(~state);
  for (UINT8 bit = 0x80; bit != 0; bit >>= 1) {
    if (state & bit) return bit;
  }
  return 0;
}

// Sums the whole header, then takes the file-data checksum byte and State back out, since the
// header checksum does not cover those two.
bool FileHeaderChecksumHolds(const UINT8* header, UINT32 length) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = UINT8(sum + header[i]);
  sum = UINT8(sum - header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] -
              header[offsetof(EFI_FFS_FILE_HEADER, State)]);
  return sum == 0;
}

bool AllBytesAre(const UINT8* bytes, UINT32 length, UINT8 value) {
  for (UINT32 i = 0; i < length; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Where the files begin: behind the extended header when there is one.
StageFault FileAreaStart(const UINT8* base, const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT64* start) {
  if (fv->ExtHeaderOffset == 0) {
    *start = AlignUp(UINT64(fv->HeaderLength), 8);
    return kNone;
  }
  const UINT64 ext = fv->ExtHeaderOffset;
  // The offset is widened to 64 bits first, so adding the header size cannot wrap.
  if (ext < fv->HeaderLength || ext + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > fv->FvLength) {
    return Fault(kStageBadVolume, "the extended header lies outside the volume", ext);
  }
  EFI_FIRMWARE_VOLUME_EXT_HEADER header;
  CopyMem(&header, base + ext, sizeof(header));
  // The check above guarantees that ext is below FvLength, so this subtraction cannot wrap.
  if (header.ExtHeaderSize < sizeof(header) || header.ExtHeaderSize > fv->FvLength - ext) {
    return Fault(kStageBadVolume, "the extended header's size runs past the volume", ext);
  }
  *start = AlignUp(ext + header.ExtHeaderSize, 8);
  return kNone;
}

// The core file's PE32 or TE section, from the sections in [data, data + length).
StageFault FindImageSection(const UINT8* base, UINT64 data, UINT64 length, CoreImage* found) {
  const UINT64 end = data + length;
  bool encapsulated = false;
  UINT64 at = data;
  // Rounding up after the last section can carry `at` past `end`, so the order is tested before
  // the subtraction, which would otherwise wrap to a huge number.
  while (at < end && end - at >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    EFI_COMMON_SECTION_HEADER2 header = {};
    CopyMem(&header, base + at, sizeof(EFI_COMMON_SECTION_HEADER));
    UINT64 size = Size24(header.Size);
    UINT64 header_size = sizeof(EFI_COMMON_SECTION_HEADER);
    // This marker in the 24-bit field means the real size is in ExtendedSize, so the longer header
    // has to fit before it is copied.
    if (size == kLargeSectionSize) {
      if (end - at < sizeof(EFI_COMMON_SECTION_HEADER2)) {
        return Fault(kStageBadCoreImage, "a section header of the core file runs past the file", at);
      }
      CopyMem(&header, base + at, sizeof(header));
      size = header.ExtendedSize;
      header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // A size below the header's, zero included, could keep the walk from advancing or make
    // ImageSize wrap.
    if (size < header_size || size > end - at) {
      return Fault(kStageBadCoreImage, "a section of the core file runs past the file", at);
    }
    if (header.Type == EFI_SECTION_PE32 || header.Type == EFI_SECTION_TE) {
      found->Image = base + at + header_size;
      found->ImageSize = size - header_size;
      return kNone;
    }
    // Only noted, because a plain image section may still follow; the flag just selects the
    // message after the loop.
    if (header.Type == EFI_SECTION_COMPRESSION || header.Type == EFI_SECTION_GUID_DEFINED) encapsulated = true;
    at = AlignUp(at + size, 4);
  }
  if (encapsulated) {
    return Fault(kStageBadCoreImage,
                 "the core file's image is inside a compressed or GUID-defined section, which the stage does not decode");
  }
  return Fault(kStageBadCoreImage, "the core file has no PE32 or TE section");
}

}  // namespace

StageFault FindCoreImage(const VOID* volume, UINT64 available, CoreImage* found) {
  const auto* base = static_cast<const UINT8*>(volume);
  if (available < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return Fault(kStageBadVolume, "the module is smaller than a firmware volume header");
  }
  EFI_FIRMWARE_VOLUME_HEADER fv;
  CopyMem(&fv, base, sizeof(fv));
  if (fv.Signature != EFI_FVH_SIGNATURE) return Fault(kStageBadVolume, "the module is not a firmware volume");
  if (!IsKnownFileSystem(fv.FileSystemGuid)) return Fault(kStageBadVolume, "the volume's file system is not FFS2 or FFS3");
  if (fv.FvLength > available) return Fault(kStageBadVolume, "the volume is longer than the module");
  // FvLength is already known to fit the module, so a header length within it keeps the checksum's
  // reads inside the module too.
  if (fv.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) ||
      fv.HeaderLength > fv.FvLength || (fv.HeaderLength & 1) != 0) {
    return Fault(kStageBadVolume, "the volume header's length is out of range");
  }
  if (!HeaderSumsToZero(base, fv.HeaderLength)) return Fault(kStageBadVolume, "the volume header's checksum is wrong");

  UINT64 at = 0;
  StageFault fault = FileAreaStart(base, &fv, &at);
  if (fault.Reason != nullptr) return fault;

  const bool erased_ones = (fv.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const UINT8 erased = erased_ones ? 0xFF : 0x00;
  while (at < fv.FvLength && fv.FvLength - at >= sizeof(EFI_FFS_FILE_HEADER)) {
    const UINT8* header = base + at;
    // A header's worth of erased bytes is free space, which ends the list of files.
    if (AllBytesAre(header, sizeof(EFI_FFS_FILE_HEADER), erased)) break;
    EFI_FFS_FILE_HEADER2 file = {};
    CopyMem(&file, header, sizeof(EFI_FFS_FILE_HEADER));
    UINT64 size = Size24(file.Size);
    UINT32 header_size = sizeof(EFI_FFS_FILE_HEADER);
    if (file.Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (fv.FvLength - at < sizeof(EFI_FFS_FILE_HEADER2)) {
        return Fault(kStageBadVolume, "a file header runs past the volume", at);
      }
      CopyMem(&file, header, sizeof(file));
      size = file.ExtendedSize;
      header_size = sizeof(EFI_FFS_FILE_HEADER2);
    }
    // Comparing with the remaining bytes avoids computing at + size, which a huge ExtendedSize
    // could wrap.
    if (size < header_size || size > fv.FvLength - at) return Fault(kStageBadVolume, "a file runs past the volume", at);
    if (!FileHeaderChecksumHolds(header, header_size)) {
      return Fault(kStageBadVolume, "a file header's checksum is wrong", at);
    }
    // A deleted file has a higher state bit set, so it does not match and the walk steps over it.
    if (file.Type == EFI_FV_FILETYPE_DXE_CORE && EffectiveState(file.State, erased_ones) == EFI_FILE_DATA_VALID) {
      found->FileName = file.Name;
      found->VolumeLength = fv.FvLength;
      // The first match settles the result: a fault in its sections is returned without trying
      // later files, with FileName and VolumeLength already filled in.
      return FindImageSection(base, at + header_size, size - header_size, found);
    }
    // Files start at 8-byte offsets: one at 0x48 of size 0x35 ends at 0x7D, so the next is at
    // 0x80.
    at = AlignUp(at + size, 8);
  }
  return Fault(kStageNoCoreFile, "the volume holds no DXE core file");
}
