// Volume reader: prints the tree and reports every checksum or layout fault.
// It trusts nothing in the image: every size is checked against what holds it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/compress/uefi_compress.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {
namespace {

// These readers assemble values byte by byte, so fields may sit at any address and the host's byte
// order does not matter. None checks a length: the caller must first make sure that all the bytes
// read lie inside the buffer.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); }
// The top byte is widened to unsigned first, because shifting a promoted int left by 24 could run
// into its sign bit.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer never
// truncates.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Declared in fvtool.h, so it must stay outside the anonymous namespaces around it. An unlisted
// value still gets a printable name, for example 0x3F gives "type-0x3F".
std::string FileTypeName(uint8_t t) {
  switch (t) {
    case EFI_FV_FILETYPE_RAW: return "raw";
    case EFI_FV_FILETYPE_FREEFORM: return "freeform";
    case EFI_FV_FILETYPE_SECURITY_CORE: return "security-core";
    case EFI_FV_FILETYPE_PEI_CORE: return "pei-core";
    case EFI_FV_FILETYPE_DXE_CORE: return "dxe-core";
    case EFI_FV_FILETYPE_PEIM: return "peim";
    case EFI_FV_FILETYPE_DRIVER: return "driver";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER: return "combined-peim-driver";
    case EFI_FV_FILETYPE_APPLICATION: return "application";
    case EFI_FV_FILETYPE_MM: return "mm";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "fv-image";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE: return "combined-mm-dxe";
    case EFI_FV_FILETYPE_MM_CORE: return "mm-core";
    case EFI_FV_FILETYPE_FFS_PAD: return "pad";
    default: return "type-" + Hex(t);
  }
}

namespace {

// Only supplies the text for the tree. An unlisted type gets a name here too; the fault for it is
// raised in Sections, through KnownSectionType.
std::string SectionName(uint8_t t) {
  switch (t) {
    case EFI_SECTION_COMPRESSION: return "compression";
    case EFI_SECTION_GUID_DEFINED: return "guided";
    case EFI_SECTION_DISPOSABLE: return "disposable";
    case EFI_SECTION_PE32: return "pe32";
    case EFI_SECTION_PIC: return "pic";
    case EFI_SECTION_TE: return "te";
    case EFI_SECTION_DXE_DEPEX: return "depex";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "ui";
    case EFI_SECTION_COMPATIBILITY16: return "compat16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "fv";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "freeform";
    case EFI_SECTION_RAW: return "raw";
    case EFI_SECTION_PEI_DEPEX: return "pei-depex";
    case EFI_SECTION_MM_DEPEX: return "mm-depex";
    default: return "type-" + Hex(t);
  }
}

// The section types the PI specification defines.
bool KnownSectionType(uint8_t t) {
  // The range covers the run 0x10 to 0x19. The PEI and MM dependency types lie beyond a gap at
  // 0x1A, so they are tested on their own and 0x1A counts as unknown.
  return t == EFI_SECTION_COMPRESSION || t == EFI_SECTION_GUID_DEFINED || t == EFI_SECTION_DISPOSABLE ||
         (t >= EFI_SECTION_PE32 && t <= EFI_SECTION_RAW) || t == EFI_SECTION_PEI_DEPEX || t == EFI_SECTION_MM_DEPEX;
}

// Set when a volume's files may be aligned beyond the volume's own alignment.
constexpr uint32_t kWeakAlignment = 0x80000000u;

// Turns 16-bit characters into printable text, with '?' for anything beyond ASCII, and stops at
// the first null. The bytes 41 00 42 00 00 00 give "AB" with `terminated` set; without the last
// two the text is the same but `terminated` stays false.
std::string Ucs2(const uint8_t* p, size_t bytes, bool* terminated) {
  std::string s;
  *terminated = false;
  // Written as i + 1 < bytes so that zero bytes cannot underflow and an odd last byte is never
  // read as half a character.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t c = Le16(p + i);
    if (c == 0) {
      *terminated = true;
      break;
    }
    s += c < 0x80 ? char(c) : '?';
  }
  return s;
}

// Volume, Files, FileList and Sections call each other as the image nests: a volume holds files, a
// file holds sections, and a section may hold more sections or another volume. One object serves
// the whole descent, so the output, the decode budget and the current a priori list are shared by
// all levels. `depth` sets the indentation and also bounds the recursion.
class Inspector {
 public:
  // Both pointers are borrowed and must outlive the object. Nothing is cleared here; that is left
  // to the entry points.
  Inspector(std::string* tree, std::vector<std::string>* faults, uint64_t decodeLimit)
      : tree_(tree), faults_(faults), decodeLeft_(decodeLimit) {}

