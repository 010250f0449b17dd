// Layout records from image headers written into memory, and the split of
// maps made up here, against a page-by-page model of what the split means.
#include <map>
#include <random>

#include "attributes_env.h"
#include "base/list.h"
#include "efi/pe.h"

namespace attributes_test {
namespace {

// Checks two steps: turning image headers into layout records, and cutting a memory map along
// those records. The first tests write PE headers into allocated pages, hand the entries to
// AddImageLayoutRecord and RemoveImageLayoutRecord, and read the record list and its counters. The
// split tests link hand-made records into the same global list, run SplitMemoryMap in a guarded
// buffer, and compare the outcome with exact pieces or with a page-by-page model. Records have to
// be linked before the split runs and must stay alive until they are unlinked again.
constexpr uint64_t kPage = 4096;
constexpr uint32_t kCode = IMAGE_SCN_CNT_CODE | 0x60000000;  // code, execute, read
constexpr uint32_t kData = 0xC0000040;                       // initialised data, read, write

struct SectionSpec {
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t Characteristics;
};

// Mz puts a DOS header at offset 0 that points to the PE headers at lfanew, BarePe puts the PE
// headers at offset 0, and None leaves zeroed pages without a header.
enum class Header { Mz, BarePe, None };

// PE headers written at the start of pages of the arena, as a loaded image
// holds them.
struct CraftedImage {
  uint64_t Base = 0;
  EFI_RUNTIME_IMAGE_ENTRY Entry{};

  CraftedImage(uint64_t image_size, uint32_t section_alignment, const std::vector<SectionSpec>& sections,
               Header header = Header::Mz, uint32_t lfanew = 0x80) {
    // One page more than the image needs, so a case can place headers past the image's end and
    // still write to memory it owns. An image of 0x2000 bytes gets 3 pages, and PE headers at
    // 0x1FF0 cross 0x2000 but stay below 0x3000.
    const uint64_t pages = (image_size + kPage - 1) / kPage + 1;
    EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &Base), EFI_SUCCESS);
    uint8_t* at = reinterpret_cast<uint8_t*>(Base);
    std::memset(at, 0, pages * kPage);
    uint32_t pe = 0;
    if (header == Header::Mz) {
      auto* dos = reinterpret_cast<EFI_IMAGE_DOS_HEADER*>(at);
      dos->e_magic = EFI_IMAGE_DOS_SIGNATURE;
      dos->e_lfanew = lfanew;
      pe = lfanew;
    }
    if (header != Header::None && pe + sizeof(EFI_IMAGE_NT_HEADERS64) <= pages * kPage) {
      auto* nt = reinterpret_cast<EFI_IMAGE_NT_HEADERS64*>(at + pe);
      nt->Signature = EFI_IMAGE_NT_SIGNATURE;
      nt->FileHeader.Machine = 0x8664;
      nt->FileHeader.NumberOfSections = static_cast<uint16_t>(sections.size());
      nt->FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
      nt->OptionalHeader.Magic = 0x20B;
      nt->OptionalHeader.SectionAlignment = section_alignment;
      nt->OptionalHeader.SizeOfImage = static_cast<uint32_t>(image_size);
      // The section table starts right behind the optional header, which holds because
      // SizeOfOptionalHeader is set to the full structure size.
      auto* table = reinterpret_cast<EFI_IMAGE_SECTION_HEADER*>(nt + 1);
      for (size_t i = 0; i < sections.size(); ++i) {
        if (reinterpret_cast<uint8_t*>(table + i + 1) > at + pages * kPage) break;
        table[i].VirtualAddress = sections[i].VirtualAddress;
        table[i].VirtualSize = sections[i].RawSize;
        table[i].SizeOfRawData = sections[i].RawSize;
        table[i].Characteristics = sections[i].Characteristics;
      }
    }
    Entry.ImageBase = reinterpret_cast<VOID*>(Base);
    Entry.ImageSize = image_size;
  }
};

std::vector<ImageLayoutRecord*> Records() {
  std::vector<ImageLayoutRecord*> records;
  for (ImageLayoutRecord* r : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) records.push_back(r);
  return records;
}

