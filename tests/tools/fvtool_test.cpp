// fvtool: volumes checked by an independent walk over the layouts, the tree
// the reader prints, dependency expressions, fault reports, refused
// manifests, and 7-Zip as an outside reader of the FFS2 sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tools/fvtool/fvtool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, not an error, so tests that index into the
// bytes check for emptiness first.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian three-byte read, the form of the size fields in FFS file and section headers. The
// caller guarantees that three bytes can be read.
uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); }
// The top byte is widened to uint32_t before the shift. As a promoted int, a value of 0x80 or more
// shifted by 24 would not fit in 31 bits.
uint32_t Le32(const uint8_t* p) { return Le24(p) | uint32_t(p[3]) << 24; }

// Parses and builds in one step for manifests that must be accepted. The checks are EXPECT, since
// ASSERT needs a function returning void. After a failure the test therefore goes on with whatever
// the builder left in the result, possibly nothing.
Bytes Build(const std::string& manifest) {
  fvtool::Volume v;
  std::string error;
  Bytes out;
  EXPECT_TRUE(fvtool::ParseManifest(manifest, ".", {}, &v, &error)) << error;
  EXPECT_TRUE(fvtool::BuildVolume(v, &out, &error)) << error;
  return out;
}

// Counterpart of Build for manifests that must be refused. The builder runs only if parsing
// succeeded, so the text comes from the first stage that failed. Success returns "", in which no
// non-empty expected message can be found, so a manifest accepted by mistake fails its test.
std::string BuildError(const std::string& manifest) {
  fvtool::Volume v;
  std::string error;
  Bytes out;
  if (fvtool::ParseManifest(manifest, ".", {}, &v, &error) && fvtool::BuildVolume(v, &out, &error)) return "";
  return error;
}

// What the independent walk saw of one file.
struct SeenFile {
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
  size_t DataOffset;  // from the volume start
  // Excludes the file header but includes the section headers and the padding between sections.
  size_t DataSize;
  // Top-level sections only, in file order; sections inside an encapsulation are not entered. The
  // offset is just past the common 4- or 8-byte header, so for a GUID-defined section it points at
  // the GUID and not at the payload. Raw and pad files leave the list empty.
  std::vector<std::pair<uint8_t, size_t>> Sections;  // type, data offset in the volume
  // Tells whether the header in front of DataOffset takes 32 bytes or 24, which is how other code
  // gets from the data back to the header.
  bool LargeHeader;
};

