// Runtime drivers built by the build, loaded through the boot services: the
// map the boot services table returns splits them into code and data.
#include <map>

#include "attributes_env.h"

namespace attributes_test {
namespace {

constexpr uint64_t kPage = 4096;

using RuntimeImageSplit = AttributesTest;

// Every page of the plain map is in the split map with the same type.
void ExpectSameCoverage(const std::vector<Piece>& plain, const std::vector<Piece>& split) {
  std::map<uint64_t, uint32_t> a, b;
  for (const Piece& p : plain) {
    for (uint64_t n = 0; n < p.Pages; ++n) a[p.Start + n * kPage] = p.Type;
  }
  for (const Piece& p : split) {
    for (uint64_t n = 0; n < p.Pages; ++n) b[p.Start + n * kPage] = p.Type;
  }
  EXPECT_EQ(a, b);
}

struct ImageCase {
  const char* Name;
  const char* Path;
  uint64_t ImageSize;
  // The image's pieces as page counts: data, code, data.
  uint64_t HeaderPages, CodePages, DataPages;
};

class ImageCaseTest : public RuntimeImageSplit, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageCaseTest, TheImageIsSplitIntoHeaderCodeAndData) {
  const ImageCase& c = GetParam();
  const EFI_HANDLE image = Load(c.Path);
  const uint64_t base = BaseOf(image);
  ASSERT_EQ(LoadedImageOf(image)->ImageSize, c.ImageSize);

  // The image is alone in its descriptor of the plain map.
  const std::vector<Piece> plain = PlainMemoryMap();
  const Piece whole = PieceAt(plain, base);
  ASSERT_EQ(whole, (Piece{EfiRuntimeServicesCode, base, c.ImageSize / kPage, whole.Attribute}));
  const uint64_t attr = whole.Attribute;
  ASSERT_NE(attr & EFI_MEMORY_RUNTIME, 0u);

  const std::vector<Piece> split = TableMemoryMap();
  EXPECT_EQ(PiecesWithin(split, base, c.ImageSize),
            (std::vector<Piece>{
                {EfiRuntimeServicesCode, base, c.HeaderPages, attr | EFI_MEMORY_XP},
                {EfiRuntimeServicesCode, base + c.HeaderPages * kPage, c.CodePages, attr | EFI_MEMORY_RO},
                {EfiRuntimeServicesCode, base + (c.HeaderPages + c.CodePages) * kPage, c.DataPages,
                 attr | EFI_MEMORY_XP}}));
  ExpectSameCoverage(plain, split);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageCaseTest,
    ::testing::Values(
        // .text of 0x3000 raw bytes at 0x1000 in an image of 0x6000.
        ImageCase{"one_code_section", LAYOUT_THREE, 0x6000, 1, 3, 2},
        // .text and .text2 of one page each, touching: one code descriptor.
        ImageCase{"touching_code_sections", LAYOUT_TOUCHING, 0x5000, 1, 2, 2},
        // 0x1001 raw bytes take two pages.
        ImageCase{"raw_size_0x1001", LAYOUT_RAW1001, 0x5000, 1, 2, 2}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.Name); });

TEST_F(RuntimeImageSplit, TouchingCodeSectionsAreTwoRangesOfOneRecord) {
  const EFI_HANDLE image = Load(LAYOUT_TOUCHING);
  ASSERT_EQ(LayoutCount, 1u);
  auto* record = CONTAINER_OF(ImageLayoutList.ForwardLink, ImageLayoutRecord, Link);
  ASSERT_EQ(record->CodeCount, 2u);
  auto* first = CONTAINER_OF(record->CodeList.ForwardLink, CodeRangeRecord, Link);
  auto* second = CONTAINER_OF(first->Link.ForwardLink, CodeRangeRecord, Link);
  EXPECT_EQ(first->CodeStart, BaseOf(image) + 0x1000);
  EXPECT_EQ(first->CodeStart + first->CodeSize, second->CodeStart);
}