// The code ranges of a record, as offsets from its base.
std::vector<std::pair<uint64_t, uint64_t>> RangesOf(ImageLayoutRecord* record) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (CodeRangeRecord* c : LIST_RANGE(&record->CodeList, CodeRangeRecord, Link)) {
    ranges.push_back({c->CodeStart - record->ImageBase, c->CodeSize});
  }
  return ranges;
}

using LayoutTest = AttributesTest;

// Dropped means that this image alone gets no record while the feature stays on; Disabled means
// that the image turns the whole feature off and the plain GetMemoryMap is back in the boot
// services table.
enum class Outcome { Recorded, Dropped, Disabled };

struct HeaderCase {
  const char* Name;
  uint64_t ImageSize;
  uint32_t SectionAlignment;
  std::vector<SectionSpec> Sections;
  Header Kind;
  uint32_t Lfanew;
  Outcome Expected;
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // when recorded
};

class HeaderCaseTest : public LayoutTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCaseTest, RecordsDropsOrSwitchesOff) {
  const HeaderCase& c = GetParam();
  CraftedImage image(c.ImageSize, c.SectionAlignment, c.Sections, c.Kind, c.Lfanew);
  AddImageLayoutRecord(&image.Entry);
  const std::vector<ImageLayoutRecord*> records = Records();
  switch (c.Expected) {
    case Outcome::Recorded:
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]->ImageBase, image.Base);
      EXPECT_EQ(records[0]->ImageSize, c.ImageSize);
      EXPECT_EQ(records[0]->CodeCount, c.Ranges.size());
      EXPECT_EQ(RangesOf(records[0]), c.Ranges);
      EXPECT_EQ(LayoutCount, 1u);
      // Holds because this image is the only one added in the test; MaxCodeRanges is a maximum
      // over images, not a sum.
      EXPECT_EQ(MaxCodeRanges, c.Ranges.size());
      EXPECT_TRUE(AttributesTableEnabled);
      break;
    case Outcome::Dropped:
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(LayoutCount, 0u);
      EXPECT_TRUE(AttributesTableEnabled);
      EXPECT_EQ(BootServices->GetMemoryMap, GetSplitMemoryMap);
      break;
    case Outcome::Disabled:
      EXPECT_TRUE(records.empty());
      EXPECT_FALSE(AttributesTableEnabled);
      EXPECT_EQ(BootServices->GetMemoryMap, GetMemoryMap);
      // The header CRC covers the table's function pointers, so swapping GetMemoryMap back needs a
      // new CRC.
      EXPECT_EQ(BootServices->Hdr.CRC32, core_test::ExpectedCrc(&BootServices->Hdr));
      break;
  }
}

const SectionSpec kText{0x1000, 0x1000, kCode};
const SectionSpec kVars{0x3000, 0x200, kData};

// Adds empty data sections only to lengthen the section table. With 209 of them there are 210
// headers of 40 bytes; starting at 0x80 + 264 = 392 they end at 8792, past an image of 8192 bytes
// but inside the 12288 allocated.
std::vector<SectionSpec> WithDataSections(const SectionSpec& first, size_t data_sections) {
  std::vector<SectionSpec> sections{first};
  sections.resize(1 + data_sections, SectionSpec{0x1000, 0, kData});
  return sections;
}