// Walks a volume with the layouts of the header file alone and checks every
// rule the core applies: header sum, block map, file checksums and states,
// placement, alignment, section sizes. Faults become test failures.
std::vector<SeenFile> Walk(const Bytes& v) {
  std::vector<SeenFile> files;
  EXPECT_GE(v.size(), 72u);
  // The EXPECT above records the failure but does not stop, so this return keeps the reads below
  // inside the image. 72 bytes are the 56-byte fixed header, one block map entry of 8 bytes and
  // the 8-byte terminator.
  if (v.size() < 72) return files;
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, v.data(), sizeof h);
  EXPECT_EQ(h.Signature, EFI_FVH_SIGNATURE);
  EXPECT_EQ(h.FvLength, v.size());
  uint16_t sum = 0;
  // The stored checksum is part of the sum, so a correct header adds up to zero modulo 0x10000.
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = uint16_t(sum + (v[i] | v[i + 1] << 8));
  EXPECT_EQ(sum, 0) << "header checksum";
  uint64_t blocks = 0;
  size_t at = 0x38;
  // The map is a list of (count, length) pairs that ends with a pair of zeros. Each product is
  // formed in 64 bits, so large counts and lengths do not wrap. One block of 0x1000 gives 0x1000,
  // which has to match FvLength.
  for (; Le32(&v[at]) != 0 || Le32(&v[at + 4]) != 0; at += 8) blocks += uint64_t(Le32(&v[at])) * Le32(&v[at + 4]);
  // The loop stops on the terminating pair, whose 8 bytes still belong to the header, hence the +
  // 8.
  EXPECT_EQ(at + 8, h.HeaderLength) << "block map ends the header";
  EXPECT_EQ(blocks, h.FvLength);
  const bool ffs3 = CompareGuid(&h.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  const bool polarity = h.Attributes & EFI_FVB2_ERASE_POLARITY;
  // Free space and unused bytes hold this value; with erase polarity 1 it is 0xFF, with 0 it is
  // 0x00.
  const uint8_t erased = polarity ? 0xFF : 0;
  // The field in bits 16 to 20 is a power-of-two exponent. Attributes 0x30C07 hold 3 there, which
  // makes the volume alignment 8 bytes.
  const uint32_t volumeAlign = 1u << ((h.Attributes & EFI_FVB2_ALIGNMENT) >> 16);

  size_t pos = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
    std::memcpy(&ext, &v[h.ExtHeaderOffset], sizeof ext);
    // With an extended header the walk starts at the next multiple of 8 behind it. The pad file
    // that wraps that header is passed over and does not appear in the result, so index 0 is the
    // first file after it.
    pos = (h.ExtHeaderOffset + ext.ExtHeaderSize + 7) & ~size_t(7);
  }
  while (pos + 24 <= v.size()) {
    bool free = true;
    // A header made entirely of erased bytes marks the end of the files. Leaving the loop here
    // keeps pos at the start of the free space for the sweep at the end.
    for (size_t i = 0; i < 24; ++i) free &= v[pos + i] == erased;
    if (free) break;
    EXPECT_EQ(pos % 8, 0u);
    // Zeroed first because a small file fills only 24 of the 32 bytes. The attributes in those 24
    // bytes decide whether the extended size has to be copied too.
    EFI_FFS_FILE_HEADER2 f{};
    std::memcpy(&f, &v[pos], 24);
    bool large = f.Attributes & FFS_ATTRIB_LARGE_FILE;
    if (large) std::memcpy(&f, &v[pos], 32);
    EXPECT_TRUE(!large || ffs3);
    size_t header = large ? 32 : 24;
    // A file's size includes its header. Large files keep it in the extended field, the others in
    // the 24-bit one.
    size_t size = large ? f.ExtendedSize : Size24(f.Size);
    EXPECT_GE(size, header);
    EXPECT_LE(pos + size, v.size());
    // A size that is too small or runs out of the volume gives no usable next position; a size of
    // zero would even leave pos where it is and loop forever. The failure is already recorded, so
    // the walk ends here.
    if (size < header || pos + size > v.size()) break;
    uint8_t hs = 0;
    for (size_t i = 0; i < header; ++i) hs = uint8_t(hs + v[pos + i]);
    // The header checksum is defined with the data checksum and the state byte counted as zero.
    // They were added by the loop, so they are taken out again before the result is compared with
    // zero.
    hs = uint8_t(hs - f.IntegrityCheck.Checksum.File - f.State);
    EXPECT_EQ(hs, 0) << "file header checksum at " << pos;
    uint8_t ds = 0;
    for (size_t i = header; i < size; ++i) ds = uint8_t(ds + v[pos + i]);
    // With the attribute set, the data bytes and the stored checksum add up to zero modulo 256.
    // Without it the field has to hold a fixed constant instead, so a stale sum there is an error
    // too.
    if (f.Attributes & FFS_ATTRIB_CHECKSUM) {
      EXPECT_EQ(uint8_t(ds + f.IntegrityCheck.Checksum.File), 0) << "data checksum at " << pos;
    } else {
      EXPECT_EQ(f.IntegrityCheck.Checksum.File, FFS_FIXED_CHECKSUM);
    }
    // The three lowest state bits stand for header construction, header valid and data valid. With
    // erase polarity 1 a set state is a cleared bit, so 0x07 becomes 0xF8.
    EXPECT_EQ(f.State, polarity ? 0xF8 : 0x07);
    // The three attribute bits are an index into a table of exponents and not an exponent
    // themselves. An entry of 12, for example, means data aligned to 4096 bytes.
    uint32_t align = 1u << kFfsAlignmentExponent[(f.Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
    // The alignment applies to the first data byte, not to the header, and is measured from the
    // start of the volume.
    EXPECT_EQ((pos + header) % align, 0u) << "file data alignment";
    // Offsets inside the volume become aligned addresses only when the volume itself starts on at
    // least the same boundary, so the volume has to promise no less than its strictest file.
    EXPECT_GE(volumeAlign, align) << "the volume's base alignment covers its files";
    SeenFile seen{f.Name, f.Type, f.Attributes, pos + header, size - header, {}, large};
    // The data of raw and pad files is not made of sections, so parsing it as such would report
    // false failures.
    if (f.Type != EFI_FV_FILETYPE_RAW && f.Type != EFI_FV_FILETYPE_FFS_PAD) {
      size_t s = 0;
      while (s + 4 <= seen.DataSize) {
        const uint8_t* p = &v[seen.DataOffset + s];
        // A 24-bit size equal to the marker says that the real size is in the four bytes after the
        // common header, which then is 8 bytes long instead of 4.
        bool bigSection = Le24(p) == kLargeSectionSize;
        size_t secHeader = bigSection ? 8 : 4;
        size_t secSize = bigSection ? Le32(p + 4) : Le24(p);
        EXPECT_GE(secSize, secHeader);
        EXPECT_LE(s + secSize, seen.DataSize) << "section inside its file";
        // As with files, a section size below its header could stop the loop from advancing, and
        // one beyond the file would send the next read outside the file's data.
        if (secSize < secHeader || s + secSize > seen.DataSize) break;
        seen.Sections.push_back({p[3], seen.DataOffset + s + secHeader});
        // The next section starts on a multiple of 4 counted from the start of the file's data,
        // not of the volume.
        s = (s + secSize + 3) & ~size_t(3);
      }
      // The last section need not be padded, so rounding up can pass the end: 10 bytes of data, a
      // 4-byte header and 6 bytes, leave s at 12. Ending below DataSize means one to three stray
      // bytes or a section refused above.
      EXPECT_GE(s, seen.DataSize) << "sections fill the file";
    }
    files.push_back(seen);
    pos = (pos + size + 7) & ~size_t(7);
  }
  // Everything behind the last file has to be erased. If the walk stopped early on a bad size, the
  // sweep starts at that file and normally reports it as well. One failure is enough, so it stops
  // at the first such byte.
  for (size_t i = pos; i < v.size(); ++i) {
    if (v[i] != erased) {
      ADD_FAILURE() << "free space not erased at " << i;
      break;
    }
  }
  return files;
}

// The result points into the caller's vector, so that vector has to be a named object that lives
// as long as the pointer is used. An absent name and a malformed GUID text both give nullptr, and
// the first match wins.
const SeenFile* FindFile(const std::vector<SeenFile>& files, const char* name) {
  EFI_GUID g;
  if (!fvtool::ParseGuid(name, &g)) return nullptr;
  for (const SeenFile& f : files)
    if (CompareGuid(&f.Name, &g)) return &f;
  return nullptr;
}

// Walk applies the general rules; the rest of the test pins what is particular to this sample: the
// volume name, the a priori list, a driver aligned to 4 KiB and a compiled dependency expression.
TEST(FvtoolSample, Ffs2LayoutHoldsEveryRule) {
  Bytes v = ReadAll(SAMPLE_FFS2);
  ASSERT_FALSE(v.empty());
  std::vector<SeenFile> files = Walk(v);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, v.data(), sizeof h);
  ASSERT_NE(h.ExtHeaderOffset, 0);
  EFI_GUID name;
  // The extended header begins with the volume's name GUID, so its first 16 bytes are enough here.
  std::memcpy(&name, &v[h.ExtHeaderOffset], 16);
  EXPECT_EQ(fvtool::GuidToString(name), "6A1C3F20-93B1-4E6D-9F41-2C7D1E0B5A11");

  const SeenFile* apriori = FindFile(files, "FC510EE7-FFDC-11D4-BD41-0080C73C8881");
  ASSERT_NE(apriori, nullptr);
  ASSERT_EQ(apriori->Sections.size(), 1u);
  EXPECT_EQ(apriori->Sections[0].first, EFI_SECTION_RAW);
  // A 4-byte section header and one 16-byte GUID, so the a priori list has exactly one entry.
  EXPECT_EQ(apriori->DataSize, 4u + 16u);

  const SeenFile* aligned = FindFile(files, "1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A002");
  ASSERT_NE(aligned, nullptr);
  // The file's data and the image inside it are both on 4 KiB boundaries. They cannot be the same
  // address, since a section header lies in between, so the image has to start at least one whole
  // 4 KiB step later.
  EXPECT_EQ(aligned->DataOffset % 4096, 0u);
  bool foundPe = false;
  for (auto [type, offset] : aligned->Sections) {
    if (type == EFI_SECTION_PE32) {
      foundPe = true;
      EXPECT_EQ(offset % 4096, 0u) << "PE32 data on its 4 KiB boundary";
      Bytes driver = ReadAll(TINY_DRIVER);
      EXPECT_EQ(0, std::memcmp(&v[offset], driver.data(), driver.size()));
    }
  }
  EXPECT_TRUE(foundPe);

  const SeenFile* first = FindFile(files, "1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A001");
  ASSERT_NE(first, nullptr);
  ASSERT_GE(first->Sections.size(), 1u);
  EXPECT_EQ(first->Sections[0].first, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(v[first->Sections[0].second], EFI_DEP_PUSH);
  // Each PUSH takes one opcode byte and 16 GUID bytes. Two of them fill bytes 0 to 33, which puts
  // AND at 34 and END at 35.
  EXPECT_EQ(v[first->Sections[0].second + 34], EFI_DEP_AND);
  EXPECT_EQ(v[first->Sections[0].second + 35], EFI_DEP_END);
}

TEST(FvtoolSample, Ffs3LargeFilesAndSections) {
  Bytes v = ReadAll(SAMPLE_FFS3);
  ASSERT_FALSE(v.empty());
  std::vector<SeenFile> files = Walk(v);
  const SeenFile* big = FindFile(files, "2E5C0D41-7A3B-4F18-B6C2-91D04E7F3B02");
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(big->LargeHeader);
  EXPECT_GT(big->DataSize, size_t(FFS_MAX_SMALL_FILE_SIZE));
  ASSERT_EQ(big->Sections.size(), 1u);
  const uint8_t* sec = &v[big->DataOffset];
  EXPECT_EQ(Le24(sec), kLargeSectionSize);
  // The 0x1000010 data bytes do not fit in a 24-bit size, whose largest value is 0xFFFFFF. The
  // extended size counts its own 8-byte header as well.
  EXPECT_EQ(Le32(sec + 4), 8u + 0x1000010u);
  // Looks at the very last data byte, so a payload cut off at a 24-bit length would be noticed.
  EXPECT_EQ(v[big->Sections[0].second + 0x1000010 - 1], 0x5A);

  // For this file only the large form of both headers is checked; its size plays no part.
  const SeenFile* forced = FindFile(files, "2E5C0D41-7A3B-4F18-B6C2-91D04E7F3B03");
  ASSERT_NE(forced, nullptr);
  EXPECT_TRUE(forced->LargeHeader);
  EXPECT_EQ(Le24(&v[forced->DataOffset]), kLargeSectionSize);

  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  // The text after << is evaluated only when the expectation fails, so front() is not called on an
  // empty list. The same idiom is used in the other tests.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_NE(tree.find("section depex SOR PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881"), std::string::npos) << tree;
  // The indentation is part of the match. Files are indented by 2 and sections by 4, so 6 spaces
  // place this volume inside a section of a file and not at the top.
  EXPECT_NE(tree.find("      volume ffs2"), std::string::npos) << tree;
  EXPECT_NE(tree.find("file 2E5C0D41-7A3B-4F18-B6C2-91D04E7F3B05 application"), std::string::npos) << tree;
}

// Compares the whole tree and not fragments, so any change of wording, order or indentation in the
// reader's output shows up here. The expression compiles to 21 bytes: PUSH with its GUID is 17,
// then TRUE, NOT, OR and END one each.
TEST(FvtoolInspect, TreeOfABuiltVolume) {
  Bytes v = Build(R"(
volume {
  filesystem ffs3
  name 0A0A0A0A-0000-0000-0000-000000000001
  file driver 0B0B0B0B-0000-0000-0000-000000000001 {
    depex "PUSH 0C0C0C0C-0000-0000-0000-000000000001 OR NOT TRUE"
    pe32 text "MZ-image"
    ui "Drv"
  }
  file raw 0B0B0B0B-0000-0000-0000-000000000002 { data hex "01 02 03 04" }
})");
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  EXPECT_TRUE(faults.empty());
  // The pad file that holds the extended header lies before the file area,
  // so the tree starts behind it. depex 4 + 21 (padded to 28), pe32 4 + 8,
  // ui 4 + 8: 52 bytes of data.
  EXPECT_EQ(tree,
            "volume ffs3 length 0x1000 blocks 1x0x1000 attributes 0x30C07 erase-polarity 1 name "
            "0A0A0A0A-0000-0000-0000-000000000001\n"
            "  file 0B0B0B0B-0000-0000-0000-000000000001 driver size 0x34 checksum\n"
            "    section depex PUSH 0C0C0C0C-0000-0000-0000-000000000001 OR NOT TRUE\n"
            "    section pe32 0x8 bytes MZ\n"
            "    section ui \"Drv\"\n"
            "  file 0B0B0B0B-0000-0000-0000-000000000002 raw size 0x4 checksum\n");
}

// The decoded sizes that compressed and LZMA sections declare in their
// headers count against one budget; a section past it is a fault and is not
// decoded, so a few header bytes cannot make the reader fill gigabytes.
TEST(FvtoolInspect, DeclaredDecodedSizesAreBoundedByTheDecodeBudget) {
  Bytes v = Build(R"(
volume {
  file freeform 0B0B0B0B-0000-0000-0000-000000000003 {
    guided lzma { raw fill 100 0x41 }
    compress standard { raw fill 100 0x42 }
  }
})");
  const std::string overBudget = "left to decode";
  // Runs the reader with the given budget and returns its faults joined by newlines, "" meaning
  // none. The fault list is new in each call, so results of different limits do not mix.
  auto inspect = [&](uint64_t limit, std::string* tree) {
    std::vector<std::string> faults;
    fvtool::InspectVolume(v.data(), v.size(), tree, &faults, limit);
    std::string all;
    for (const std::string& f : faults) all += f + "\n";
    return all;
  };
  std::string tree;
  EXPECT_EQ(inspect(fvtool::kInspectDecodeLimit, &tree), "");
  // 0x64 is the 100 bytes of the raw section without its 4-byte header.
  EXPECT_NE(tree.find("section raw 0x64 bytes"), std::string::npos) << tree;
  // Each section decodes to 104 bytes (a raw section of 100): the first fits.
  EXPECT_EQ(inspect(208, &tree), "");
  // One byte less than both need: after the first 104 bytes 103 are left, and the second section
  // asks for 104.
  std::string faults = inspect(207, &tree);
  EXPECT_NE(faults.find("section at 0x"), std::string::npos) << faults;
  EXPECT_NE(faults.find(overBudget), std::string::npos) << faults;
  EXPECT_NE(tree.find("section raw 0x64 bytes"), std::string::npos) << "the LZMA section still decodes\n" << tree;
  // A budget of zero means that nothing may be decoded; it does not mean unlimited.
  EXPECT_NE(inspect(0, &tree).find(overBudget), std::string::npos);

  // An LZMA header that declares 2 GiB is refused before anything is allocated.
  const uint8_t* name = reinterpret_cast<const uint8_t*>(&kLzmaCustomDecompressGuid);
  // Finds the LZMA section by the bytes of its GUID instead of a fixed offset, so the test does
  // not depend on how the volume is laid out in front of it.
  auto at = std::search(v.begin(), v.end(), name, name + 16);
  ASSERT_NE(at, v.end());
  const size_t declared = size_t(at - v.begin()) + 20 + 5;  // GUID, DataOffset, Attributes, properties
  // Proves that the computed offset really lands on the size field before it is changed: 4 bytes
  // of header and 100 of data.
  ASSERT_EQ(Le32(&v[declared]), 104u);
  // The field is little-endian and holds 104, so only its lowest byte is in use. Clearing that
  // byte and setting the top bit of the fourth gives 0x80000000.
  v[declared] = 0;
  v[declared + 3] = 0x80;
  faults = inspect(fvtool::kInspectDecodeLimit, &tree);
  EXPECT_NE(faults.find("declares 0x80000000 decoded bytes"), std::string::npos) << faults;
}

// The expected fragments keep their leading spaces, so most of them also pin the nesting depth.
// The one with a line break inside pins that the PE32 section comes directly below the LZMA
// section that holds it.
TEST(FvtoolInspect, SamplesRoundTripWithoutFaults) {
  Bytes v = ReadAll(SAMPLE_FFS2);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  for (const char* line : {"  file FC510EE7-FFDC-11D4-BD41-0080C73C8881 freeform", "      1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A001",
                           "    section depex PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 AND PUSH "
                           "1DA97072-BDDC-4B30-99F1-72A0B56FFF2A",
                           "    section ui \"TinyDriver\"", "    section version 3 \"1.0\"",
                           "file 1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A002 driver", "align 0x1000 checksum",
                           "    section guided lzma attributes 0x1\n      section pe32",
                           "      section ui \"PackedDriver\"", "file 1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A004 raw size 0x11"}) {
    EXPECT_NE(tree.find(line), std::string::npos) << line << "\n" << tree;
  }
}

// One kind of section in manifest form together with the text the reader has to print for it. A
// new kind needs only another entry in the list below.
struct SectionKindCase {
  // Becomes part of the test's name, so it has to be unique in the list and made of letters and
  // digits.
  const char* Name;
  const char* Sections;  // inside one freeform file
  const char* Line;      // what the tree shows for it
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter. Without it
// the struct would be shown as raw bytes.
void PrintTo(const SectionKindCase& c, std::ostream* os) { *os << c.Name; }

class FvtoolSectionKinds : public testing::TestWithParam<SectionKindCase> {};

// The snippet goes into a single ffs3 file, because one of the cases asks for a large section
// header, which ffs2 does not allow. The volume is then checked twice, by the independent walk and
// by the tool's own reader.
TEST_P(FvtoolSectionKinds, BuildAndReadBack) {
  std::string manifest = std::string("volume { filesystem ffs3 file freeform 0F0F0F0F-0000-0000-0000-000000000001 { ") +
                         GetParam().Sections + " } }";
  Bytes v = Build(manifest);
  Walk(v);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_NE(tree.find(GetParam().Line), std::string::npos) << tree;
}

// Sizes printed for encapsulations are decoded sizes that include the inner section headers: 4000
// zeros and 4 bytes of header are 0xFA4. The string "In" takes three 16-bit units with its
// terminator, so with its header it is 10 bytes, 0xA.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FvtoolSectionKinds,
    testing::Values(
        SectionKindCase{"Te", "te hex \"565A 0000\"", "    section te 0x4 bytes VZ\n"},
        SectionKindCase{"Pic", "pic zeros 3", "    section pic 0x3 bytes\n"},
        SectionKindCase{"Compat16", "compat16 fill 2 0x11", "    section compat16 0x2 bytes\n"},
        SectionKindCase{"Freeform", "freeform 01234567-89AB-CDEF-0123-456789ABCDEF text \"abc\"",
                        "    section freeform 01234567-89AB-CDEF-0123-456789ABCDEF 0x3 bytes\n"},
        SectionKindCase{"StoredCompression", "compress none { raw zeros 8 }",
                        "    section compression none 0xC\n      section raw 0x8 bytes\n"},
        SectionKindCase{"StandardCompression", "compress standard { raw zeros 4000 }",
                        "    section compression standard 0xFA4\n      section raw 0xFA0 bytes\n"},
        SectionKindCase{"NestedEncapsulations", "guided lzma { compress standard { ui \"In\" } }",
                        "    section guided lzma attributes 0x1\n      section compression standard 0xA\n"
                        "        section ui \"In\"\n"},
        SectionKindCase{"GuidInPlace", "guided 0A0B0C0D-0000-0000-0000-000000000001 { raw zeros 2 }",
                        "    section guided 0A0B0C0D-0000-0000-0000-000000000001 attributes 0x0\n"
                        "      section raw 0x2 bytes\n"},
        SectionKindCase{"LargeSectionHeader", "raw text \"x\" large", "    section raw (large) 0x1 bytes\n"},
        SectionKindCase{"VersionAndDepex", "version 65535 \"v\" depex \"SOR TRUE\"",
                        "    section version 65535 \"v\"\n    section depex SOR TRUE\n"}),
    [](const testing::TestParamInfo<SectionKindCase>& info) { return std::string(info.param.Name); });

TEST(FvtoolInspect, EveryFlipInsideAChecksummedFileIsReported) {
  // One bit flipped at every byte of the sample: the reader never crashes or
  // reads outside the image (checked by the sanitizer), and every change to
  // the volume header or to a file covered by a checksum is reported.
  const Bytes original = ReadAll(SAMPLE_FFS2);
  ASSERT_FALSE(original.empty());
  std::vector<SeenFile> files = Walk(original);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, original.data(), sizeof h);
  // Marks the bytes whose change has to be noticed: the volume header with its block map, and
  // whole files that carry a data checksum. Elsewhere a flip need not produce a fault, but the
  // reader still has to get through it.
  std::vector<bool> covered(original.size(), false);
  for (size_t i = 0; i < h.HeaderLength; ++i) covered[i] = true;
  for (const SeenFile& f : files) {
    // Leaves out the whole file, header included, when its data has no checksum.
    if (!(f.Attributes & FFS_ATTRIB_CHECKSUM)) continue;
    size_t header = f.LargeHeader ? 32 : 24;
    // Starts at the file header, so the name, type, size and state bytes count as covered too.
    for (size_t i = f.DataOffset - header; i < f.DataOffset + f.DataSize; ++i) covered[i] = true;
  }
  size_t missed = 0, checked = 0;
  for (size_t at = 0; at < original.size(); ++at) {
    Bytes v = original;
    // A new copy each time keeps it to one flipped bit. Taking the bit number from the position
    // spreads the flips over all eight bits: byte 0 gets mask 0x01, byte 7 gets 0x80, byte 8 gets
    // 0x01 again.
    v[at] ^= uint8_t(1u << (at % 8));
    std::string tree;
    std::vector<std::string> faults;
    fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
    if (covered[at]) {
      ++checked;
      if (faults.empty()) ++missed;
    }
  }
  // Keeps the test from passing without having tested anything: if the sample shrank or the walk
  // found no files, missed would be zero all the same.
  EXPECT_GT(checked, 4000u);
  EXPECT_EQ(missed, 0u);
}