  void Line(int depth, const std::string& text) { tree_->append(size_t(depth) * 2, ' ').append(text).append("\n"); }
  // `where` grows by one step per level, so a fault reads like "volume file at 0x48 section at
  // 0x0: ...". Each offset counts from the start of the volume or section stream that holds the
  // item.
  void Fault(const std::string& where, const std::string& what) { faults_->push_back(where + ": " + what); }

  // Takes `declared` bytes from the decode budget, or reports why not: a few
  // header bytes must not make the reader allocate and fill gigabytes.
  bool TakeDecodeBudget(const std::string& at, uint64_t declared) {
    if (declared > decodeLeft_) {
      Fault(at, "declares " + Hex(declared) + " decoded bytes, more than the " + Hex(decodeLeft_) + " left to decode");
      return false;
    }
    // The budget is never given back, not even when the decode then fails or its buffer is
    // released, so it limits the total over all nested and neighbouring sections.
    decodeLeft_ -= declared;
    return true;
  }

  // Checks the header, prints the volume's line, then hands the file area to Files. A fault that
  // still leaves the layout readable is recorded and the walk goes on; one that makes later
  // offsets meaningless returns at once.
  void Volume(const uint8_t* d, size_t size, int depth, const std::string& where) {
    // This counts tree levels, not volumes: a volume nested directly in a file's section is three
    // levels deeper than the one around it (files, sections, volume).
    if (depth > 64) {
      Fault(where, "volumes nested too deeply");
      return;
    }
    if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
      Fault(where, "shorter than a volume header");
      return;
    }
    if (Le32(d + 0x28) != EFI_FVH_SIGNATURE) {
      Fault(where, "signature is not _FVH");
      return;
    }
    EFI_GUID fs;
    std::memcpy(&fs, d + 0x10, 16);
    bool ffs2 = CompareGuid(&fs, &EFI_FIRMWARE_FILE_SYSTEM2_GUID);
    bool ffs3 = CompareGuid(&fs, &EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    // The walk goes on under the FFS2 rules, since only `ffs3` permits large files and large
    // sections.
    if (!ffs2 && !ffs3) Fault(where, "unknown file system " + GuidToString(fs));
    uint64_t length = Le64(d + 0x20);
    uint32_t attributes = Le32(d + 0x2C);
    uint16_t headerLength = Le16(d + 0x30);
    uint16_t extOffset = Le16(d + 0x34);
    if (length > size) Fault(where, "FvLength " + Hex(length) + " runs past the image (" + Hex(size) + ")");
    // Only the outermost volume must fill its buffer exactly. A nested one may be followed by
    // other bytes in its section without a fault.
    if (length < size && depth == 0) Fault(where, "image has " + Hex(size - length) + " bytes behind FvLength");
    // From here `length` is the bound for every later read, so a FvLength that is too large cannot
    // lead past the buffer. Messages and the block sum read the stored field again to show the
    // original value.
    length = std::min<uint64_t>(length, size);
    // The block map starts at 0x38, and one 8-byte entry plus the 8-byte ending entry make 0x48
    // the smallest header. An odd length is refused because the checksum reads two bytes at a time
    // and would step past the end.
    if (headerLength < 0x48 || headerLength > length || (headerLength & 1)) {
      Fault(where, "HeaderLength " + Hex(headerLength) + " is invalid");
      return;
    }
    uint16_t sum = 0;
    // The stored checksum is part of the sum, so an intact header adds up to zero modulo 0x10000.
    for (size_t i = 0; i < headerLength; i += 2) sum = uint16_t(sum + Le16(d + i));
    if (sum != 0) Fault(where, "header checksum is wrong");
    if (d[0x37] != EFI_FVH_REVISION) Fault(where, "revision " + Hex(d[0x37]) + " is not 2");
    // Block map.
    std::string map;
    uint64_t total = 0;
    bool ended = false;
    // Stops at the header's end even if no ending entry appears. A header of 0x48 bytes has room
    // for the pair at 0x38 and the ending pair at 0x40.
    for (size_t at = 0x38; at + 8 <= headerLength; at += 8) {
      uint32_t n = Le32(d + at), len = Le32(d + at + 4);
      if (n == 0 && len == 0) {
        ended = true;
        break;
      }
      if (n == 0 || len == 0) Fault(where, "block map entry with a zero field");
      map += (map.empty() ? "" : ",") + std::to_string(n) + "x" + Hex(len);
      // Widened before multiplying: 0x100000 blocks of 0x1000 bytes are 0x100000000, which would
      // be 0 in 32 bits.
      total += uint64_t(n) * len;
    }
    if (!ended) Fault(where, "block map has no ending entry inside the header");
    if (total != Le64(d + 0x20)) Fault(where, "blocks sum to " + Hex(total) + ", FvLength is " + Hex(Le64(d + 0x20)));
    const bool polarity = attributes & EFI_FVB2_ERASE_POLARITY;
    std::string head = std::string("volume ") + (ffs3 ? "ffs3" : "ffs2") + " length " + Hex(Le64(d + 0x20)) +
                       " blocks " + map + " attributes " + Hex(attributes) + " erase-polarity " +
                       (polarity ? "1" : "0");
    // Files start right behind the header unless a valid extended header moves them. If that
    // header is faulty, this default stays in use and the walk still takes place.
    size_t fileArea = headerLength;
    if (extOffset != 0) {
      // The whole fixed part must fit before its GUID and size are read. The sum is done in 64
      // bits so it can be compared with `length` without wrapping.
      if (extOffset < headerLength || extOffset + uint64_t(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) > length) {
        Fault(where, "ExtHeaderOffset " + Hex(extOffset) + " is outside the volume");
      } else {
        EFI_GUID name;
        std::memcpy(&name, d + extOffset, 16);
        uint32_t extSize = Le32(d + extOffset + 16);
        if (extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || extOffset + uint64_t(extSize) > length) {
          Fault(where, "ExtHeaderSize " + Hex(extSize) + " is invalid");
        } else {
          head += " name " + GuidToString(name);
          // The first file starts at the next multiple of 8 behind the extended header: offset
          // 0x60 with size 0x14 ends at 0x74, so files start at 0x78.
          fileArea = (size_t(extOffset) + extSize + 7) & ~size_t(7);
        }
      }
    }
    // Printed only now because the extended header may have added the name, and before Files so
    // that the volume stands above its contents.
    Line(depth, head);
    // Files in the volume are placed relative to its base: none may need a
    // larger alignment than the volume has, unless the volume says so.
    const uint32_t alignment = (attributes & kWeakAlignment) != 0
                                   ? 0
                                   : 1u << std::min<uint32_t>(31, (attributes & EFI_FVB2_ALIGNMENT) >> 16);
    Files(d, size_t(length), fileArea, polarity, ffs3, alignment, depth + 1, where);
  }