// Code sizes are rounded up to whole pages whatever the section alignment: 0x800 becomes 0x1000,
// 0x1001 becomes 0x2000, and 0x1000 stays so even with an alignment of 0x2000. The size 0xFFFFF001
// plus 0xFFF is 0x100000000, which is 0 in 32 bits. The range at 0x3000 with 0x1800 bytes ends at
// 0x5000 after rounding, past the 0x4000 image. Alignments that are not multiples of a page switch
// the feature off, as does an image without code; broken or contradictory ranges cost only that
// image its record.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderCaseTest,
    ::testing::Values(
        HeaderCase{"one_code_section", 0x4000, 0x1000, {kText, kVars}, Header::Mz, 0x80, Outcome::Recorded,
                   {{0x1000, 0x1000}}},
        HeaderCase{"pe_without_dos_header", 0x4000, 0x1000, {kText}, Header::BarePe, 0, Outcome::Recorded,
                   {{0x1000, 0x1000}}},
        HeaderCase{"ranges_are_sorted",
                   0x6000,
                   0x1000,
                   {{0x4000, 0x800, kCode}, kVars, {0x1000, 0x1000, kCode}},
                   Header::Mz,
                   0x80,
                   Outcome::Recorded,
                   {{0x1000, 0x1000}, {0x4000, 0x1000}}},
        HeaderCase{"raw_size_0x1001_covers_two_pages", 0x4000, 0x1000, {{0x1000, 0x1001, kCode}}, Header::Mz,
                   0x80, Outcome::Recorded, {{0x1000, 0x2000}}},
        HeaderCase{"alignment_of_two_pages", 0x6000, 0x2000, {{0x2000, 0x1000, kCode}}, Header::Mz, 0x80,
                   Outcome::Recorded, {{0x2000, 0x1000}}},
        HeaderCase{"alignment_0x200_switches_off", 0x4000, 0x200, {kText}, Header::Mz, 0x80, Outcome::Disabled, {}},
        HeaderCase{"alignment_0x1800_switches_off", 0x6000, 0x1800, {kText}, Header::Mz, 0x80, Outcome::Disabled,
                   {}},
        HeaderCase{"no_code_section_switches_off", 0x4000, 0x1000, {kVars}, Header::Mz, 0x80, Outcome::Disabled, {}},
        HeaderCase{"raw_size_that_wraps_to_zero", 0x4000, 0x1000, {{0x1000, 0xFFFFF001u, kCode}}, Header::Mz, 0x80,
                   Outcome::Dropped, {}},
        HeaderCase{"overlapping_ranges", 0x6000, 0x1000, {{0x1000, 0x2000, kCode}, {0x2000, 0x1000, kCode}},
                   Header::Mz, 0x80, Outcome::Dropped, {}},
        HeaderCase{"range_past_the_image", 0x4000, 0x1000, {{0x3000, 0x1800, kCode}}, Header::Mz, 0x80,
                   Outcome::Dropped, {}},
        HeaderCase{"range_off_a_page_boundary", 0x4000, 0x1000, {{0x1800, 0x800, kCode}}, Header::Mz, 0x80,
                   Outcome::Dropped, {}},
        HeaderCase{"no_pe_signature", 0x4000, 0x1000, {kText}, Header::None, 0, Outcome::Dropped, {}},
        HeaderCase{"pe_header_past_the_image", 0x2000, 0x1000, {kText}, Header::Mz, 0x1FF0, Outcome::Dropped, {}},
        // One code section that fits, then data sections whose headers run past the image.
        HeaderCase{"section_table_past_the_image", 0x2000, 0x1000, WithDataSections(kText, 209), Header::Mz, 0x80,
                   Outcome::Dropped, {}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.Name); });

TEST_F(LayoutTest, RecordsStayInBaseOrderAndRemovalTakesTheFirstExactMatch) {
  std::vector<std::unique_ptr<CraftedImage>> images;
  for (int i = 0; i < 3; ++i) images.push_back(std::make_unique<CraftedImage>(0x4000, 0x1000,
                                                                              std::vector<SectionSpec>{kText}));
  // Three ranges in one image raise MaxCodeRanges for good.
  images.push_back(std::make_unique<CraftedImage>(
      0x8000, 0x1000,
      std::vector<SectionSpec>{{0x1000, 0x100, kCode}, {0x3000, 0x100, kCode}, {0x5000, 0x100, kCode}}));
  // Added out of index order, so the insert has to find each place by base instead of relying on
  // the order of calls.
  for (int i : {2, 0, 3, 1}) AddImageLayoutRecord(&images[i]->Entry);
  std::vector<uint64_t> bases;
  for (ImageLayoutRecord* r : Records()) bases.push_back(r->ImageBase);
  EXPECT_TRUE(std::is_sorted(bases.begin(), bases.end()));
  EXPECT_EQ(bases.size(), 4u);
  EXPECT_EQ(MaxCodeRanges, 3u);

  // An entry whose size differs is no match.
  EFI_RUNTIME_IMAGE_ENTRY other = images[1]->Entry;
  other.ImageSize += kPage;
  RemoveImageLayoutRecord(&other);
  EXPECT_EQ(LayoutCount, 4u);
  RemoveImageLayoutRecord(&images[3]->Entry);
  RemoveImageLayoutRecord(&images[1]->Entry);
  EXPECT_EQ(LayoutCount, 2u);
  bases.clear();
  for (ImageLayoutRecord* r : Records()) bases.push_back(r->ImageBase);
  // Images 0 and 2 remain. Which of them lies lower is up to the page allocator, hence min and
  // max.
  EXPECT_EQ(bases, (std::vector<uint64_t>{std::min(images[0]->Base, images[2]->Base),
                                          std::max(images[0]->Base, images[2]->Base)}));
  EXPECT_EQ(MaxCodeRanges, 3u);
  // Removing what is not there changes nothing.
  RemoveImageLayoutRecord(&images[1]->Entry);
  EXPECT_EQ(LayoutCount, 2u);
}

