// Hand-built images that aim sections, zero fills and CodeView data at the
// headers, and section alignments the image services could not honour.
#include "crafted_image.h"
#include "image_fixture.h"

namespace image_test {
namespace {

constexpr uint32_t kDebugDirRva = 0x200;
constexpr uint32_t kRecordFileOffset = 0x400;
constexpr uint32_t kRecordSize = 0x100;
constexpr uint32_t kSizeOfImageOffset =
    CraftedImage::kNt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage);
constexpr uint32_t kDebugDirOffset =
    CraftedImage::kNt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) + 8 * 6;

// A 2 KiB image whose one section with data holds a debug directory with a
// file-only CodeView record. The record is built to do harm if the loader
// copies it to RVA 0x50, over the NT headers: at the offsets of SizeOfImage
// and of the debug directory it holds a huge size and a far-away directory.
CraftedImage HostileCodeViewImage() {
  CraftedImage image;
  image.SizeOfImage = 0x1000;
  image.EntryPoint = kDebugDirRva;
  image.Sections = {{kDebugDirRva, 0x100, kDebugDirRva, 0x100}};
  image.Directories[6] = {kDebugDirRva, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)};
  return image;
}

std::vector<uint8_t> WithHostileRecord(const CraftedImage& image, uint32_t record_rva = 0) {
  std::vector<uint8_t> f = image.Build();
  PutCodeViewEntry(&f, kDebugDirRva, kRecordSize, record_rva, kRecordFileOffset);
  uint8_t* record = f.data() + kRecordFileOffset;
  std::memcpy(record, "RSDS", 4);
  std::memcpy(record + 24, "hostile.pdb", 12);
  const uint32_t at_0x50 = 0x50;
  const uint32_t huge = 0x7FFFF000;
  const EFI_IMAGE_DATA_DIRECTORY far_away = {0x10000000, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)};
  std::memcpy(record + (kSizeOfImageOffset - at_0x50), &huge, 4);
  std::memcpy(record + (kDebugDirOffset - at_0x50), &far_away, 8);
  return f;
}

class CraftedImageTest : public ArenaTest {
 protected:
  // The headers in memory are the file's, but for the fields the loader
  // itself updates (SizeOfImage when it grows the image, ImageBase when it
  // rebases).
  void ExpectHeadersAsInTheFile(const std::vector<uint8_t>& file, uint32_t headers_size) {
    std::vector<uint8_t> memory(Destination(), Destination() + headers_size);
    std::vector<uint8_t> expected(file.begin(), file.begin() + headers_size);
    for (const uint32_t at : {kSizeOfImageOffset}) std::memcpy(memory.data() + at, expected.data() + at, 4);
    const uint32_t image_base = CraftedImage::kNt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase);
    std::memcpy(memory.data() + image_base, expected.data() + image_base, 8);
    EXPECT_EQ(memory, expected);
  }
};