  // Walks the files; the names, and the a priori file's list, are checked
  // against each other once the walk has seen the whole volume.
  void Files(const uint8_t* d, size_t length, size_t pos, bool polarity, bool ffs3, uint32_t volumeAlignment,
             int depth, const std::string& where) {
    std::vector<EFI_GUID> apriori;
    std::swap(apriori, apriori_);  // a nested volume keeps its own list
    std::map<std::string, size_t> names;
    // The list can be compared only after a complete walk. If the walk broke off, files behind the
    // break would be missing from `names` and would be reported wrongly.
    const bool whole = FileList(d, length, pos, polarity, ffs3, volumeAlignment, depth, where, &names);
    if (whole) {
      for (const EFI_GUID& g : apriori_) {
        if (names.count(GuidToString(g)) == 0) {
          Fault(where, "the a priori file names " + GuidToString(g) + ", which is not in the volume");
        }
      }
    }
    // Puts the enclosing volume's list back. The first swap left apriori_ empty for this volume,
    // and without this one the outer volume would lose the GUIDs it had gathered before the nested
    // volume.
    std::swap(apriori, apriori_);
  }

  // True when the walk reached the free space or the end of the volume.
  bool FileList(const uint8_t* d, size_t length, size_t pos, bool polarity, bool ffs3, uint32_t volumeAlignment,
                int depth, const std::string& where, std::map<std::string, size_t>* names) {
    // Erase polarity tells which value erased flash has: 1 means 0xFF bytes, 0 means 0x00.
    const uint8_t erased = polarity ? 0xFF : 0x00;
    while (pos + 24 <= length) {
      std::string at = where + " file at " + Hex(pos);
      const uint8_t* h = d + pos;
      bool free = true;
      // A header's worth of erased bytes marks the start of free space, and no file may follow it.
      for (size_t i = 0; i < 24; ++i) free &= h[i] == erased;
      if (free) {
        // Everything up to the volume's end must be erased too. Only the first offending byte is
        // reported, to avoid one fault per byte.
        for (size_t i = pos; i < length; ++i) {
          if (d[i] != erased) {
            Fault(where, "non-erased byte in free space at " + Hex(i));
            break;
          }
        }
        return true;
      }
      uint8_t attributes = h[0x13];
      bool large = attributes & FFS_ATTRIB_LARGE_FILE;
      size_t header = large ? 32 : 24;
      // The loop condition guaranteed only 24 bytes, so the longer header is checked before its
      // extra 8 bytes are read.
      if (pos + header > length) {
        Fault(at, "header runs past the volume");
        return false;
      }
      if (large && !ffs3) Fault(at, "large file in an ffs2 volume");
      // A normal file has a 24-bit size at 0x14; a large one has its size at 0x18, behind the
      // normal header. Both count the header itself.
      uint64_t fileSize = large ? Le32(h + 0x18) : Le24(h + 0x14);
      uint8_t sum = 0;
      for (size_t i = 0; i < header; ++i) {
        // The file checksum at 0x11 and the state at 0x17 are left out, as the header checksum is
        // defined without them. The remaining bytes, including the header checksum itself, must
        // add up to zero.
        if (i != 0x11 && i != 0x17) sum = uint8_t(sum + h[i]);
      }
      if (sum != 0) Fault(at, "header checksum is wrong");
      // State bits are set by moving away from the erased value, so with polarity 1 they are
      // stored inverted. A stored 0xF8 becomes 0x07, whose highest set bit is 0x04, data-valid.
      uint8_t stateBits = polarity ? uint8_t(~h[0x17]) : h[0x17];
      uint8_t state = 0;
      // Earlier state bits stay set as a file moves on, so the highest one gives the current
      // state.
      for (int bit = 7; bit >= 0; --bit) {
        if (stateBits & (1u << bit)) {
          state = uint8_t(1u << bit);
          break;
        }
      }
      if (state != EFI_FILE_DATA_VALID) Fault(at, "state " + Hex(state) + " is not data-valid");
      // The next file is found through this size, so a bad one ends the walk. A size below the
      // header would also make `dataSize` wrap around.
      if (fileSize < header || pos + fileSize > length) {
        Fault(at, "size " + Hex(fileSize) + " is invalid");
        return false;
      }
      const uint8_t* data = h + header;
      size_t dataSize = size_t(fileSize - header);
      if (attributes & FFS_ATTRIB_CHECKSUM) {
        uint8_t ds = 0;
        for (size_t i = 0; i < dataSize; ++i) ds = uint8_t(ds + data[i]);
        // The stored byte brings the data sum to zero: data adding up to 0x5C needs 0xA4.
        if (uint8_t(ds + h[0x11]) != 0) Fault(at, "data checksum is wrong");
      } else if (h[0x11] != FFS_FIXED_CHECKSUM) {
        Fault(at, "file checksum is not 0xAA");
      }
      // The attribute field is shifted down to an index into the exponent table; an exponent of 0
      // gives 1, which every offset meets.
      uint32_t align = 1u << kFfsAlignmentExponent[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
      // Alignment applies to the data, not the header, and counts from the volume's base. With
      // align 0x10, a file at 0x48 with a 24-byte header has its data at 0x60, which fits.
      if ((pos + header) % align != 0) Fault(at, "data is not aligned to " + Hex(align));
      if (volumeAlignment != 0 && align > volumeAlignment) {
        Fault(at, "data alignment " + Hex(align) + " is more than the volume's alignment " + Hex(volumeAlignment));
      }
      EFI_GUID name;
      std::memcpy(&name, h, 16);
      if (h[0x12] != EFI_FV_FILETYPE_FFS_PAD) {
        // Pad files share the erased name; every other name is a file's identity.
        auto [seen, added] = names->emplace(GuidToString(name), pos);
        // emplace keeps the first entry, so every repeat is reported against the first file with
        // that name.
        if (!added) Fault(at, "file name " + GuidToString(name) + " is also the name of the file at " + Hex(seen->second));
      }
      std::string text = "file " + GuidToString(name) + " " + FileTypeName(h[0x12]) + " size " + Hex(dataSize);
      if (align > 1) text += " align " + Hex(align);
      if (attributes & FFS_ATTRIB_CHECKSUM) text += " checksum";
      if (attributes & FFS_ATTRIB_FIXED) text += " fixed";
      if (large) text += " large";
      Line(depth, text);
      uint8_t type = h[0x12];
      if (type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD) {
        bool apriori = CompareGuid(&name, &kAprioriFileGuid);
        // Only the file with the a priori name has its raw sections read as a GUID list.
        Sections(data, dataSize, ffs3, depth + 1, at, apriori);
      }
      // Files start at multiples of 8 from the volume's base: one at 0x48 with size 0x35 ends at
      // 0x7D, and the next starts at 0x80.
      pos = (pos + size_t(fileSize) + 7) & ~size_t(7);
    }
    return true;
  }

  // Walks one stream of sections and calls itself for encapsulated ones. Those inner calls leave
  // `apriori` false, so the list is gathered only from raw sections directly in the file. A bad
  // section size ends this stream; a fault inside a section's contents does not stop the sections
  // after it.
  void Sections(const uint8_t* d, size_t size, bool allowLarge, int depth, const std::string& where,
                bool apriori = false) {
    if (depth > 64) {
      Fault(where, "sections nested too deeply");
      return;
    }
    size_t pos = 0;
    while (pos + 4 <= size) {
      std::string at = where + " section at " + Hex(pos);
      const uint8_t* s = d + pos;
      // The marker in the 24-bit size field means that the real size is in the 32 bits behind the
      // normal header.
      bool large = Le24(s) == kLargeSectionSize;
      size_t header = large ? 8 : 4;
      if (large && pos + 8 > size) {
        Fault(at, "large header runs past its stream");
        return;
      }
      uint64_t secSize = large ? Le32(s + 4) : Le24(s);
      if (large && !allowLarge) Fault(at, "large section header in an ffs2 volume");
      // The size includes the header. Refusing smaller values keeps `n` from wrapping and makes
      // sure each round moves `pos` forward.
      if (secSize < header || pos + secSize > size) {
        Fault(at, "size " + Hex(secSize) + " is invalid");
        return;
      }
      const uint8_t* c = s + header;
      size_t n = size_t(secSize - header);
      uint8_t type = s[3];
      std::string text = "section " + SectionName(type) + (large ? " (large)" : "");
      switch (type) {
        case EFI_SECTION_COMPRESSION: {
          // The contents open with a 4-byte decoded length and a 1-byte compression type. The
          // break leaves only the switch, so the walk goes on with the next section.
          if (n < 5) {
            Fault(at, "compression section too short");
            Line(depth, text);
            break;
          }
          uint32_t decodedLength = Le32(c);
          uint8_t ctype = c[4];
          if (ctype == EFI_NOT_COMPRESSED) {
            Line(depth, text + " none " + Hex(decodedLength));
            // Stored contents are walked in place, so nothing is taken from the decode budget.
            if (decodedLength > n - 5) {
              Fault(at, "UncompressedLength runs past the section");
            } else {
              Sections(c + 5, decodedLength, allowLarge, depth + 1, at);
            }
          } else if (ctype == EFI_STANDARD_COMPRESSION) {
            Line(depth, text + " standard " + Hex(decodedLength));
            // The budget is charged before decoding, with the size from the stream's own header
            // rather than UncompressedLength. A refused section is skipped and the walk continues
            // behind it.
            std::vector<uint8_t> out;
            // The stream's own header (compressed size, decoded size) sizes the decode.
            if (n - 5 >= 8 && !TakeDecodeBudget(at, Le32(c + 5 + 4))) break;
            if (!uefi_compress::Decompress(c + 5, n - 5, &out)) {
              Fault(at, "compressed data does not decode");
            } else if (out.size() != decodedLength) {
              // Data whose size disagrees with the section header is reported but not walked.
              Fault(at, "decodes to " + Hex(out.size()) + " bytes, UncompressedLength is " + Hex(decodedLength));
            } else {
              Sections(out.data(), out.size(), allowLarge, depth + 1, at);
            }
          } else {
            Line(depth, text + " type-" + Hex(ctype));
            Fault(at, "unknown compression type " + Hex(ctype));
          }
          break;
        }
        case EFI_SECTION_GUID_DEFINED: {
          if (n < 20) {
            Fault(at, "GUID-defined section too short");
            Line(depth, text);
            break;
          }
          EFI_GUID g;
          std::memcpy(&g, c, 16);
          uint16_t dataOffset = Le16(c + 16), attributes = Le16(c + 18);
          bool lzma = CompareGuid(&g, &kLzmaCustomDecompressGuid);
          // LZMA is decoded here whatever its attributes say. For other GUIDs the
          // processing-required bit means the payload cannot be read as sections.
          const bool opaque = !lzma && (attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
          Line(depth, text + " " + (lzma ? std::string("lzma") : GuidToString(g)) + " attributes " + Hex(attributes) +
                          (opaque ? " (needs a decoder fvtool does not have: contents not checked)" : ""));
          // DataOffset counts from the start of the section, not from its contents. It must clear
          // the header, the 16-byte GUID and the two 16-bit fields: at least 24 with a normal
          // header, 28 with a large one.
          if (dataOffset < header + 20 || dataOffset > secSize) {
            Fault(at, "DataOffset " + Hex(dataOffset) + " is invalid");
            break;
          }
          const uint8_t* payload = s + dataOffset;
          size_t payloadSize = size_t(secSize - dataOffset);
          if (lzma) {
            std::vector<uint8_t> out;
            // Properties (5 bytes), then the 64-bit decoded size.
            if (payloadSize >= 13 && !TakeDecodeBudget(at, Le64(payload + 5))) break;
            // `out` belongs to this case and outlives the recursive walk below, which reads
            // straight from it.
            if (!LzmaDecompress(payload, payloadSize, &out)) {
              Fault(at, "LZMA data does not decode");
            } else {
              Sections(out.data(), out.size(), allowLarge, depth + 1, at);
            }
          } else if (!(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
            Sections(payload, payloadSize, allowLarge, depth + 1, at);
          }
          break;
        }
        case EFI_SECTION_DXE_DEPEX:
        case EFI_SECTION_PEI_DEPEX:
        case EFI_SECTION_MM_DEPEX: {
          bool ok = false;
          std::string expr = DescribeDepex(c, n, &ok);
          Line(depth, text + " " + expr);
          if (!ok) Fault(at, "malformed dependency expression: " + DepexProblem(c, n));
          break;
        }
        case EFI_SECTION_USER_INTERFACE: {
          bool terminated;
          // Ucs2 sets `terminated` while this line's text is built, so the check must come after
          // it.
          Line(depth, text + " \"" + Ucs2(c, n, &terminated) + "\"");
          if (!terminated) Fault(at, "name is not null-terminated");
          break;
        }
        case EFI_SECTION_VERSION: {
          if (n < 2) {
            Fault(at, "version section too short");
            Line(depth, text);
            break;
          }
          bool terminated;
          // The 16-bit build number comes first; the string takes the rest and may be empty, but
          // still needs its null.
          Line(depth, text + " " + std::to_string(Le16(c)) + " \"" + Ucs2(c + 2, n - 2, &terminated) + "\"");
          if (!terminated) Fault(at, "version string is not null-terminated");
          break;
        }
        case EFI_SECTION_FREEFORM_SUBTYPE_GUID: {
          if (n < 16) {
            Fault(at, "freeform section too short");
            Line(depth, text);
            break;
          }
          EFI_GUID g;
          std::memcpy(&g, c, 16);
          Line(depth, text + " " + GuidToString(g) + " " + Hex(n - 16) + " bytes");
          break;
        }
        case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
          Line(depth, text + " " + Hex(n) + " bytes");
          // The section's path becomes the nested volume's `where`, and its faults go to the same
          // list.
          Volume(c, n, depth + 1, at);
          break;
        case EFI_SECTION_RAW:
          if (apriori) {
            Line(depth, text + " a priori list");
            // Takes whole GUIDs only: 0x28 bytes give two, and the 8 left over are reported below.
            for (size_t i = 0; i + 16 <= n; i += 16) {
              EFI_GUID g;
              std::memcpy(&g, c + i, 16);
              Line(depth + 1, GuidToString(g));
              // Not checked yet, because the list may name files that come later in the volume.
              // Files compares it when the walk is done.
              apriori_.push_back(g);
            }
            if (n % 16 != 0) Fault(at, "the a priori list has " + Hex(n % 16) + " bytes after its last GUID");
            break;
          }
          Line(depth, text + " " + Hex(n) + " bytes");
          break;
        case EFI_SECTION_PE32:
        case EFI_SECTION_TE: {
          // Looks only at the two signature bytes, to catch an image placed in a section of the
          // other type; the image itself is not parsed.
          const bool mz = n >= 2 && c[0] == 'M' && c[1] == 'Z';
          const bool vz = n >= 2 && c[0] == 'V' && c[1] == 'Z';
          Line(depth, text + " " + Hex(n) + " bytes" + (mz ? " MZ" : "") + (vz ? " VZ" : ""));
          if (type == EFI_SECTION_PE32 && vz) Fault(at, "pe32 section holds a TE image");
          if (type == EFI_SECTION_TE && mz) Fault(at, "te section holds a PE image");
          break;
        }
        default:
          if (!KnownSectionType(type)) {
            Line(depth, text + " " + Hex(n) + " bytes (unknown type: not checked)");
            Fault(at, "unknown section type " + Hex(type));
            break;
          }
          // Known types without a case of their own, such as pic and disposable, get only their
          // size; their contents are not walked.
          Line(depth, text + " " + Hex(n) + " bytes");
      }
      // Sections start at multiples of 4 from the start of the stream, so one of 0x1D bytes at 0
      // puts the next at 0x20.
      pos = (pos + size_t(secSize) + 3) & ~size_t(3);
    }
    // Missing padding after the last section is no fault, since rounding then carries `pos` past
    // `size`. Only 1 to 3 bytes, too few for a header, can be left here.
    if (pos < size) Fault(where, Hex(size - pos) + " stray bytes after the last section");
  }

 private:
  std::string* tree_;
  std::vector<std::string>* faults_;
  // Bytes that may still be decoded, shared by both compression formats at every level.
  uint64_t decodeLeft_;
  std::vector<EFI_GUID> apriori_;  // the a priori list of the volume being walked
};

}  // namespace

void InspectVolume(const uint8_t* data, size_t size, std::string* tree, std::vector<std::string>* faults,
                   uint64_t decodeLimit) {
  // Old results are dropped, unlike in InspectSections, which appends to the caller's output.
  tree->clear();
  faults->clear();
  Inspector(tree, faults, decodeLimit).Volume(data, size, 0, "volume");
}

void InspectSections(const EFI_GUID& name, const uint8_t* data, size_t size, bool allowLarge, int depth,
                     std::string* tree, std::vector<std::string>* faults, uint64_t decodeLimit) {
  // Each call makes its own Inspector and so starts with a full decode budget. No volume is walked
  // around these sections, so a priori GUIDs are printed but not compared with any file names.
  Inspector(tree, faults, decodeLimit)
      .Sections(data, size, allowLarge, depth, "file " + GuidToString(name), CompareGuid(&name, &kAprioriFileGuid));
}

}  // namespace fvtool