// An expression text and the opcodes it has to compile to. The text also supplies the test's name.
struct DepexCase {
  const char* Text;
  const char* Hex;  // expected opcodes; G stands for the 16 GUID bytes
};

void PrintTo(const DepexCase& c, std::ostream* os) { *os << c.Text; }

class FvtoolDepex : public testing::TestWithParam<DepexCase> {};

// Compiles the text, turns the result into hex with each GUID folded back to G so that the table
// stays readable, and then lets the reader judge the same bytes.
TEST_P(FvtoolDepex, Compiles) {
  const char* g = "01234567-89AB-CDEF-0123-456789ABCDEF";
  std::string text = GetParam().Text;
  // Ends because the replacement holds only digits, dashes and the letters A to F, so it brings in
  // no new G. None of the keywords in the table contains a G either.
  for (size_t p; (p = text.find('G')) != std::string::npos;) text.replace(p, 1, g);
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(fvtool::CompileDepex(text, &out, &error)) << error;
  std::string hex;
  for (size_t i = 0; i < out.size(); ++i) {
    char b[4];
    // A GUID can follow only BEFORE, AFTER and PUSH, the opcodes 0 to 2. The first field of the
    // test GUID, 01234567, is stored little-endian, so it starts with 67 45; checking for that
    // avoids folding bytes that are something else.
    bool guid = i > 0 && (out[i - 1] <= EFI_DEP_PUSH) && i + 16 <= out.size() &&
                out[i] == 0x67 && out[i + 1] == 0x45;
    if (guid) {
      hex += "G ";
      // The loop's own increment adds the sixteenth byte.
      i += 15;
      continue;
    }
    std::snprintf(b, sizeof b, "%02X ", out[i]);
    hex += b;
  }
  EXPECT_EQ(hex, GetParam().Hex);
  bool ok = false;
  // Only the verdict matters here; the text the reader produces is dropped.
  fvtool::DescribeDepex(out.data(), out.size(), &ok);
  EXPECT_TRUE(ok);
}