TEST_F(LayoutTest, NoPoolForTheRecordDropsItAndKeepsTheFeature) {
  // Built before memory is used up, since it needs pages itself. Its two code sections make the
  // record need more than one pool block.
  CraftedImage image(0x4000, 0x1000, {kText, {0x2000, 0x1000, kCode}});
  // Every page and every pool block of a record's size taken.
  std::vector<VOID*> blocks;
  // Takes the largest runs first and halves the size down to a single page, so that afterwards the
  // pool has no page left to grow by.
  for (uint64_t pages = 1ull << 20; pages != 0; pages /= 2) {
    EFI_PHYSICAL_ADDRESS base = 0;
    while (AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base) == EFI_SUCCESS) {
    }
  }
  for (VOID* block; (block = AllocateBootPool(sizeof(CodeRangeRecord))) != nullptr;) blocks.push_back(block);
  // One block back: the record itself fits, its second code range does not.
  ASSERT_FALSE(blocks.empty());
  ASSERT_EQ(FreePool(blocks.back()), EFI_SUCCESS);
  blocks.pop_back();
  AddImageLayoutRecord(&image.Entry);
  // Running out of pool is handled like Dropped: a half-built record does not count, and the
  // feature stays on.
  EXPECT_EQ(LayoutCount, 0u);
  EXPECT_TRUE(AttributesTableEnabled);
  for (VOID* block : blocks) ASSERT_EQ(FreePool(block), EFI_SUCCESS);
}

// --- The split against a page model ------------------------------------------

// Records made up here and linked into the list, for maps that describe
// memory nobody reads.
class LinkedLayouts {
 public:
  // Runs before the member vectors free the records, so the global list does not keep links into
  // freed memory. MaxCodeRanges is not lowered, just as after a real removal.
  ~LinkedLayouts() {
    for (auto& r : records_) {
      RemoveEntryList(&r->Link);
      --LayoutCount;
    }
  }
  // Ranges must be given sorted by offset and without overlap, as they are appended in the given
  // order and nothing is checked here.
  void Add(uint64_t base, uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    auto record = std::make_unique<ImageLayoutRecord>();
    record->Tag = kImageLayoutTag;
    record->ImageBase = base;
    record->ImageSize = size;
    record->CodeCount = ranges.size();
    InitializeListHead(&record->CodeList);
    for (const auto& [offset, bytes] : ranges) {
      auto code = std::make_unique<CodeRangeRecord>();
      code->Tag = kCodeRangeTag;
      code->CodeStart = base + offset;
      code->CodeSize = bytes;
      InsertTailList(&record->CodeList, &code->Link);
      codes_.push_back(std::move(code));
    }
    // Starts at the list head, so a base lower than the others goes to the front and an empty list
    // needs no special case. With records at 0x200000 and 0x300000, a base of 0x280000 stops at
    // the second and is linked behind the first.
    LIST_ENTRY* position = &ImageLayoutList;
    for (ImageLayoutRecord* r : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) {
      if (r->ImageBase > base) break;
      position = &r->Link;
    }
    InsertAfter(position, &record->Link);
    ++LayoutCount;
    MaxCodeRanges = std::max<uint64_t>(MaxCodeRanges, ranges.size());
    records_.push_back(std::move(record));
  }

 private:
  std::vector<std::unique_ptr<ImageLayoutRecord>> records_;
  std::vector<std::unique_ptr<CodeRangeRecord>> codes_;
};

// Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that stepped by the structure size
// instead of the passed one would read the wrong entries.
constexpr size_t kDescriptorSize = 48;
constexpr uint8_t kGuard = 0xAB;
constexpr size_t kGuardBytes = 256;

// Runs the split on `input` in a buffer that has exactly the reserve behind
// it and guard bytes after that.
std::vector<Piece> Split(const std::vector<Piece>& input) {
  // The split map may use the input's slots plus SplitReserve() more; the guard bytes start at the
  // next byte.
  const size_t room = (input.size() + SplitReserve()) * kDescriptorSize;
  std::vector<uint8_t> buffer(room + kGuardBytes, kGuard);
  for (size_t i = 0; i < input.size(); ++i) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + i * kDescriptorSize);
    std::memset(d, 0, kDescriptorSize);
    d->Type = input[i].Type;
    d->PhysicalStart = input[i].Start;
    d->NumberOfPages = input[i].Pages;
    d->Attribute = input[i].Attribute;
  }
  UINTN size = input.size() * kDescriptorSize;
  SplitMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), kDescriptorSize);
  EXPECT_LE(size, room);
  for (size_t i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "written past the reserve at " << i;
  return Pieces(buffer.data(), size, kDescriptorSize);
}

// What a page of the map must read after the split.
struct PageState {
  uint32_t Type;
  uint64_t Attribute;
  bool operator==(const PageState&) const = default;
};

struct ModelImage {
  uint64_t Base, Size;
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // offsets and sizes, sorted
};

// The page model: pages of a descriptor holding a whole image are data (XP)
// except those of its code ranges (RO, no XP); other descriptors keep their
// attributes; runtime data and memory-mapped I/O never execute.
std::map<uint64_t, PageState> Model(const std::vector<Piece>& input, const std::vector<ModelImage>& images) {
  std::map<uint64_t, PageState> pages;
  for (const Piece& d : input) {
    const uint64_t end = d.Start + d.Pages * kPage;
    bool holds_image = false;
    // Both ends must lie in the same descriptor. One such image makes the whole descriptor data by
    // default, including pages that belong to no image.
    for (const ModelImage& image : images) holds_image |= image.Base >= d.Start && image.Base + image.Size <= end;
    for (uint64_t page = d.Start; page < end; page += kPage) {
      uint64_t attribute = holds_image ? d.Attribute | EFI_MEMORY_XP : d.Attribute;
      for (const ModelImage& image : images) {
        if (image.Base < d.Start || image.Base + image.Size > end) continue;
        for (const auto& [offset, bytes] : image.Ranges) {
          if (page >= image.Base + offset && page < image.Base + offset + bytes) {
            // Starts over from the descriptor's own attributes, so an XP bit that came with the
            // input is removed from code pages as well.
            attribute = (d.Attribute & ~EFI_MEMORY_XP) | EFI_MEMORY_RO;
          }
        }
      }
      // Comes last so that it also overrides code ranges: a code page in runtime data ends up with
      // both RO and XP.
      if (d.Type == EfiRuntimeServicesData || d.Type == EfiMemoryMappedIO || d.Type == EfiMemoryMappedIOPortSpace) {
        attribute |= EFI_MEMORY_XP;
      }
      pages[page] = {d.Type, attribute};
    }
  }
  return pages;
}

// The result as pages, and the shape every split map has: sorted, and no two
// neighbours that the merge would have joined.
std::map<uint64_t, PageState> PagesOf(const std::vector<Piece>& map) {
  std::map<uint64_t, PageState> pages;
  for (size_t i = 0; i < map.size(); ++i) {
    const Piece& p = map[i];
    // A piece of zero pages adds nothing to the page map, so comparing maps alone would miss it.
    EXPECT_NE(p.Pages, 0u) << p;
    if (i > 0) {
      const Piece& q = map[i - 1];
      EXPECT_LE(q.Start + q.Pages * kPage, p.Start) << "out of order or overlapping: " << q << " " << p;
      EXPECT_FALSE(q.Type == p.Type && q.Attribute == p.Attribute && q.Start + q.Pages * kPage == p.Start)
          << "left unmerged: " << q << " " << p;
    }
    for (uint64_t n = 0; n < p.Pages; ++n) pages[p.Start + n * kPage] = {p.Type, p.Attribute};
  }
  return pages;
}

