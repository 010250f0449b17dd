// fvtool: firmware volumes, files and sections from a manifest, and a reader
// that prints a volume's tree and reports every fault it finds.
//
// The manifest format is described in docs/fvtool.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/pi_fv.h"

namespace fvtool {

struct Volume;

// One section of a file. Leaves carry `Data`; encapsulations carry `Children`.
struct Section {
  uint8_t Type = EFI_SECTION_RAW;
  bool Large = false;         // force the 8-byte header
  uint32_t Align = 0;         // data alignment inside the file (bytes, 0 = 4)
  std::vector<uint8_t> Data;  // leaf contents behind the header (UI/VERSION: encoded)
  // Compression: EFI_NOT_COMPRESSED / EFI_STANDARD_COMPRESSION.
  uint8_t CompressionType = EFI_STANDARD_COMPRESSION;
  // GUID-defined: the LZMA GUID or another; `Attributes` as written.
  EFI_GUID Guid{};
  uint16_t GuidAttributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  uint16_t BuildNumber = 0;    // VERSION
  std::vector<Section> Children;
  std::shared_ptr<Volume> Nested;  // FIRMWARE_VOLUME_IMAGE built from a nested manifest block
  int Line = 0;                    // manifest line, for errors (0: not from a manifest)
};

struct File {
  EFI_GUID Name{};
  uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  uint32_t Align = 0;         // data alignment in bytes (1, 16, 128, ... 65536)
  bool Checksum = true;       // FFS_ATTRIB_CHECKSUM
  bool Fixed = false;
  bool Large = false;         // force the 32-byte header (FFS3 only)
  bool HasSections = true;    // false: RAW and PAD files hold plain data
  std::vector<uint8_t> RawData;
  std::vector<Section> Sections;
  int Line = 0;
};

struct Volume {
  bool Ffs3 = false;
  bool HasName = false;
  EFI_GUID Name{};
  uint8_t ErasePolarity = 1;
  uint32_t AlignmentExponent = 3;  // base alignment 2^n (raised to the largest file alignment)
  uint32_t ExtraAttributes = 0;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> Blocks;  // empty: 4 KiB blocks, as many as needed
  uint64_t BlockSize = 0x1000;
  uint64_t Size = 0;                           // 0: smallest multiple of the block size
  std::vector<File> Files;
  int Line = 0;
};

// Parses a manifest. Relative paths are taken from `baseDir`; ${NAME} is
// replaced from `defines`. Returns false with a message naming the line.
bool ParseManifest(const std::string& text, const std::string& baseDir,
                   const std::map<std::string, std::string>& defines, Volume* volume, std::string* error);

// Writes the volume. Returns false with a message on a layout that cannot
// be built (file too large for the file system, volume too small, an image
// in a section of the other image type, ...), naming the manifest line of
// the volume, file or section when it has one.
bool BuildVolume(const Volume& volume, std::vector<uint8_t>* out, std::string* error);

// Reads a volume and prints its tree. Every fault found is added to
// `faults`; the tree stops where the layout makes going on unsafe.
// Compressed and LZMA sections declare their decoded size in a few header
// bytes; all decoding together may produce at most `decodeLimit` bytes, and
// a section whose declared size passes what is left is a fault, not decoded.
inline constexpr uint64_t kInspectDecodeLimit = uint64_t(1) << 30;
void InspectVolume(const uint8_t* data, size_t size, std::string* tree, std::vector<std::string>* faults,
                   uint64_t decodeLimit = kInspectDecodeLimit);

// Prints the sections of the data of file `name` as InspectVolume prints
// them under the file's line (at `depth`), appending to `tree` and `faults`.
void InspectSections(const EFI_GUID& name, const uint8_t* data, size_t size, bool allowLarge, int depth,
                     std::string* tree, std::vector<std::string>* faults, uint64_t decodeLimit = kInspectDecodeLimit);
// The names inspect prints for file types ("driver", "fv-image", ...).
std::string FileTypeName(uint8_t type);

// Dependency expressions: readable text <-> opcodes. CompileDepex writes
// only expressions that evaluate: END last with exactly one value to return,
// no operator short of operands, SOR, BEFORE and AFTER only where they may
// stand. DepexProblem says why an expression is not such a one ("" when it is).
bool CompileDepex(const std::string& text, std::vector<uint8_t>* out, std::string* error);
std::string DescribeDepex(const uint8_t* data, size_t size, bool* wellFormed);
std::string DepexProblem(const uint8_t* data, size_t size);

// Writes sections as one stream, each at a 4-byte boundary, as a file's
// data holds them. Returns false with a message as BuildVolume does.
bool BuildSections(const std::vector<Section>& sections, bool allowLarge, std::vector<uint8_t>* out,
                   std::string* error);

// LZMA payload of a GUID-defined section: properties, dictionary size,
// 64-bit decoded size, raw stream (lc=3 lp=0 pb=2 and no end marker unless
// asked otherwise).
struct LzmaOptions {
  unsigned Lc = 3, Lp = 0, Pb = 2;
  bool EndMarker = false;
};
std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& input, const LzmaOptions& options = {});
bool LzmaDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

std::string GuidToString(const EFI_GUID& g);
bool ParseGuid(const std::string& text, EFI_GUID* g);

}  // namespace fvtool