// The opcodes are in postfix order, operands first. The third and fourth entries differ only in
// the parentheses: without them AND (03) is emitted before the last TRUE, with them OR (04) comes
// first. A GUID alone means PUSH, and the last entry is already written in postfix order.
INSTANTIATE_TEST_SUITE_P(Cases, FvtoolDepex,
                         testing::Values(DepexCase{"TRUE", "06 08 "}, DepexCase{"NOT FALSE", "07 05 08 "},
                                         DepexCase{"TRUE AND FALSE OR TRUE", "06 07 03 06 04 08 "},
                                         DepexCase{"TRUE AND (FALSE OR TRUE)", "06 07 06 04 03 08 "},
                                         DepexCase{"PUSH G AND G", "02 G 02 G 03 08 "},
                                         DepexCase{"BEFORE G", "00 G 08 "}, DepexCase{"AFTER G", "01 G 08 "},
                                         DepexCase{"SOR PUSH G", "09 02 G 08 "},
                                         DepexCase{"PUSH G NOT END", "02 G 05 08 "}),
                         [](const testing::TestParamInfo<DepexCase>& info) {
                           // Test names may not hold spaces or parentheses, so everything but
                           // letters and digits becomes an underscore. The texts have to stay
                           // different after that replacement.
                           std::string name = info.param.Text;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Deep nesting in a text is refused with an error instead of running the
// parser out of stack, and a deep expression reads back as its opcode list;
// shallower ones read back as text that compiles to the same opcodes.
TEST(FvtoolDepexErrors, DeepNestingIsRefusedAndReadsBackAsOpcodes) {
  // The two ways to nest without limit in a text, an open parenthesis and a prefix NOT, are tested
  // separately so that each has to run into the depth limit.
  for (const char* unit : {"(", "NOT "}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += unit;
    text += "TRUE";
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(fvtool::CompileDepex(text, &out, &error)) << unit;
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  }
  // The values around 256 pin the boundary: 256 levels still read back as an expression, 257 are
  // the first to come back as a list of opcodes. 20000 shows that a much longer one is still
  // accepted as well-formed.
  for (size_t levels : {size_t(10), size_t(255), size_t(256), size_t(257), size_t(20000)}) {
    // TRUE (TRUE AND)^levels END: each AND nests the one before it.
    std::vector<uint8_t> expr{EFI_DEP_TRUE};
    for (size_t i = 0; i < levels; ++i) {
      expr.push_back(EFI_DEP_TRUE);
      expr.push_back(EFI_DEP_AND);
    }
    expr.push_back(EFI_DEP_END);
    bool ok = false;
    const std::string text = fvtool::DescribeDepex(expr.data(), expr.size(), &ok);
    EXPECT_TRUE(ok) << levels;
    std::vector<uint8_t> back;
    std::string error;
    if (levels <= 256) {
      ASSERT_TRUE(fvtool::CompileDepex(text, &back, &error)) << levels << ": " << error;
      EXPECT_EQ(back, expr) << levels;
    } else {
      // rfind with position 0 tests only the start of the string, which makes this a check for a
      // prefix.
      EXPECT_EQ(text.rfind("opcodes: ", 0), 0u) << levels;
    }
  }
}

TEST(FvtoolDepexErrors, MalformedTextIsRefused) {
  for (const char* text : {"", "AND", "PUSH", "TRUE TRUE", "(TRUE", "BEFORE 01234567-89AB-CDEF-0123-456789ABCDEF TRUE",
                           "PUSH nonsense", "TRUE XOR FALSE"}) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(fvtool::CompileDepex(text, &out, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Starts as true so that the reader has to clear it; a flag left untouched would fail the test.
  bool ok = true;
  const uint8_t noEnd[] = {EFI_DEP_TRUE};
  fvtool::DescribeDepex(noEnd, sizeof noEnd, &ok);
  EXPECT_FALSE(ok);
  // AND finds only one value on the stack where it needs two.
  const uint8_t underflow[] = {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END};
  fvtool::DescribeDepex(underflow, sizeof underflow, &ok);
  EXPECT_FALSE(ok);
}

// BEFORE and AFTER are whole expressions: the opcode, a GUID and END. Used
// as an operand or followed by more opcodes they are malformed.
TEST(FvtoolDepexErrors, BeforeAndAfterStandAlone) {
  for (uint8_t op : {uint8_t(EFI_DEP_BEFORE), uint8_t(EFI_DEP_AFTER)}) {
    std::vector<uint8_t> alone{op};
    alone.insert(alone.end(), 16, 0x11);
    // Both copies are taken before END is appended to the valid form, so they hold just the opcode
    // and its GUID. Moving this line below the push_back would put an END in the middle of them.
    std::vector<uint8_t> operand = alone, followed = alone;
    alone.push_back(EFI_DEP_END);
    operand.push_back(EFI_DEP_NOT);
    operand.push_back(EFI_DEP_END);
    // If the opcode counted as a pushed value, the TRUE and AND added here would leave exactly one
    // value and the expression would balance. So only the rule that it stands alone can reject it;
    // the same goes for NOT in the other copy.
    followed.push_back(EFI_DEP_TRUE);
    followed.push_back(EFI_DEP_AND);
    followed.push_back(EFI_DEP_END);
    bool ok = false;
    fvtool::DescribeDepex(alone.data(), alone.size(), &ok);
    EXPECT_TRUE(ok) << int(op);
    for (const auto* bad : {&operand, &followed}) {
      // Set again before each call, so a result left over from the previous expression cannot
      // count as a rejection.
      ok = true;
      const std::string text = fvtool::DescribeDepex(bad->data(), bad->size(), &ok);
      EXPECT_FALSE(ok) << int(op) << ": " << text;
    }
  }
}

// A volume with one checksummed file holding a compressed section, and the
// offsets its corruptions aim at.
const char* kFaultManifest = R"(
volume {
  filesystem ffs2
  file driver 0D0D0D0D-0000-0000-0000-000000000001 {
    compress standard { raw text "some text that compresses, some text that compresses" }
    ui "Victim"
  }
})";

// One change to a single byte of the volume built from the manifest above, and a fragment of the
// fault it has to cause. The offsets hold only for that manifest, so they have to be adjusted
// together with it.
struct FaultCase {
  const char* Name;
  size_t Offset;  // byte to change (file header at 0x48)
  // Must not be zero, or the volume would stay as it was built.
  uint8_t Xor;
  const char* Expected;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }

class FvtoolFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(FvtoolFaults, AreReported) {
  Bytes v = Build(kFaultManifest);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  // The untouched volume has to be free of faults first. That ties the fault found later to the
  // changed byte, and it leaves the list empty for the second call.
  ASSERT_TRUE(faults.empty()) << faults.front();
  v[GetParam().Offset] ^= GetParam().Xor;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_NE(all.find(GetParam().Expected), std::string::npos) << all;
}

// The volume header ends at 0x48, so with a 24-byte file header the first section starts at 0x60.
// Its 24-bit size comes first, so XOR with 0x10 in the second byte adds 0x1000 and takes it far
// past the file. UncompressedLength is at + 4 and the compressed stream at + 9. In the state byte
// 0x04 is the data-valid bit, and at 0xF00 there is only free space.
INSTANTIATE_TEST_SUITE_P(
    Cases, FvtoolFaults,
    testing::Values(FaultCase{"VolumeChecksum", 0x32, 0x01, "header checksum is wrong"},
                    FaultCase{"BlockMap", 0x38, 0x01, "blocks sum to"},
                    FaultCase{"FileHeaderChecksum", 0x48 + 0x10, 0x01, "file at 0x48: header checksum is wrong"},
                    FaultCase{"FileType", 0x48 + 0x12, 0x02, "header checksum is wrong"},
                    FaultCase{"FileState", 0x48 + 0x17, 0x04, "is not data-valid"},
                    FaultCase{"SectionSize", 0x48 + 24 + 1, 0x10, "is invalid"},
                    FaultCase{"CompressedData", 0x48 + 24 + 9 + 8 + 2, 0xFF, "data checksum is wrong"},
                    FaultCase{"UncompressedLength", 0x48 + 24 + 4, 0x01, "UncompressedLength"},
                    FaultCase{"FreeSpace", 0xF00, 0x01, "non-erased byte in free space"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.Name); });

TEST(FvtoolInspect, CorruptCompressedStreamIsReported) {
  Bytes v = Build(kFaultManifest);
  // Claim a stream longer than the section, and repair the file checksum,
  // so that only the decoder can tell.
  v[0x48 + 24 + 9 + 1] ^= 0x40;
  // The size field counts the header too, so the data runs from 0x60 to 0x48 + size. Storing the
  // negated sum makes data and checksum add up to zero modulo 256 again.
  uint8_t sum = 0;
  uint32_t size = Le24(&v[0x48 + 0x14]);
  for (size_t i = 0x48 + 24; i < 0x48 + size; ++i) sum = uint8_t(sum + v[i]);
  v[0x48 + 0x11] = uint8_t(-sum);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  // Shows that the repair worked. If this fault were present, the fault below would no longer be
  // the only sign of the damage.
  EXPECT_EQ(all.find("data checksum"), std::string::npos) << all;
  EXPECT_NE(all.find("compressed data does not decode"), std::string::npos) << all;
}

// Each manifest has one thing wrong and only a fragment of its error is compared. The first two
// differ in where large stands: in front of the section it is a setting of the file, after it an
// option of the section. In the third, 0x1000 data bytes leave no room for the headers in a 0x1000
// volume.
TEST(FvtoolManifest, RefusesWhatCannotBeBuilt) {
  struct Case {
    const char* Manifest;
    const char* Expected;
  } cases[] = {
      {"volume { file driver 0E000000-0000-0000-0000-000000000001 { large raw text \"x\" } }", "needs a large header"},
      {"volume { file driver 0E000000-0000-0000-0000-000000000001 { raw text \"x\" large } }", "ffs3"},
      {"volume { size 0x1000 file raw 0E000000-0000-0000-0000-000000000001 { data zeros 0x1000 } }", "volume holds"},
      {"volume {\n  filesystem ffs4\n}", "line 2"},
      {"volume { bogus 1 }", "unknown volume setting"},
      {"volume { file driver 0E000000-0000-0000-0000-000000000001 { pe32 file \"${NOPE}\" } }", "not defined"},
      {"volume { file driver not-a-guid { } }", "not a GUID"},
      {"volume { file raw 0E000000-0000-0000-0000-000000000001 { ui \"x\" } }", "no sections"},
      {"volume { file driver 0E000000-0000-0000-0000-000000000001 { depex \"AND\" } }", "line 1"},
      {"volume { file driver 0E000000-0000-0000-0000-000000000001 { align 24 } }", "power of two"},
      // The 9-byte header puts a compression section's data 1 past a 4-byte
      // boundary, so no section start aligns it.
      {"volume { file freeform 0E000000-0000-0000-0000-000000000001 { raw zeros 4 compress none align 16 { raw "
       "zeros 4 } } }",
       "cannot be aligned"},
  };
  for (const Case& c : cases) {
    std::string error = BuildError(c.Manifest);
    EXPECT_NE(error.find(c.Expected), std::string::npos) << c.Manifest << " -> " << error;
  }
}

TEST(FvtoolBuild, ErasePolarityZeroAndBlockMaps) {
  Bytes v = Build(R"(
volume {
  erase-polarity 0
  block-map 2 0x800
  block-map 1 0x1000
  file freeform 0F000000-0000-0000-0000-000000000001 { checksum off raw zeros 5 }
})");
  // Without a size setting the block map gives the length: 2 blocks of 0x800 and 1 of 0x1000 are
  // 0x2000 bytes.
  ASSERT_EQ(v.size(), 0x2000u);
  std::vector<SeenFile> files = Walk(v);
  ASSERT_EQ(files.size(), 1u);
  // With the checksum switched off the attribute has to be clear, and Walk has then already asked
  // for the fixed constant in the checksum field.
  EXPECT_EQ(files[0].Attributes & FFS_ATTRIB_CHECKSUM, 0);
  EXPECT_EQ(Le32(&v[0x38]), 2u);
  // Map entries are 8 bytes each and keep the order of the manifest, so the second count is at
  // 0x40.
  EXPECT_EQ(Le32(&v[0x40]), 1u);
  // The last byte lies in free space, which is zero when the erase polarity is 0.
  EXPECT_EQ(v[0x1FFF], 0x00);
}

TEST(FvtoolBuild, LzmaPayloadHeaderHoldsTheDecodedSize) {
  Bytes v = Build(R"(
volume {
  file freeform 0F000000-0000-0000-0000-000000000002 { guided lzma { raw zeros 100000 } }
})");
  std::vector<SeenFile> files = Walk(v);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].Sections.size(), 1u);
  const uint8_t* section = &v[files[0].DataOffset];
  EXPECT_EQ(section[3], EFI_SECTION_GUID_DEFINED);
  EFI_GUID g;
  std::memcpy(&g, section + 4, 16);
  EXPECT_TRUE(CompareGuid(&g, &kLzmaCustomDecompressGuid));
  uint16_t dataOffset = uint16_t(section[20] | section[21] << 8);
  // Counted from the start of the section: 4 bytes of header, 16 of GUID, 2 for this offset and 2
  // for the attributes.
  EXPECT_EQ(dataOffset, 24);
  const uint8_t* payload = section + dataOffset;
  // The properties byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93 = 0x5D.
  EXPECT_EQ(payload[0], 0x5D);  // lc 3, lp 0, pb 2
  uint64_t decoded = 0;
  // The size is 8 little-endian bytes behind the properties byte and the 4-byte dictionary size.
  // Going from the highest byte down lets each shift make room for the next one.
  for (int i = 7; i >= 0; --i) decoded = (decoded << 8) | payload[5 + i];
  EXPECT_EQ(decoded, 100004u);  // the raw section: 4-byte header + 100000 bytes
  std::vector<uint8_t> out;
  // The payload is what remains of the section behind its header. The plain 24-bit size is enough,
  // since 100000 zeros compress to far less than 16 MiB.
  ASSERT_TRUE(fvtool::LzmaDecompress(payload, Le24(section) - dataOffset, &out));
  EXPECT_EQ(out.size(), 100004u);
}

// Every refused manifest names the line that is wrong, and the volume-wide
// errors the line of the volume, file or section they are about.
struct LineCase {
  const char* Name;
  const char* Manifest;
  const char* Expected;  // the start of the error
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class FvtoolErrorLines : public testing::TestWithParam<LineCase> {};

// Only the start of the error is compared, so the operating system's wording at the end of a
// "cannot read" message is left open, while the line number has to come first.
TEST_P(FvtoolErrorLines, NameTheFailingLine) {
  const std::string error = BuildError(GetParam().Manifest);
  EXPECT_EQ(error.rfind(GetParam().Expected, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FvtoolErrorLines,
    testing::Values(
        LineCase{"MissingFile",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    pe32 file \"/nonexistent/a.efi\"\n"
                 "  }\n\n\n  file raw 0E000000-0000-0000-0000-000000000002 { data zeros 1 }\n}",
                 "line 3: cannot read /nonexistent/a.efi: "},
        LineCase{"DirectoryAsFile",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    pe32 file \"/tmp\"\n  }\n}",
                 "line 3: cannot read /tmp: it is a directory"},
        LineCase{"UnterminatedStringStartsEarly",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    ui \"abc\n\n\n  }\n}",
                 "line 3: unterminated string"},
        LineCase{"BadNumberBeforeALineBreak", "volume {\n  block-size 12ab\n\n  file raw 0E000000-0000-0000-0000-000000000001 { }\n}",
                 "line 2: '12ab' is not a number"},
        LineCase{"AlignmentNotAPowerOfTwo",
                 "volume {\n  file freeform 0E000000-0000-0000-0000-000000000001 {\n    align 24\n  }\n}",
                 "line 3: alignment must be a power of two"},
        LineCase{"UnknownSetting", "volume {\n  filesystem ffs2\n  bogus 1\n}", "line 3: unknown volume setting 'bogus'"},
        LineCase{"MissingBrace", "volume {\n  file raw 0E000000-0000-0000-0000-000000000001 {\n    data zeros 1\n",
                 "line 3: missing '}' at the end of the manifest"},
        LineCase{"VolumeTooSmall",
                 "\nvolume {\n  size 0x1000\n  file raw 0E000000-0000-0000-0000-000000000001 { data zeros 0x1000 }\n}",
                 "line 2: files need"},
        LineCase{"NestedVolumeTooSmall",
                 "volume {\n  file fv-image 0E000000-0000-0000-0000-000000000001 {\n    volume {\n      size 0x1000\n"
                 "      file raw 0E000000-0000-0000-0000-000000000002 { data zeros 0x1000 }\n    }\n  }\n}",
                 "line 3: files need"},
        LineCase{"FileNeedsFfs3",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    large\n    raw text \"x\"\n  }\n}",
                 "line 2: file 0E000000-0000-0000-0000-000000000001 needs a large header"},
        LineCase{"SectionNeedsFfs3",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    ui \"x\"\n    raw text \"x\" large\n"
                 "  }\n}",
                 "line 4: a section of 16 MiB or more needs the ffs3 file system"},
        LineCase{"DuplicateName",
                 "volume {\n  file raw 0E000000-0000-0000-0000-000000000001 { }\n"
                 "  file raw 0E000000-0000-0000-0000-000000000001 { }\n}",
                 "line 3: file name 0E000000-0000-0000-0000-000000000001 is already used on line 2"},
        LineCase{"AprioriNamesAbsentFile",
                 "volume {\n  file raw 0E000000-0000-0000-0000-000000000001 { }\n"
                 "  apriori 0E000000-0000-0000-0000-000000000002\n}",
                 "line 3: the a priori list names 0E000000-0000-0000-0000-000000000002, which is no file"},
        LineCase{"DepexThatDoesNotEvaluate",
                 "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    depex \"TRUE TRUE END\"\n  }\n}",
                 "line 3: the dependency expression does not evaluate: END at byte 2 leaves 2 values"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.Name); });

// Numbers are decimal or 0x hexadecimal, never octal, and must fit the
// field they go into.
struct NumberCase {
  // Used as the test's name; letters and digits only, and different in each entry.
  const char* Name;
  const char* Sections;  // inside one freeform file
  const char* Line;      // the tree line it builds, or ""
  const char* Error;     // or the error, or ""
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.Name; }

class FvtoolNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(FvtoolNumbers, AreDecimalOrHexAndFit) {
  const NumberCase& c = GetParam();
  const std::string manifest =
      std::string("volume { file freeform 0F0F0F0F-0000-0000-0000-000000000001 { ") + c.Sections + " } }";
  // A case fills in either Error or Line. With an error expected there is no volume to inspect, so
  // the test ends here.
  if (*c.Error != 0) {
    EXPECT_NE(BuildError(manifest).find(c.Error), std::string::npos) << BuildError(manifest);
    return;
  }
  Bytes v = Build(manifest);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_NE(tree.find(c.Line), std::string::npos) << tree;
}

// The numbers are picked so that a wrong reading shows: 010 read as octal would give 8 bytes
// instead of 0xA, and 09 is no octal number at all. Cut down to a byte, 0x1FF would silently
// become 0xFF and 256 would become 0. The limits 0x10000 and 65536 are the first values that need
// more than 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FvtoolNumbers,
    testing::Values(NumberCase{"LeadingZeroIsDecimal", "raw zeros 010", "section raw 0xA bytes", ""},
                    NumberCase{"EightAndNineAfterZero", "raw zeros 09", "section raw 0x9 bytes", ""},
                    NumberCase{"Hex", "raw zeros 0x10", "section raw 0x10 bytes", ""},
                    NumberCase{"FillByteTooLarge", "raw fill 4 0x1FF", "", "'0x1FF' does not fit in a byte"},
                    NumberCase{"FillByte256", "raw fill 4 256", "", "'256' does not fit in a byte"},
                    NumberCase{"Negative", "raw zeros -1", "", "'-1' is not a number"},
                    NumberCase{"Plus", "raw zeros +1", "", "'+1' is not a number"},
                    NumberCase{"BareHexPrefix", "raw zeros 0x", "", "'0x' is not a number"},
                    NumberCase{"Overflow", "raw zeros 99999999999999999999999", "", "is too large a number"},
                    NumberCase{"GuidedAttributes", "guided 0A0B0C0D-0000-0000-0000-000000000001 attributes 0x10000 { }",
                               "", "'0x10000' does not fit in the 16-bit attributes"},
                    NumberCase{"BuildNumber", "version 65536 \"v\"", "", "'65536' does not fit in a build number"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.Name); });

// A plain TEST despite the shared name: it takes no parameter, and the instantiated cases run
// under the prefix Cases/, so the two groups stay apart. 0x100000000 is the first value past 32
// bits and would turn into 0 if it were cut off; 0x100 does the same for the 8-bit file type.
TEST(FvtoolNumbers, VolumeFieldsMustFit) {
  for (const auto& [manifest, expected] : std::vector<std::pair<std::string, std::string>>{
           {"volume { erase-polarity 2 }", "'2' does not fit in erase-polarity"},
           {"volume { attributes 0x100000000 }", "does not fit in the 32-bit attributes"},
           {"volume { block-size 0x100000000 }", "does not fit in a block size"},
           {"volume { block-map 0x100000000 1 }", "does not fit in a block count"},
           {"volume { blocks 0x100000000 }", "does not fit in a block count"},
           {"volume { file 0x100 0E000000-0000-0000-0000-000000000001 { } }", "does not fit in a file type"}}) {
    EXPECT_NE(BuildError(manifest).find(expected), std::string::npos) << manifest << " -> " << BuildError(manifest);
  }
}

// Options written after an encapsulation's block belong to the section, as
// after any other section: a compression section refuses align there too.
TEST(FvtoolManifest, OptionsAfterAnEncapsulationBelongToIt) {
  EXPECT_NE(BuildError("volume { file freeform 0E000000-0000-0000-0000-000000000001 { compress standard { raw zeros 4 } "
                       "align 16 } }")
                .find("line 1: the data of a compression section cannot be aligned"),
            std::string::npos);
  // A file's own alignment is written before its sections.
  Bytes v = Build(
      "volume { file freeform 0E000000-0000-0000-0000-000000000001 { align 16 compress standard { raw zeros 4 } } }");
  const std::vector<SeenFile> files = Walk(v);
  ASSERT_EQ(files.size(), 1u);
  // The alignment given for the file is allowed even though its only section is compressed,
  // because it moves the start of the file's data and not the data inside the section.
  EXPECT_EQ(files[0].DataOffset % 16, 0u);
  // A GUID-defined section takes align after its block.
  v = Build(
      "volume { file freeform 0E000000-0000-0000-0000-000000000001 { raw zeros 4 guided "
      "0A0B0C0D-0000-0000-0000-000000000001 { raw zeros 4 } align 64 } }");
  const std::vector<SeenFile> walked = Walk(v);
  const SeenFile* guided = FindFile(walked, "0E000000-0000-0000-0000-000000000001");
  ASSERT_NE(guided, nullptr);
  const auto& sections = guided->Sections;
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sections.back().first, EFI_SECTION_GUID_DEFINED);
  // The recorded offset points at the GUID; 16 bytes of GUID, 2 of data offset and 2 of attributes
  // lie before the payload. Section alignment counts from the start of the file's data, hence the
  // subtraction. back() is used because other sections come before the guided one.
  EXPECT_EQ((sections.back().second + 20 - guided->DataOffset) % 64, 0u) << "the guided data on its boundary";
}

// Expressions that do not evaluate are refused with the reason; they would
// be written into the volume and rejected by the reader.
TEST(FvtoolDepexErrors, OnlyExpressionsThatEvaluateAreCompiled) {
  // Reason is the complete text behind the common prefix, since the messages are compared for
  // equality. Positions in it are byte offsets into the compiled opcodes, not into the text: two
  // PUSH with their GUIDs take 34 bytes, so the END behind them is at byte 34.
  struct Case {
    const char* Text;
    const char* Reason;
  };
  for (const Case& c : {Case{"TRUE END TRUE", "1 bytes follow END"},
                        Case{"PUSH 01234567-89AB-CDEF-0123-456789ABCDEF PUSH 01234567-89AB-CDEF-0123-456789ABCDEF END",
                             "END at byte 34 leaves 2 values, not one"},
                        Case{"AND END", "AND at byte 0 needs two values, the stack holds 0"},
                        Case{"TRUE OR END", "OR at byte 1 needs two values, the stack holds 1"},
                        Case{"NOT END", "NOT at byte 0 needs a value, the stack is empty"},
                        Case{"END", "END at byte 0 has no value to return"},
                        Case{"SOR END", "END at byte 1 has no value to return"},
                        Case{"TRUE SOR END", "SOR at byte 1 is allowed only as the first opcode"},
                        Case{"TRUE BEFORE 01234567-89AB-CDEF-0123-456789ABCDEF END",
                             "BEFORE at byte 1 is allowed only as the whole expression"},
                        Case{"AFTER 01234567-89AB-CDEF-0123-456789ABCDEF TRUE END", "AFTER <guid> must be followed by END"}}) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(fvtool::CompileDepex(c.Text, &out, &error)) << c.Text;
    EXPECT_EQ(error, std::string("the dependency expression does not evaluate: ") + c.Reason) << c.Text;
    // A refused expression must not leave opcodes in the caller's buffer.
    EXPECT_TRUE(out.empty());
  }
  // Near relatives of the refused texts: SOR as the first opcode, NOT after its operand, and
  // BEFORE followed by nothing but END. The reader has to agree with the compiler on each of them.
  for (const char* good : {"TRUE END", "SOR TRUE END", "FALSE NOT END", "TRUE TRUE AND NOT END",
                           "BEFORE 01234567-89AB-CDEF-0123-456789ABCDEF END"}) {
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(fvtool::CompileDepex(good, &out, &error)) << good << ": " << error;
    bool ok = false;
    fvtool::DescribeDepex(out.data(), out.size(), &ok);
    EXPECT_TRUE(ok) << good;
  }
}

// Bytes of a built volume changed the way a foreign or damaged volume has
// them, with the checksums made right again, so that only the new check
// can tell.
void FixVolumeChecksum(Bytes* v) {
  // The header length comes from the volume itself, so a longer block map is covered too. The
  // change under test must therefore leave this field as it was.
  const uint16_t length = uint16_t((*v)[0x30] | (*v)[0x31] << 8);
  (*v)[0x32] = (*v)[0x33] = 0;
  // The old checksum has been cleared just before, as it would otherwise become part of the new
  // sum.
  uint16_t sum = 0;
  for (size_t i = 0; i < length; i += 2) sum = uint16_t(sum + ((*v)[i] | (*v)[i + 1] << 8));
  // The two's complement makes the whole header add up to zero: a sum of 0x1234 is stored as
  // 0xEDCC.
  sum = uint16_t(-sum);
  (*v)[0x32] = uint8_t(sum);
  (*v)[0x33] = uint8_t(sum >> 8);
}

// Takes the position, size and attributes from a walk made before the change. It suits changes of
// single bytes in the header or data, but not ones that alter the file's size, its kind of header
// or its checksum attribute.
void FixFileChecksums(Bytes* v, const SeenFile& f) {
  const size_t header = f.LargeHeader ? 32 : 24;
  uint8_t* h = &(*v)[f.DataOffset - header];
  h[0x10] = 0;
  uint8_t sum = 0;
  // Bytes 0x11 and 0x17, the data checksum and the state, count as zero in the header sum. For
  // that reason it does not matter that the data checksum is written only afterwards.
  for (size_t i = 0; i < header; ++i)
    if (i != 0x11 && i != 0x17) sum = uint8_t(sum + h[i]);
  h[0x10] = uint8_t(-sum);
  // Without the attribute the field holds the fixed constant and has to keep it.
  if (f.Attributes & FFS_ATTRIB_CHECKSUM) {
    uint8_t data = 0;
    for (size_t i = 0; i < f.DataSize; ++i) data = uint8_t(data + (*v)[f.DataOffset + i]);
    h[0x11] = uint8_t(-data);
  }
}

struct InspectCase {
  const char* Name;
  const char* Manifest;
  // Gets the files as they were before the change, in volume order. It is a plain function
  // pointer, so the lambdas in the list cannot capture anything. nullptr inspects the volume as
  // built.
  void (*Change)(Bytes* v, const std::vector<SeenFile>& files);
  const char* Fault;  // "" for none
  const char* Line;   // what the tree shows, or ""
};

void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.Name; }