TEST_F(RuntimeImageSplit, ATeRuntimeImageGetsNoRecordAndStaysWhole) {
  const EFI_HANDLE image = Load(LAYOUT_THREE_TE);
  const uint64_t base = BaseOf(image);
  EXPECT_EQ(LayoutCount, 0u);
  EXPECT_TRUE(AttributesTableEnabled);
  const Piece plain = PieceAt(PlainMemoryMap(), base);
  ASSERT_EQ(plain.Type, EfiRuntimeServicesCode);
  EXPECT_EQ(PieceAt(TableMemoryMap(), base), plain);

  SignalReadyToBoot();
  bool listed = false;
  for (const Piece& entry : TableEntries()) {
    if (entry.Start <= base && base < entry.Start + entry.Pages * kPage) {
      EXPECT_EQ(entry, (Piece{EfiRuntimeServicesCode, plain.Start, plain.Pages, EFI_MEMORY_RUNTIME}));
      listed = true;
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(RuntimeImageSplit, SectionAlignment0x200SwitchesTheTableOffForGood) {
  const UINT32 crc_before = BootServices->Hdr.CRC32;
  Load(LAYOUT_ALIGN200);
  EXPECT_FALSE(AttributesTableEnabled);
  EXPECT_EQ(BootServices->GetMemoryMap, GetMemoryMap);
  EXPECT_NE(BootServices->Hdr.CRC32, crc_before);
  EXPECT_EQ(BootServices->Hdr.CRC32, core_test::ExpectedCrc(&BootServices->Hdr));

  // A later runtime driver that could be described changes nothing.
  const EFI_HANDLE later = Load(LAYOUT_THREE);
  EXPECT_EQ(LayoutCount, 0u);
  EXPECT_EQ(PieceAt(TableMemoryMap(), BaseOf(later)), PieceAt(PlainMemoryMap(), BaseOf(later)));
  EXPECT_EQ(TableMemoryMap(), PlainMemoryMap());
  SignalReadyToBoot();
  EXPECT_EQ(InstalledTable(), nullptr);
  // The service itself now answers the plain map, reserve and all.
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  UINTN plain_size = 0;
  EXPECT_EQ(GetSplitMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetMemoryMap(&plain_size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain_size);
}

TEST_F(RuntimeImageSplit, ABufferOfThePlainMapSizeIsTooSmallOnceARecordExists) {
  Load(LAYOUT_THREE);
  ASSERT_EQ(LayoutCount, 1u);
  ASSERT_EQ(MaxCodeRanges, 1u);
  UINTN plain = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(GetMemoryMap(&plain, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  const UINTN reserve = 3 * descriptor_size;  // (2 x 1 + 1) x 1 record

  std::vector<uint8_t> buffer(plain + reserve);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  UINTN size = plain;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain + reserve);
  size = plain + reserve - 1;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain + reserve);
  // Asked with no buffer at all, the answer is the same.
  size = 0;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain + reserve);
  // With the reserve it fits, and the split map is two descriptors longer
  // than the plain one (the image's one became three).
  size = plain + reserve;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
  EXPECT_LE(size, plain + 2 * descriptor_size);
}

TEST_F(RuntimeImageSplit, ArgumentsAreCheckedAsGetMemoryMapChecksThem) {
  Load(LAYOUT_THREE);
  UINTN key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetSplitMemoryMap(nullptr, nullptr, &key, &descriptor_size, &version), EFI_INVALID_PARAMETER);
  // Without a place for the descriptor size, the reserve is still counted.
  UINTN size = 0;
  EXPECT_EQ(GetSplitMemoryMap(&size, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  UINTN with_size = 0;
  EXPECT_EQ(GetSplitMemoryMap(&with_size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, with_size);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(GetSplitMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, nullptr,
                              nullptr),
            EFI_SUCCESS);
  // A large enough size without a buffer is refused.
  size = 1 << 20;
  EXPECT_EQ(GetSplitMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeImageSplit, UnloadingTheImageDropsItsRecordAndItsSplit) {
  const EFI_HANDLE first = Load(LAYOUT_TOUCHING);
  const EFI_HANDLE second = Load(LAYOUT_THREE);
  EXPECT_EQ(LayoutCount, 2u);
  ASSERT_EQ(BootServices->UnloadImage(first), EFI_SUCCESS);
  EXPECT_EQ(LayoutCount, 1u);
  EXPECT_EQ(MaxCodeRanges, 2u);  // never lowered
  auto* record = CONTAINER_OF(ImageLayoutList.ForwardLink, ImageLayoutRecord, Link);
  EXPECT_EQ(record->ImageBase, BaseOf(second));
  ASSERT_EQ(BootServices->UnloadImage(second), EFI_SUCCESS);
  EXPECT_EQ(LayoutCount, 0u);
  // No record left: the split map is the plain one, sorted and marked.
  for (const Piece& p : TableMemoryMap()) {
    if (p.Type == EfiRuntimeServicesData) {
      EXPECT_NE(p.Attribute & EFI_MEMORY_XP, 0u) << p;
    }
    EXPECT_EQ(p.Attribute & EFI_MEMORY_RO, 0u) << p;
  }
  ExpectSameCoverage(PlainMemoryMap(), TableMemoryMap());
}

}  // namespace
}  // namespace attributes_test
