// The TE converter and the TE-specific header checks of the loader.
#include "image_fixture.h"
#include "tools/te/te_convert.h"

namespace image_test {
namespace {

// The converter strips everything before the section table and lays raw
// data out so that TE file offset = RVA - adjustment.
TEST(TeConverterTest, OutputMatchesThePeImage) {
  for (const BuiltImage* image : {&kApp, &kDriver, &kRuntime, &kPe32}) {
    SCOPED_TRACE(image->name);
    const ImageBytes pe = Pe(*image);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(te::ConvertPeToTe(pe.bytes, &out, &error)) << error;
    const ImageBytes te{out};
    EXPECT_EQ(out, Te(*image).bytes) << "the build ran the same converter";
    ASSERT_TRUE(te.IsTe());
    EXPECT_EQ(te.Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)), pe.SectionTable());
    EXPECT_EQ(te.Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, Machine)), image->machine);
    EXPECT_EQ(te.Get<uint8_t>(offsetof(EFI_TE_IMAGE_HEADER, Subsystem)), image->subsystem);
    EXPECT_EQ(te.SectionCount(), pe.SectionCount());
    EXPECT_EQ(te.Get<uint32_t>(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode)), pe.Section(0).VirtualAddress);
    EXPECT_EQ(te.Dir(5).VirtualAddress, pe.Dir(5).VirtualAddress);
    EXPECT_EQ(te.Dir(5).Size, pe.Dir(5).Size);
    EXPECT_EQ(te.Dir(6).VirtualAddress, pe.Dir(6).VirtualAddress);
    // Mapped debug data now lies at its RVA in the file.
    ImageBytes expected = pe;
    if (pe.Dir(6).Size != 0) {
      for (uint32_t off = 0; off + 28 <= pe.Dir(6).Size; off += 28) {
        const uint64_t e = pe.OffDebugEntry() + off;
        expected.Set<uint32_t>(e + 24, pe.Get<uint32_t>(e + 20));
      }
    }
    const uint32_t a = te.Adjust();
    for (uint32_t i = 0; i < pe.SectionCount(); ++i) {
      const auto p = pe.Section(i);
      const auto t = te.Section(i);
      EXPECT_EQ(t.PointerToRawData, t.VirtualAddress);
      ASSERT_LE(uint64_t(t.PointerToRawData) - a + t.SizeOfRawData, out.size());
      EXPECT_EQ(
          std::memcmp(out.data() + t.PointerToRawData - a, expected.bytes.data() + p.PointerToRawData, p.SizeOfRawData),
          0)
          << "section " << i;
    }
  }
}

TEST(TeConverterTest, RefusesWhatItCannotConvert) {
  const ImageBytes pe = Pe(kApp);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(te::ConvertPeToTe({}, &out, &error));
  EXPECT_FALSE(te::ConvertPeToTe(std::vector<uint8_t>(pe.bytes.begin(), pe.bytes.begin() + 0x100), &out, &error));
  ImageBytes no_sections = pe;
  no_sections.Set<uint16_t>(no_sections.OffNumberOfSections(), 0);
  EXPECT_FALSE(te::ConvertPeToTe(no_sections.bytes, &out, &error));
  ImageBytes truncated = pe;
  truncated.bytes.resize(truncated.bytes.size() - 1);
  EXPECT_FALSE(te::ConvertPeToTe(truncated.bytes, &out, &error));
  EXPECT_FALSE(error.empty());
}

// TE header rules.
TEST_F(ArenaTest, TeHeaderChecks) {
  const ImageBytes full = Te(kApp);
  const uint16_t stripped = full.Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
  const struct {
    const char* what;
    uint64_t offset;
    uint64_t value;
    int width;
  } cases[] = {
      {"stripped size 40", offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), 40, 2},
      {"base of code at the stripped size", offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode), stripped, 4},
      {"relocation size without address", offsetof(EFI_TE_IMAGE_HEADER, DataDirectory), uint64_t(0x10) << 32, 8},
      {"debug size without address", offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8, uint64_t(0x1C) << 32, 8},
      {"section table beyond the headers", offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections), 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = full;
    if (c.width == 1) f.Set<uint8_t>(c.offset, uint8_t(c.value));
    if (c.width == 2) f.Set<uint16_t>(c.offset, uint16_t(c.value));
    if (c.width == 4) f.Set<uint32_t>(c.offset, uint32_t(c.value));
    if (c.width == 8) f.Set<uint64_t>(c.offset, c.value);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), EFI_UNSUPPORTED);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
  }
}

// The TE image size comes from the last section; headers must fit in it.
TEST_F(ArenaTest, TeImageSizeFromTheLastSection) {
  const ImageBytes f = Te(kRuntime);
  LoaderContext ctx;
  ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS);
  const auto last = f.Section(f.SectionCount() - 1);
  EXPECT_EQ(ctx.ImageSize, uint64_t(last.VirtualAddress) + last.VirtualSize - f.Adjust());
  EXPECT_EQ(ctx.HeadersSize, f.Get<uint32_t>(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode)) - f.Adjust());
  EXPECT_NE(ctx.DebugEntryRva, 0u);

  // A last section that ends inside the headers leaves no room for them.
  ImageBytes small = f;
  auto s = last;
  s.VirtualAddress = f.Adjust() + 0x10;
  s.VirtualSize = 0x10;
  s.SizeOfRawData = 0;
  small.SetSection(small.SectionCount() - 1, s);
  EXPECT_EQ(Query(small, &ctx), EFI_UNSUPPORTED);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
}

// A TE image without a relocation directory cannot be rebased.
TEST_F(ArenaTest, TeWithoutRelocationsMustStayAtItsBase) {
  ImageBytes f = Te(kApp);
  f.Set<uint64_t>(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory), 0);
  LoaderContext ctx;
  ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.NoRelocations, 1);
  ctx.LoadAddress = DestinationAddress();
  EXPECT_EQ(LoadImageSections(&ctx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagOutsideImage);
}

// A TE header reached through a DOS header is not a TE image.
TEST_F(ArenaTest, TeBehindDosHeaderIsRefused) {
  const ImageBytes te = Te(kApp);
  ImageBytes f;
  f.bytes.assign(0x80, 0);
  f.Set<uint16_t>(0, EFI_IMAGE_DOS_SIGNATURE);
  f.Set<uint32_t>(0x3C, 0x80);
  f.bytes.insert(f.bytes.end(), te.bytes.begin(), te.bytes.end());
  LoaderContext ctx;
  EXPECT_EQ(Query(f, &ctx), EFI_UNSUPPORTED);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
}

}  // namespace
}  // namespace image_test