class FvtoolInspectChecks : public testing::TestWithParam<InspectCase> {};

TEST_P(FvtoolInspectChecks, Report) {
  const InspectCase& c = GetParam();
  Bytes v = Build(c.Manifest);
  std::vector<SeenFile> files = Walk(v);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  // Shows that the manifest itself causes no fault. It also leaves the list empty, so what the
  // second call adds comes from the change.
  ASSERT_TRUE(faults.empty()) << "as built: " << faults.front();
  if (c.Change) c.Change(&v, files);
  fvtool::InspectVolume(v.data(), v.size(), &tree, &faults);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  if (*c.Fault != 0) {
    EXPECT_NE(all.find(c.Fault), std::string::npos) << all << tree;
  } else {
    // An empty Fault asks for no faults at all, not just for the absence of a particular one.
    EXPECT_EQ(all, "") << tree;
  }
  if (*c.Line != 0) {
    EXPECT_NE(tree.find(c.Line), std::string::npos) << tree;
  }
}

// The changes below pick files by index: 0 and 1 are the two freeform files in manifest order and
// 2 is the a priori file. The contents start like a PE image and like a TE image but sit in raw
// sections, where both are accepted, so changing just the section type creates a mismatch.
const char* kTwoFiles = R"(
volume {
  file freeform 0D0D0D0D-0000-0000-0000-000000000001 { raw text "MZ-ish" }
  file freeform 0D0D0D0D-0000-0000-0000-000000000002 { raw hex "565A 0000" }
  apriori 0D0D0D0D-0000-0000-0000-000000000001
})";