using SplitTest = AttributesTest;

TEST_F(SplitTest, AnImageAloneInSixPagesBecomesHeaderCodeAndData) {
  LinkedLayouts layouts;
  constexpr uint64_t base = 0x100000, attr = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
  layouts.Add(base, 0x6000, {{0x1000, 0x3000}});
  // Code at offset 0x1000 with 0x3000 bytes leaves one header page in front and two data pages
  // behind: 1 + 3 + 2 = 6.
  EXPECT_EQ(Split({{EfiRuntimeServicesCode, base, 6, attr}}),
            (std::vector<Piece>{{EfiRuntimeServicesCode, base, 1, attr | EFI_MEMORY_XP},
                                {EfiRuntimeServicesCode, base + 0x1000, 3, attr | EFI_MEMORY_RO},
                                {EfiRuntimeServicesCode, base + 0x4000, 2, attr | EFI_MEMORY_XP}}));
}

TEST_F(SplitTest, TheRestOfADescriptorJoinsTheLastDataPieceOrFollowsTheLastCodePiece) {
  LinkedLayouts layouts;
  constexpr uint64_t attr = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
  // Ends with data: the data piece reaches the end of the descriptor.
  layouts.Add(0x200000, 0x3000, {{0x1000, 0x1000}});
  // Ends with code: a data piece of its own follows.
  layouts.Add(0x300000, 0x2000, {{0x1000, 0x1000}});
  const std::vector<Piece> split = Split({{EfiRuntimeServicesCode, 0x200000, 8, attr},
                                          {EfiRuntimeServicesData, 0x300000, 4, attr}});
  // First descriptor: data starts at 0x202000 and takes the image's last page plus the 5 pages
  // behind it, 6 in all. Second: the image ends with its code at 0x302000, so the other 2 pages
  // form a new data piece.
  EXPECT_EQ(split, (std::vector<Piece>{{EfiRuntimeServicesCode, 0x200000, 1, attr | EFI_MEMORY_XP},
                                       {EfiRuntimeServicesCode, 0x201000, 1, attr | EFI_MEMORY_RO},
                                       {EfiRuntimeServicesCode, 0x202000, 6, attr | EFI_MEMORY_XP},
                                       {EfiRuntimeServicesData, 0x300000, 1, attr | EFI_MEMORY_XP},
                                       // runtime data never executes, not even its code pieces
                                       {EfiRuntimeServicesData, 0x301000, 1, attr | EFI_MEMORY_RO | EFI_MEMORY_XP},
                                       {EfiRuntimeServicesData, 0x302000, 2, attr | EFI_MEMORY_XP}}));
}

TEST_F(SplitTest, AnImageReachingPastItsDescriptorLeavesItAlone) {
  LinkedLayouts layouts;
  constexpr uint64_t attr = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
  // The image spans 0x101000 to 0x104000 and crosses the border at 0x102000, so neither descriptor
  // holds it whole.
  layouts.Add(0x101000, 0x3000, {{0x1000, 0x1000}});
  const std::vector<Piece> input = {{EfiRuntimeServicesCode, 0x100000, 2, attr},
                                    {EfiBootServicesData, 0x102000, 4, EFI_MEMORY_WB}};
  EXPECT_EQ(Split(input), input);
}

