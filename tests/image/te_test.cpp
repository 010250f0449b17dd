// The TE converter and the TE-specific header checks of the loader.
#include "image_fixture.h"
#include "tools/te/te_convert.h"

namespace image_test {
namespace {

// The converter strips everything before the section table and lays the
// copied bytes of each section out at file offset = RVA - adjustment; the TE
// image then loads and rebases into the same bytes as the PE image, whatever
// the alignments. The build's TE files are this converter's output.
TEST_F(ArenaTest, TeConversionLoadsLikeThePeImage) {
  for (const BuiltImage* image : kBuiltImages) {
    SCOPED_TRACE(image->name);
    const ImageBytes pe = Pe(*image);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(te::ConvertPeToTe(pe.bytes, &out, &error)) << error;
    const ImageBytes te{out};
    EXPECT_EQ(out, Te(*image).bytes) << "the build's TE file comes from this converter";
    ASSERT_TRUE(te.IsTe());
    EXPECT_EQ(te.Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)), pe.SectionTable());
    EXPECT_EQ(te.Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, Machine)), image->machine);
    EXPECT_EQ(te.Get<uint8_t>(offsetof(EFI_TE_IMAGE_HEADER, Subsystem)), image->subsystem);
    EXPECT_EQ(te.SectionCount(), pe.SectionCount());
    if (image->machine == IMAGE_FILE_MACHINE_AMD64) ExpectTeLoadsLikePe(pe, te);
  }
}

// File-only CodeView data is mapped behind the last section, so that the TE
// loader (which grows no image) finds the record and the PDB name.
TEST_F(ArenaTest, TeConversionMapsFileOnlyCodeView) {
  for (const BuiltImage* image : {&kApp, &kAlign20}) {
    SCOPED_TRACE(image->name);
    ResetGuards();
    ImageBytes pe = Pe(*image);
    const uint64_t entry = pe.OffDebugEntry();
    ASSERT_EQ(pe.Get<uint32_t>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)), IMAGE_DEBUG_TYPE_CODEVIEW);
    pe.Set<uint32_t>(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData), 0);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(te::ConvertPeToTe(pe.bytes, &out, &error)) << error;
    const ImageBytes te{out};
    LoaderContext ctx;
    ASSERT_EQ(Load(te, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
    ASSERT_NE(ctx.PdbName, nullptr);
    EXPECT_EQ(std::string(ctx.PdbName), std::string(image->name) + ".pdb");
    const auto last = te.Section(te.SectionCount() - 1);
    EXPECT_GE(static_cast<uint8_t*>(ctx.CodeViewRecord), Destination() + last.VirtualAddress - te.Adjust());
    EXPECT_TRUE(GuardsIntact(ctx.ImageSize));
    ExpectTeLoadsLikePe(pe, te);
  }
}

// An image that may be rebased but has no relocation directory would become
// a TE image that says "cannot be rebased"; one linked as fixed converts.
TEST(TeConverterTest, RelocatableImageWithoutRelocationsIsRefused) {
  ImageBytes pe = Pe(kApp);
  pe.Set<EFI_IMAGE_DATA_DIRECTORY>(pe.OffDir(5), {0, 0});
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(te::ConvertPeToTe(pe.bytes, &out, &error));
  EXPECT_NE(error.find("relocation"), std::string::npos) << error;
  pe.Set<uint16_t>(pe.OffCharacteristics(), pe.Get<uint16_t>(pe.OffCharacteristics()) | IMAGE_FILE_RELOCS_STRIPPED);
  ASSERT_TRUE(te::ConvertPeToTe(pe.bytes, &out, &error)) << error;
  const ImageBytes te{out};
  EXPECT_EQ(te.Dir(5).VirtualAddress, 0u);
  EXPECT_EQ(te.Dir(5).Size, 0u);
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
  // Cut inside the bytes the last section brings (the file alignment's
  // padding behind them is not needed).
  ImageBytes truncated = pe;
  const auto last = pe.Section(pe.SectionCount() - 1);
  truncated.bytes.resize(last.PointerToRawData + std::min(last.VirtualSize, last.SizeOfRawData) - 1);
  EXPECT_FALSE(te::ConvertPeToTe(truncated.bytes, &out, &error));
  EXPECT_NE(error.find("past the file end"), std::string::npos) << error;
  // A TE loader takes the image size from the last section header, so that
  // section must end the image.
  ImageBytes out_of_order = pe;
  const uint32_t last_index = pe.SectionCount() - 1;
  out_of_order.SetSection(last_index, pe.Section(0));
  out_of_order.SetSection(0, last);
  EXPECT_FALSE(te::ConvertPeToTe(out_of_order.bytes, &out, &error));
  EXPECT_NE(error.find("does not end the image"), std::string::npos) << error;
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