INSTANTIATE_TEST_SUITE_P(
    Cases, FvtoolInspectChecks,
    testing::Values(
        InspectCase{"Revision", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>&) {
                      (*v)[0x37] = 1;
                      // The revision byte is covered by the header sum. Without this call the
                      // checksum fault would be reported along with the one under test.
                      FixVolumeChecksum(v);
                    },
                    "revision 0x1 is not 2", ""},
        InspectCase{"FileAlignedBeyondTheVolume",
                    "volume { file freeform 0D0D0D0D-0000-0000-0000-000000000001 { align 4096 raw zeros 4 } }",
                    [](Bytes* v, const std::vector<SeenFile>&) {
                      (*v)[0x2E] = uint8_t(((*v)[0x2E] & ~0x1F) | 3);  // alignment 8
                      // Byte 0x2E holds bits 16 to 23 of the attributes, and its low five bits are
                      // the alignment exponent. Setting them to 3 leaves 8 bytes, too little for a
                      // file aligned to 4096.
                      FixVolumeChecksum(v);
                    },
                    "data alignment 0x1000 is more than the volume's alignment 0x8", ""},
        InspectCase{"WeakAlignmentAllowsIt",
                    "volume { attributes 0x80000000 file freeform 0D0D0D0D-0000-0000-0000-000000000001 { align 4096 "
                    "raw zeros 4 } }",
                    [](Bytes* v, const std::vector<SeenFile>&) {
                      (*v)[0x2E] = uint8_t(((*v)[0x2E] & ~0x1F) | 3);
                      // The same change as in the case before. Only the weak alignment bit,
                      // 0x80000000, makes it acceptable, and since no fault at all may appear, the
                      // checksum has to be right here.
                      FixVolumeChecksum(v);
                    },
                    "", ""},
        InspectCase{"DuplicateName", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>& files) {
                      (*v)[files[1].DataOffset - 24 + 15] = 0x01;  // the second file takes the first one's name
                      // The name is the first field of the file header, so its last byte is 15
                      // bytes after the header's start. Changing it from 02 to 01 also changes the
                      // header sum.
                      FixFileChecksums(v, files[1]);
                    },
                    "file name 0D0D0D0D-0000-0000-0000-000000000001 is also the name of the file at", ""},
        InspectCase{"AprioriNamesAbsentFile", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>& files) {
                      (*v)[files[2].Sections[0].second] = 0x0E;
                      // The changed byte is the first one of the listed GUID. The first GUID field
                      // is stored little-endian, so it appears as the last two digits of the first
                      // group: 0D0D0D0D turns into 0D0D0D0E.
                      FixFileChecksums(v, files[2]);
                    },
                    "the a priori file names 0D0D0D0E-0000-0000-0000-000000000001, which is not in the volume", ""},
        InspectCase{"UnknownSectionType", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>& files) {
                      (*v)[files[0].Sections[0].second - 1] = 0x1A;
                      // The type is the last byte of the 4-byte section header, directly in front
                      // of the data. It belongs to the file's data, so the data checksum has to be
                      // renewed.
                      FixFileChecksums(v, files[0]);
                    },
                    "unknown section type 0x1A", "section type-0x1A 0x6 bytes (unknown type: not checked)"},
        InspectCase{"PeImageInATeSection", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>& files) {
                      (*v)[files[0].Sections[0].second - 1] = EFI_SECTION_TE;
                      FixFileChecksums(v, files[0]);
                    },
                    "te section holds a PE image", ""},
        InspectCase{"TeImageInAPe32Section", kTwoFiles,
                    [](Bytes* v, const std::vector<SeenFile>& files) {
                      (*v)[files[1].Sections[0].second - 1] = EFI_SECTION_PE32;
                      FixFileChecksums(v, files[1]);
                    },
                    "pe32 section holds a TE image", ""},
        InspectCase{"OpaqueGuidedSectionIsNotChecked",
                    "volume { file freeform 0D0D0D0D-0000-0000-0000-000000000001 { guided "
                    "0A0B0C0D-0000-0000-0000-000000000001 attributes 1 { raw zeros 4 } } }",
                    nullptr, "", "attributes 0x1 (needs a decoder fvtool does not have: contents not checked)"}),
    [](const testing::TestParamInfo<InspectCase>& info) { return std::string(info.param.Name); });

