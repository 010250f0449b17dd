// Volume writer: sections, files and the volume header from the model.
#include <algorithm>
#include <cstring>
#include <map>

#include "tools/compress/uefi_compress.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = uint8_t(v);
  (*b)[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put64(Bytes* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void PutGuid(Bytes* b, size_t at, const EFI_GUID& g) { std::memcpy(b->data() + at, &g, 16); }

// "line N: " for what came from a manifest line, else nothing.
std::string At(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : std::string(); }

bool StartsWith(const std::vector<uint8_t>& data, char a, char b) {
  return data.size() >= 2 && data[0] == uint8_t(a) && data[1] == uint8_t(b);
}

class Builder {
 public:
  explicit Builder(std::string* error) : error_(error) {}

  bool Fail(const std::string& m) {
    *error_ = m;
    return false;
  }

  // A whole section: header then contents.
  bool SectionBytes(const Section& s, bool allowLarge, Bytes* out) {
    Bytes content;
    size_t extra = 0;  // type-specific header fields behind the common header
    Bytes fields;
    switch (s.Type) {
      case EFI_SECTION_COMPRESSION: {
        Bytes stream;
        if (!Stream(s.Children, allowLarge, &stream)) return false;
        if (stream.size() > 0xFFFFFFFFu) return Fail(At(s.Line) + "compressed stream above 4 GiB");
        fields.resize(5);
        Put32(&fields, 0, uint32_t(stream.size()));
        fields[4] = s.CompressionType;
        content = s.CompressionType == EFI_STANDARD_COMPRESSION
                      ? uefi_compress::Compress(stream.data(), stream.size())
                      : stream;
        break;
      }
      case EFI_SECTION_GUID_DEFINED: {
        Bytes stream;
        if (!Stream(s.Children, allowLarge, &stream)) return false;
        fields.resize(20);
        PutGuid(&fields, 0, s.Guid);
        fields[18] = uint8_t(s.GuidAttributes);
        fields[19] = uint8_t(s.GuidAttributes >> 8);
        content = CompareGuid(&s.Guid, &kLzmaCustomDecompressGuid) ? LzmaCompress(stream) : stream;
        break;
      }
      case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
        if (s.Nested) {
          if (!BuildVolume(*s.Nested, &content, error_)) return false;
        } else {
          content = s.Data;
        }
        break;
      case EFI_SECTION_PE32:
        // An image of the other kind than its section's: a loader that finds
        // the other signature refuses the file. (Other bytes are allowed, as
        // tests of section readers use them.)
        if (StartsWith(s.Data, 'V', 'Z')) return Fail(At(s.Line) + "a pe32 section holds a TE image (VZ): use te");
        content = s.Data;
        break;
      case EFI_SECTION_TE:
        if (StartsWith(s.Data, 'M', 'Z')) {
          return Fail(At(s.Line) + "a te section holds a PE image (MZ): use pe32, or convert the image to TE");
        }
        content = s.Data;
        break;
      default:
        content = s.Data;
    }
    extra = fields.size();
    uint64_t small = 4 + extra + content.size();
    bool large = s.Large || small >= kLargeSectionSize;
    if (large && !allowLarge) return Fail(At(s.Line) + "a section of 16 MiB or more needs the ffs3 file system");
    size_t header = (large ? 8 : 4) + extra;
    uint64_t total = header + content.size();
    if (total > 0xFFFFFFFFu) return Fail(At(s.Line) + "section above 4 GiB");
    out->assign(header, 0);
    if (large) {
      Put32(out, 0, kLargeSectionSize);
      Put32(out, 4, uint32_t(total));
    } else {
      Put32(out, 0, uint32_t(total));
    }
    (*out)[3] = s.Type;
    std::copy(fields.begin(), fields.end(), out->begin() + (large ? 8 : 4));
    if (s.Type == EFI_SECTION_GUID_DEFINED) Put16(out, (large ? 8 : 4) + 16, uint16_t(header));  // DataOffset
    out->insert(out->end(), content.begin(), content.end());
    return true;
  }

  // Sections at 4-byte boundaries. A section asking for alignment gets a raw
  // pad section in front, so that its data lands on the boundary (relative
  // to the start of the stream, which for a file is its aligned data).
  bool Stream(const std::vector<Section>& sections, bool allowLarge, Bytes* out) {
    out->clear();
    for (const Section& s : sections) {
      Bytes bytes;
      if (!SectionBytes(s, allowLarge, &bytes)) return false;
      out->resize((out->size() + 3) & ~size_t(3), 0);
      if (s.Align > 4) {
        size_t header = HeaderSizeOf(bytes);
        // Sections start on 4-byte boundaries, so a header that is not a
        // multiple of 4 (compression: 9 or 13 bytes) keeps its data off any
        // larger boundary; a pad to reach one would misplace the section.
        if (header % 4 != 0) return Fail(At(s.Line) + "the data of a compression section cannot be aligned");
        size_t pad = (s.Align - (out->size() + header) % s.Align) % s.Align;
        if (pad != 0 && pad < 4) pad += s.Align;
        if (pad != 0) {
          Bytes p(pad, 0);
          Put32(&p, 0, uint32_t(pad));
          p[3] = EFI_SECTION_RAW;
          out->insert(out->end(), p.begin(), p.end());
        }
      }
      out->insert(out->end(), bytes.begin(), bytes.end());
    }
    return true;
  }

  static size_t HeaderSizeOf(const Bytes& section) {
    bool large = (section[0] | section[1] << 8 | section[2] << 16) == int(kLargeSectionSize);
    size_t h = large ? 8 : 4;
    if (section[3] == EFI_SECTION_GUID_DEFINED) return size_t(section[h + 16] | section[h + 17] << 8);
    if (section[3] == EFI_SECTION_COMPRESSION) return h + 5;
    return h;
  }

  static uint8_t AlignmentField(uint32_t align, uint32_t* rounded) {
    for (uint8_t i = 0; i < 8; ++i) {
      if ((1u << kFfsAlignmentExponent[i]) >= align) {
        *rounded = 1u << kFfsAlignmentExponent[i];
        return i;
      }
    }
    *rounded = 65536;
    return 7;
  }

  static uint32_t LargestSectionAlign(const std::vector<Section>& sections) {
    uint32_t a = 1;
    for (const Section& s : sections) a = std::max(a, s.Align);
    return a;
  }

  // A complete file: header, then data. `state` is the on-flash state byte.
  bool FileBytes(const File& f, bool ffs3, uint8_t state, Bytes* out, uint32_t* alignment) {
    Bytes data;
    if (f.HasSections) {
      if (!Stream(f.Sections, ffs3, &data)) return false;
    } else {
      data = f.RawData;
    }
    uint32_t align = std::max(f.Align, LargestSectionAlign(f.Sections));
    uint8_t field = AlignmentField(align, alignment);
    bool large = f.Large || data.size() + 24 > FFS_MAX_SMALL_FILE_SIZE;
    if (large && !ffs3) return Fail(At(f.Line) + "file " + GuidToString(f.Name) + " needs a large header: use ffs3");
    size_t header = large ? 32 : 24;
    uint64_t total = header + data.size();
    if (total > 0xFFFFFFFFu) return Fail(At(f.Line) + "file above 4 GiB");
    out->assign(header, 0);
    PutGuid(out, 0, f.Name);
    (*out)[0x12] = f.Type;
    uint8_t attributes = uint8_t(field << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT);
    if (large) attributes |= FFS_ATTRIB_LARGE_FILE;
    if (f.Fixed) attributes |= FFS_ATTRIB_FIXED;
    if (f.Checksum) attributes |= FFS_ATTRIB_CHECKSUM;
    (*out)[0x13] = attributes;
    if (large) {
      Put32(out, 0x18, uint32_t(total));
    } else {
      (*out)[0x14] = uint8_t(total);
      (*out)[0x15] = uint8_t(total >> 8);
      (*out)[0x16] = uint8_t(total >> 16);
    }
    // Header checksum with the file checksum and the state counted as zero.
    uint8_t sum = 0;
    for (uint8_t b : *out) sum = uint8_t(sum + b);
    (*out)[0x10] = uint8_t(-sum);
    uint8_t dataSum = 0;
    for (uint8_t b : data) dataSum = uint8_t(dataSum + b);
    (*out)[0x11] = f.Checksum ? uint8_t(-dataSum) : FFS_FIXED_CHECKSUM;
    (*out)[0x17] = state;
    out->insert(out->end(), data.begin(), data.end());
    return true;
  }

 private:
  std::string* error_;
};

}  // namespace

namespace {

// A file's name is its identity in the volume, and the a priori file lists
// files of its own volume: a name used twice, or an a priori entry that
// names no file, would leave the core to find the wrong file or none.
bool CheckNames(const Volume& v, std::string* error) {
  std::map<std::string, int> lines;
  for (const File& f : v.Files) {
    if (f.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    auto [seen, added] = lines.emplace(GuidToString(f.Name), f.Line);
    if (!added) {
      *error = At(f.Line) + "file name " + GuidToString(f.Name) + " is already used" +
               (seen->second > 0 ? " on line " + std::to_string(seen->second) : std::string());
      return false;
    }
  }
  for (const File& f : v.Files) {
    if (!CompareGuid(&f.Name, &kAprioriFileGuid)) continue;
    for (const Section& s : f.Sections) {
      if (s.Type != EFI_SECTION_RAW) continue;
      for (size_t i = 0; i + 16 <= s.Data.size(); i += 16) {
        EFI_GUID g;
        std::memcpy(&g, s.Data.data() + i, 16);
        if (lines.count(GuidToString(g)) == 0) {
          *error = At(f.Line) + "the a priori list names " + GuidToString(g) + ", which is no file of the volume";
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool BuildVolume(const Volume& v, std::vector<uint8_t>* out, std::string* error) {
  if (!CheckNames(v, error)) return false;
  Builder b(error);
  const uint8_t erased = v.ErasePolarity ? 0xFF : 0x00;
  // Construction, header valid and data valid: the highest set bit is "data
  // valid"; with polarity 1 every bit is stored inverted.
  const uint8_t state = v.ErasePolarity ? uint8_t(~0x07) : uint8_t(0x07);

  const size_t entries = v.Blocks.empty() ? 1 : v.Blocks.size();
  const size_t headerLength = 0x38 + 8 * (entries + 1);
  size_t pos = headerLength;
  Bytes image(pos, erased);
  size_t extOffset = 0;
  if (v.HasName) {
    // The extended header lives in the data of a pad file, so that readers
    // that walk files from the header's end step over it, and readers that
    // start behind the extended header find the next file there.
    File holder;
    std::memset(&holder.Name, 0xFF, sizeof holder.Name);
    holder.Type = EFI_FV_FILETYPE_FFS_PAD;
    holder.Checksum = false;
    holder.HasSections = false;
    holder.RawData.assign(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
    PutGuid(&holder.RawData, 0, v.Name);
    Put32(&holder.RawData, 16, uint32_t(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)));
    Bytes bytes;
    uint32_t ignored;
    if (!b.FileBytes(holder, v.Ffs3, state, &bytes, &ignored)) return false;
    extOffset = pos + 24;
    image.insert(image.end(), bytes.begin(), bytes.end());
    pos = (pos + bytes.size() + 7) & ~size_t(7);
    image.resize(pos, erased);
  }

  uint32_t maxAlign = 8;
  for (const File& f : v.Files) {
    Bytes file;
    uint32_t align = 1;
    if (!b.FileBytes(f, v.Ffs3, state, &file, &align)) return false;
    size_t header = (file[0x13] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
    maxAlign = std::max(maxAlign, align);
    if (align > 8 && (pos + header) % align != 0) {
      // A pad file in front moves the data onto its boundary.
      size_t target = pos + 24;
      target += (align - (target + header) % align) % align;
      File pad;
      std::memset(&pad.Name, 0xFF, sizeof pad.Name);
      pad.Type = EFI_FV_FILETYPE_FFS_PAD;
      pad.Checksum = false;
      pad.HasSections = false;
      pad.RawData.assign(target - pos - 24, erased);
      Bytes padBytes;
      uint32_t ignored;
      if (!b.FileBytes(pad, v.Ffs3, state, &padBytes, &ignored)) return false;
      image.insert(image.end(), padBytes.begin(), padBytes.end());
      pos = target;
    }
    image.insert(image.end(), file.begin(), file.end());
    pos += file.size();
    size_t next = (pos + 7) & ~size_t(7);
    image.resize(next, erased);
    pos = next;
  }

  std::vector<EFI_FV_BLOCK_MAP_ENTRY> blocks = v.Blocks;
  uint64_t length = 0;
  if (blocks.empty()) {
    length = v.Size ? v.Size : std::max<uint64_t>((pos + v.BlockSize - 1) / v.BlockSize * v.BlockSize, v.BlockSize);
    if (length % v.BlockSize != 0) return b.Fail(At(v.Line) + "volume size is not a multiple of the block size");
    if (length / v.BlockSize > 0xFFFFFFFFu) return b.Fail(At(v.Line) + "too many blocks");
    blocks.push_back({uint32_t(length / v.BlockSize), uint32_t(v.BlockSize)});
  } else {
    for (const auto& e : blocks) length += uint64_t(e.NumBlocks) * e.Length;
    if (v.Size && v.Size != length) return b.Fail(At(v.Line) + "size and block-map disagree");
  }
  if (pos > length) {
    return b.Fail(At(v.Line) + "files need " + std::to_string(pos) + " bytes but the volume holds " +
                  std::to_string(length));
  }
  image.resize(size_t(length), erased);

  // Header.
  std::fill(image.begin(), image.begin() + ptrdiff_t(headerLength), 0);
  PutGuid(&image, 0x10, v.Ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  Put64(&image, 0x20, length);
  Put32(&image, 0x28, EFI_FVH_SIGNATURE);
  uint32_t exponent = std::max<uint32_t>(v.AlignmentExponent, uint32_t(__builtin_ctz(maxAlign)));
  uint32_t attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                        EFI_FVB2_MEMORY_MAPPED | (exponent << EFI_FVB2_ALIGNMENT_SHIFT) | v.ExtraAttributes;
  if (v.ErasePolarity) attributes |= EFI_FVB2_ERASE_POLARITY;
  Put32(&image, 0x2C, attributes);
  Put16(&image, 0x30, uint16_t(headerLength));
  image[0x37] = EFI_FVH_REVISION;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Put32(&image, 0x38 + 8 * i, blocks[i].NumBlocks);
    Put32(&image, 0x3C + 8 * i, blocks[i].Length);
  }
  if (v.HasName) Put16(&image, 0x34, uint16_t(extOffset));
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = uint16_t(sum + (image[i] | image[i + 1] << 8));
  Put16(&image, 0x32, uint16_t(-sum));
  *out = std::move(image);
  return true;
}

bool BuildSections(const std::vector<Section>& sections, bool allowLarge, std::vector<uint8_t>* out,
                   std::string* error) {
  Builder b(error);
  return b.Stream(sections, allowLarge, out);
}

}  // namespace fvtool