TEST_F(SplitTest, DescriptorsAreSortedMarkedAndMergedWithoutLayoutRecords) {
  const std::vector<Piece> input = {{EfiConventionalMemory, 0x100000, 4, EFI_MEMORY_WB},
                                    {EfiRuntimeServicesData, 0x104000, 2, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                                    {EfiConventionalMemory, 0x300000, 1, EFI_MEMORY_WB},
                                    // what GetMemoryMap puts last: the GCD's reserved and I/O ranges
                                    {EfiMemoryMappedIO, 0x200000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
                                    {EfiMemoryMappedIO, 0x201000, 3, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
                                    {EfiMemoryMappedIOPortSpace, 0x400000, 1, EFI_MEMORY_UC},
                                    {EfiReservedMemoryType, 0x50000, 2, 0}};
  // The I/O ranges at 0x200000 merge to 1 + 3 = 4 pages and move ahead of 0x300000. The ranges at
  // 0x100000 and 0x104000 touch but differ in type, so they stay apart.
  EXPECT_EQ(Split(input),
            (std::vector<Piece>{{EfiReservedMemoryType, 0x50000, 2, 0},
                                {EfiConventionalMemory, 0x100000, 4, EFI_MEMORY_WB},
                                {EfiRuntimeServicesData, 0x104000, 2, EFI_MEMORY_WB | kRuntimeXp},
                                {EfiMemoryMappedIO, 0x200000, 4, EFI_MEMORY_UC | kRuntimeXp},
                                {EfiConventionalMemory, 0x300000, 1, EFI_MEMORY_WB},
                                {EfiMemoryMappedIOPortSpace, 0x400000, 1, EFI_MEMORY_UC | EFI_MEMORY_XP}}));
}

// Random maps and images against the page model: every page reads as the
// model says, the map is sorted and merged, and nothing is written past the
// reserve.
TEST_F(SplitTest, RandomLayoutsMatchThePageModel) {
  // The fixed seed makes a failing round repeatable, and SCOPED_TRACE reports its number.
  std::mt19937_64 random(0x4D41545F53504C54ull);
  const uint32_t types[] = {EfiRuntimeServicesCode, EfiRuntimeServicesData, EfiBootServicesData,
                            EfiConventionalMemory, EfiMemoryMappedIO, EfiReservedMemoryType};
  const uint64_t attributes[] = {EFI_MEMORY_WB, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC | EFI_MEMORY_XP,
                                 EFI_MEMORY_WB | EFI_MEMORY_RUNTIME | EFI_MEMORY_RO};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<Piece> input;
    uint64_t at = 0x100000;
    const int descriptors = 1 + int(random() % 12);
    for (int i = 0; i < descriptors; ++i) {
      at += (random() % 3) * kPage;  // gaps, or neighbours that the merge may join
      const uint64_t pages = 1 + random() % 24;
      input.push_back({types[random() % std::size(types)], at, pages, attributes[random() % std::size(attributes)]});
      at += pages * kPage;
    }
    // Images: mostly inside a descriptor, some across a boundary.
    LinkedLayouts layouts;
    std::vector<ModelImage> images;
    // Carried from one descriptor to the next, so an image that ran over a boundary is not
    // overlapped by a later one.
    uint64_t next_free = input.front().Start;
    for (const Piece& d : input) {
      uint64_t p = std::max(next_free, d.Start);
      // Limits only where another image may be tried, not where it ends: with up to 2 pages
      // skipped and up to 8 pages of size, an image can cross the boundary or lie beyond it.
      const uint64_t end = d.Start + d.Pages * kPage + (random() % 4 == 0 ? 2 * kPage : 0);
      while (p < end && random() % 3 != 0) {
        p += (random() % 3) * kPage;
        ModelImage image{p, (1 + random() % 8) * kPage, {}};
        // Walks forward in chunks of 1 to 3 pages, cut off at the image's end, and keeps about
        // half as code, so the ranges come out sorted and disjoint as Add needs them. A gap of 0
        // lets two ranges touch.
        for (uint64_t offset = (random() % 2) * kPage; offset < image.Size;) {
          const uint64_t bytes = std::min<uint64_t>((1 + random() % 3) * kPage, image.Size - offset);
          if (random() % 2 == 0) image.Ranges.push_back({offset, bytes});
          offset += bytes + (random() % 2) * kPage;
        }
        // Gives each image at least one code range; the header tests show that an image without
        // code gets no record.
        if (image.Ranges.empty()) image.Ranges.push_back({0, kPage});
        layouts.Add(image.Base, image.Size, image.Ranges);
        images.push_back(image);
        p = image.Base + image.Size;
        next_free = p;
      }
    }
    // The GCD's descriptors come last in a real map.
    if (input.size() > 2 && random() % 2 == 0) std::rotate(input.begin(), input.begin() + 1, input.end());
    const std::vector<Piece> split = Split(input);
    ASSERT_EQ(PagesOf(split), Model(input, images));
    const char* why = nullptr;
    EXPECT_TRUE(CheckImageLayoutInvariants(&why)) << why;
  }
}

}  // namespace
}  // namespace attributes_test