// The builder compares the first bytes of an image with the kind of section it is put into. The
// errors are compared in full, advice included, because that advice tells the user which keyword
// to use instead.
TEST(FvtoolBuild, ImagesMustBeOfTheirSectionsKind) {
  const std::string pe = TINY_DRIVER;
  for (const auto& [sections, expected] : std::vector<std::pair<std::string, std::string>>{
           {"te file \"" + pe + "\"", "line 1: a te section holds a PE image (MZ): use pe32, or convert the image to TE"},
           {"pe32 hex \"565A 0000\"", "line 1: a pe32 section holds a TE image (VZ): use te"}}) {
    const std::string manifest = "volume { file driver 0E000000-0000-0000-0000-000000000001 { " + sections + " } }";
    EXPECT_EQ(BuildError(manifest), expected) << sections;
  }
  // The volume is not needed; Build itself fails the test if the manifest is refused.
  Build("volume { file driver 0E000000-0000-0000-0000-000000000001 { pe32 file \"" + pe + "\" } }");
  // Bytes that are no image of either kind stay allowed: readers of sections are tested with them.
  Build("volume { file driver 0E000000-0000-0000-0000-000000000001 { pe32 text \"abc\" te text \"def\" } }");
}

// The command-line tools report file errors with the path and a non-zero
// status, whatever the path names; a directory must not abort them.
int RunCommand(const std::string& command, std::string* output);