// File-only CodeView data goes behind the highest section, not after the
// section the table lists last (here an empty one laid at RVA 0x50).
TEST_F(CraftedImageTest, FileOnlyCodeViewGoesBehindTheHighestSection) {
  CraftedImage image = HostileCodeViewImage();
  image.Sections.push_back({0x50, 0, 0, 0});
  const std::vector<uint8_t> file = WithHostileRecord(image);
  const ImageBytes bytes{file};
  LoaderContext ctx;
  ASSERT_EQ(Load(bytes, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(ctx.CodeViewRecord, Destination() + kDebugDirRva + 0x100);
  ASSERT_NE(ctx.PdbName, nullptr);
  EXPECT_STREQ(ctx.PdbName, "hostile.pdb");
  ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  ExpectHeadersAsInTheFile(file, image.SizeOfHeaders);
  EXPECT_EQ(LoadField<uint32_t>(Destination() + kSizeOfImageOffset), 0x1000u) << "the record fits in the image";
  EXPECT_EQ(FindPdbName(Destination()), ctx.PdbName);
  EXPECT_TRUE(GuardsIntact(ctx.ImageSize));
}

// A mapped CodeView record in the headers is refused before anything is
// read from it (file-only data can no longer land there: the section that
// holds the debug directory lies behind the headers).
TEST_F(CraftedImageTest, CodeViewMappedInTheHeadersIsRefused) {
  for (const uint32_t record_rva : {0x50u, 0x1FFu}) {
    SCOPED_TRACE(testing::Message() << "record at RVA 0x" << std::hex << record_rva);
    const std::vector<uint8_t> file = WithHostileRecord(HostileCodeViewImage(), record_rva);
    const ImageBytes bytes{file};
    LoaderContext ctx;
    EXPECT_EQ(Load(bytes, &ctx), EFI_LOAD_ERROR);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBadRelocOrDebug);
    EXPECT_EQ(ctx.PdbName, nullptr);
  }
}

// A section that occupies memory below the end of the headers is refused by
// the query, whether its bytes come from the file or from the zero fill. The
// zero fill of one laid over the data directories would clear the
// relocation directory, and the image would "relocate" with only ImageBase
// changed.
TEST_F(CraftedImageTest, SectionsOverTheHeadersAreRefused) {
  const struct {
    const char* what;
    CraftedSection section;
    EFI_STATUS expected;
  } cases[] = {
      {"zero fill over the data directories", {0x80, 0x100, 0, 0}, EFI_UNSUPPORTED},
      {"zero fill over the last header byte", {0x1FF, 1, 0, 0}, EFI_UNSUPPORTED},
      {"raw data mapped at RVA 0x50", {0x50, 0x10, 0x600, 0x10}, EFI_UNSUPPORTED},
      {"raw-only section (VirtualSize 0) at RVA 0x50", {0x50, 0, 0x600, 0x10}, EFI_UNSUPPORTED},
      {"empty section in the headers", {0x50, 0, 0, 0}, EFI_SUCCESS},
      {"zero fill right behind the headers", {0x200, 0x100, 0, 0}, EFI_SUCCESS},
  };
  // One section at 0x1000 holds a relocation block with one DIR64 fixup of
  // the pointer at RVA 0x1100.
  constexpr uint32_t kValueRva = 0x1100;
  constexpr uint64_t kPointer = 0x1234;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedImage image;
    image.Sections = {{0x1000, 0x200, 0x200, 0x200}, c.section};
    image.Directories[5] = {0x1000, 0x10};
    std::vector<uint8_t> file = image.Build();
    const uint32_t block[] = {0x1000, 0x10};
    const uint16_t entries[] = {uint16_t(IMAGE_REL_BASED_DIR64 << 12 | (kValueRva & 0xFFF)), 0, 0, 0};
    std::memcpy(file.data() + 0x200, block, sizeof(block));
    std::memcpy(file.data() + 0x208, entries, sizeof(entries));
    std::memcpy(file.data() + 0x200 + (kValueRva - 0x1000), &kPointer, 8);

    const ImageBytes bytes{file};
    LoaderContext ctx;
    ASSERT_EQ(Query(bytes, &ctx), c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
      continue;
    }
    ctx.LoadAddress = DestinationAddress();
    ASSERT_EQ(LoadImageSections(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_EQ(LoadField<uint64_t>(Destination() + kValueRva), kPointer + DestinationAddress());
    ExpectHeadersAsInTheFile(file, image.SizeOfHeaders);
  }
}

// The image services round the load address to SectionAlignment: it must be
// a power of two, and no larger than 64 KiB.
TEST_F(CraftedImageTest, SectionAlignmentMustBeAPowerOfTwoUpTo64KiB) {
  const struct {
    uint32_t alignment;
    EFI_STATUS expected;
  } cases[] = {
      {0, EFI_UNSUPPORTED},      {3, EFI_UNSUPPORTED},       {0x1800, EFI_UNSUPPORTED},
      {0x20000, EFI_UNSUPPORTED}, {0x100000, EFI_UNSUPPORTED}, {0x80000000, EFI_UNSUPPORTED},
      {1, EFI_SUCCESS},          {0x20, EFI_SUCCESS},        {0x200, EFI_SUCCESS},
      {0x1000, EFI_SUCCESS},     {0x10000, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "alignment 0x" << std::hex << c.alignment);
    CraftedImage image;
    image.SectionAlignment = c.alignment;
    image.Sections = {{0x1000, 0x100, 0x200, 0x200}};
    const ImageBytes bytes{image.Build()};
    LoaderContext ctx;
    EXPECT_EQ(Query(bytes, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.expected == EFI_SUCCESS ? 0u : kImageDiagMalformed);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(ctx.SectionAlign, c.alignment);
    }
  }
}

}  // namespace
}  // namespace image_test