TEST(FvtoolCommands, FileErrorsAreMessagesWithThePath) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // The process id in the name keeps test runs that happen at the same time from overwriting each
  // other's manifest.
  const std::string manifest = dir + "/fvtool_dir_" + std::to_string(::getpid()) + ".fvm";
  std::ofstream(manifest) << "volume {\n  file driver 0E000000-0000-0000-0000-000000000001 {\n    pe32 file \"" << dir
                          << "\"\n  }\n}\n";
  struct Case {
    std::string Command;
    std::string Expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(FVTOOL) + " inspect " + dir, "fvtool: cannot read " + dir + ": it is a directory"},
           {std::string(FVTOOL) + " inspect /nonexistent.fv", "fvtool: cannot read /nonexistent.fv: No such file"},
           {std::string(FVTOOL) + " build " + dir + " -o /dev/null", "fvtool: cannot read " + dir + ": it is a directory"},
           {std::string(FVTOOL) + " build " + manifest + " -o /dev/null",
            "fvtool: " + manifest + ": line 3: cannot read " + dir + ": it is a directory"},
           {std::string(COMPRESS) + " " + dir + " /dev/null", "compress: cannot read " + dir + ": it is a directory"},
           {std::string(COMPRESS) + " " + manifest + " " + dir, "compress: cannot write " + dir + ": Is a directory"},
           {std::string(DECOMPRESS) + " " + dir + " /dev/null", "decompress: cannot read " + dir + ": it is a directory"},
           {std::string(PE2TE) + " " + dir + " /dev/null", "cannot read " + dir + ": it is a directory"}}) {
    std::string out;
    const int status = RunCommand(c.Command, &out);
    // Exactly status 1 is required. A tool that was aborted by an uncaught exception ends with a
    // signal or another status, and the output is printed to show which.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.Command << " -> status " << status << "\n" << out;
    EXPECT_NE(out.find(c.Expected), std::string::npos) << c.Command << "\n" << out;
  }
  std::filesystem::remove(manifest);
}

// ---------------------------------------------------------------------------
// 7-Zip reads the FFS2 sample on its own.
// ---------------------------------------------------------------------------
int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  // Error messages go to stderr, so it is joined to stdout; popen passes on only the latter.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  // This is the status in the form of wait, so callers either compare it with 0 or take it apart
  // with WIFEXITED and WEXITSTATUS. The -1 above stands for a command that could not be started.
  return pclose(p);
}

class FvtoolSevenZip : public testing::Test {
 protected:
  void SetUp() override {
    // An empty path or CMake's NOTFOUND result means that there is no program to run. The skip
    // leaves SetUp at once and the test body is not run.
    if (std::string(SEVEN_ZIP).empty() || std::string(SEVEN_ZIP).find("NOTFOUND") != std::string::npos)
      GTEST_SKIP() << "7zz is not installed";
    // The process id and the test's name give each test its own directory, also when several of
    // them run at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("fvtool7z_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when dir_ was not set and there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(FvtoolSevenZip, ListsAndExtractsTheDriversByteIdentical) {
  std::string out;
  ASSERT_EQ(RunCommand(std::string(SEVEN_ZIP) + " l " + SAMPLE_FFS2, &out), 0) << out;
  // The aligned driver has a pad section in front of its image, so 7-Zip
  // shows it as a folder of sections; the LZMA-packed one is unpacked.
  for (const char* name : {"TinyDriver.efi", "AlignedDriver/1.efi", "PackedDriver.efi", "FC510EE7.raw"})
    EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
  ASSERT_EQ(RunCommand(std::string(SEVEN_ZIP) + " x -y -o" + dir_.string() + " " + SAMPLE_FFS2, &out), 0) << out;
  Bytes driver = ReadAll(TINY_DRIVER);
  ASSERT_FALSE(driver.empty());
  // A set of names, so each driver counts once even if the archive unpacks it more than once. The
  // final count of 3 makes sure that the aligned and the LZMA-packed driver were really extracted
  // and not just passed over by the loop.
  std::set<std::string> matched;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name == "TinyDriver.efi" || name == "1.efi" || name == "PackedDriver.efi") {
      // Compared as a bool, so a mismatch prints the file name and not two whole images.
      EXPECT_TRUE(ReadAll(e.path().string()) == driver) << name;
      matched.insert(name);
    }
  }
  EXPECT_EQ(matched.size(), 3u);
}

TEST_F(FvtoolSevenZip, RefusesACorruptedVolume) {
  Bytes v = ReadAll(SAMPLE_FFS2);
  std::vector<SeenFile> files = Walk(v);
  const SeenFile* first = FindFile(files, "1F0B7E52-6B1D-4C39-A8E2-3D6F51C0A001");
  ASSERT_NE(first, nullptr);
  // The byte in the middle of the data leaves the file header and the volume header intact, so the
  // data checksum is what no longer fits.
  v[first->DataOffset + first->DataSize / 2] ^= 0x01;  // breaks the data checksum
  std::string path = (dir_ / "corrupt.fv").string();
  // The temporary stream is closed at the end of the statement, before 7-Zip opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  std::string out;
  EXPECT_NE(RunCommand(std::string(SEVEN_ZIP) + " l " + path, &out), 0) << out;
}

}  // namespace
