// CodeView records, PDB names and the HII resource lookup.
#include "image_fixture.h"
#include "images/hii_package.h"

namespace image_test {
namespace {

constexpr uint64_t kEntrySizeOfData = offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData);
constexpr uint64_t kEntryAddress = offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData);
constexpr uint64_t kEntryType = offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type);

// Each built x64 image names its PDB in an RSDS record, PE and TE alike, and
// FindPdbName finds the same name in the loaded image.
TEST_F(ArenaTest, BuiltImagesNameTheirPdb) {
  for (const BuiltImage* image : {&kApp, &kDriver, &kRuntime, &kAlign20, &kAlign200}) {
    for (bool te : {false, true}) {
      SCOPED_TRACE(testing::Message() << image->name << (te ? " TE" : " PE"));
      const ImageBytes f = te ? Te(*image) : Pe(*image);
      LoaderContext ctx;
      ASSERT_EQ(Load(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
      ASSERT_NE(ctx.DebugEntryRva, 0u);
      ASSERT_NE(ctx.PdbName, nullptr);
      const std::string expected = std::string(image->name) + ".pdb";
      EXPECT_EQ(std::string(ctx.PdbName), expected);
      const uint32_t record_rva = f.Get<uint32_t>(f.OffDebugEntry() + kEntryAddress);
      EXPECT_EQ(ctx.CodeViewRecord, Destination() + record_rva - f.Adjust());
      EXPECT_EQ(LoadField<uint32_t>(ctx.CodeViewRecord), CODEVIEW_SIGNATURE_RSDS);
      EXPECT_EQ(ctx.PdbName, static_cast<CHAR8*>(ctx.CodeViewRecord) + 24);
      const CHAR8* found = FindPdbName(Destination());
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(std::string(found), expected);
    }
  }
}

// CodeView data only in the file is read to just after the last section's
// bytes in memory (its VirtualSize; the raw size rounded up to the file
// alignment is not memory of the image), the image grows by its size and the
// debug entry in memory points at it.
TEST_F(ArenaTest, CodeViewOnlyInTheFile) {
  ImageBytes f = Pe(kApp);
  const uint64_t entry = f.OffDebugEntry();
  const uint32_t size = f.Get<uint32_t>(entry + kEntrySizeOfData);
  f.Set<uint32_t>(entry + kEntryAddress, 0);
  const auto last = f.Section(f.SectionCount() - 1);
  ASSERT_LT(last.VirtualSize, last.SizeOfRawData) << "the case needs a raw size beyond the section";
  const uint32_t expected_rva = last.VirtualAddress + last.VirtualSize;
  LoaderContext ctx;
  ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.ImageSize, f.Get<uint32_t>(f.OffSizeOfImage()) + uint64_t(size));
  ctx.LoadAddress = DestinationAddress();
  ASSERT_EQ(LoadImageSections(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(ctx.CodeViewRecord, Destination() + expected_rva);
  ASSERT_NE(ctx.PdbName, nullptr);
  EXPECT_EQ(std::string(ctx.PdbName), "test_image_app.pdb");
  const uint64_t entry_rva = f.Dir(6).VirtualAddress;
  EXPECT_EQ(LoadField<uint32_t>(Destination() + entry_rva + kEntryAddress), expected_rva);
  EXPECT_TRUE(GuardsIntact(ctx.ImageSize));
  ASSERT_NE(FindPdbName(Destination()), nullptr);
  EXPECT_EQ(std::string(FindPdbName(Destination())), "test_image_app.pdb");
}

// When the last section fills the image, the loader puts file-only CodeView
// data past SizeOfImage (in the room the image grew by); FindPdbName must
// still find its name there.
TEST_F(ArenaTest, CodeViewOnlyInTheFileAfterAFullLastSection) {
  ImageBytes f = Pe(kApp);
  const uint32_t size_of_image = f.Get<uint32_t>(f.OffSizeOfImage());
  const uint64_t entry = f.OffDebugEntry();
  f.Set<uint32_t>(entry + kEntryAddress, 0);
  const uint32_t last_index = f.SectionCount() - 1;
  auto last = f.Section(last_index);
  last.VirtualSize = size_of_image - last.VirtualAddress;
  f.SetSection(last_index, last);
  LoaderContext ctx;
  ASSERT_EQ(Load(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(ctx.CodeViewRecord, Destination() + size_of_image);
  ASSERT_NE(ctx.PdbName, nullptr);
  EXPECT_EQ(std::string(ctx.PdbName), "test_image_app.pdb");
  EXPECT_TRUE(GuardsIntact(ctx.ImageSize));
  const CHAR8* found = FindPdbName(Destination());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, ctx.PdbName);
  // Past that room the record is not the image's.
  const uint64_t entry_rva = f.Dir(6).VirtualAddress;
  StoreField<uint32_t>(Destination() + entry_rva + kEntryAddress, size_of_image + 8);
  EXPECT_EQ(FindPdbName(Destination()), nullptr);
}

// Only a record the loader placed lies past the file's SizeOfImage: the
// headers in memory then cover it. A debug entry that points just past a
// full last section of an image that did not grow names bytes outside the
// image, even when they hold a well-formed record.
TEST_F(ArenaTest, FindPdbNameReadsNoRecordPastTheImage) {
  ImageBytes f = Pe(kApp);
  const uint32_t size_of_image = f.Get<uint32_t>(f.OffSizeOfImage());
  const uint64_t entry = f.OffDebugEntry();
  const uint32_t size = f.Get<uint32_t>(entry + kEntrySizeOfData);
  const uint32_t last_index = f.SectionCount() - 1;
  auto last = f.Section(last_index);
  last.VirtualSize = size_of_image - last.VirtualAddress;
  f.SetSection(last_index, last);
  const uint64_t entry_rva = f.Dir(6).VirtualAddress;
  {
    LoaderContext ctx;
    ASSERT_EQ(Load(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_EQ(LoadField<uint32_t>(Destination() + f.OffSizeOfImage()), size_of_image);
    // A record outside the image, where a placed one would start.
    uint8_t* outside = Destination() + size_of_image;
    std::memcpy(outside, ctx.CodeViewRecord, size);
    StoreField<uint32_t>(Destination() + entry_rva + kEntryAddress, size_of_image);
    EXPECT_EQ(FindPdbName(Destination()), nullptr);
  }
  // Placed by the loader, the same record is found, and only while it fits
  // in the grown image.
  f.Set<uint32_t>(entry + kEntryAddress, 0);
  LoaderContext ctx;
  ASSERT_EQ(Load(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(LoadField<uint32_t>(Destination() + f.OffSizeOfImage()), size_of_image + size);
  EXPECT_EQ(FindPdbName(Destination()), ctx.PdbName);
  StoreField<uint32_t>(Destination() + entry_rva + kEntrySizeOfData, size + 1);
  EXPECT_EQ(FindPdbName(Destination()), nullptr);
}

// A TE image gets no extra room, so file-only CodeView data has nowhere to go.
TEST_F(ArenaTest, CodeViewOnlyInTheFileOfTeImageIsRefused) {
  ImageBytes f = Te(kApp);
  f.Set<uint32_t>(f.OffDebugEntry() + kEntryAddress, 0);
  LoaderContext ctx;
  EXPECT_EQ(Load(f, &ctx), EFI_LOAD_ERROR);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagBadRelocOrDebug);
  EXPECT_TRUE(GuardsIntact(ctx.ImageSize));
}

// Record signatures and their minimum sizes.
TEST_F(ArenaTest, CodeViewSignaturesAndSizes) {
  const struct {
    const char* signature;
    uint32_t size;
    EFI_STATUS expected;
    int name_offset;  // -1: no PDB name
  } cases[] = {
      {"RSDS", 24, EFI_SUCCESS, 24},     {"RSDS", 23, EFI_UNSUPPORTED, -1}, {"NB10", 16, EFI_SUCCESS, 16},
      {"NB10", 15, EFI_UNSUPPORTED, -1}, {"MTOC", 20, EFI_SUCCESS, 20},     {"MTOC", 19, EFI_UNSUPPORTED, -1},
      {"XYZW", 8, EFI_SUCCESS, -1},      {"XYZW", 2, EFI_SUCCESS, -1},     {"RSDS", 2, EFI_UNSUPPORTED, -1},
      {"NB10", 0, EFI_UNSUPPORTED, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signature << " " << c.size);
    ImageBytes f = Pe(kApp);
    const uint64_t entry = f.OffDebugEntry();
    const uint64_t record = f.FileOffset(f.Get<uint32_t>(entry + kEntryAddress));
    std::memcpy(f.bytes.data() + record, c.signature, 4);
    f.Set<uint32_t>(entry + kEntrySizeOfData, c.size);
    LoaderContext ctx;
    EXPECT_EQ(Load(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.expected == EFI_SUCCESS ? 0u : kImageDiagMalformed);
    if (c.expected != EFI_SUCCESS) continue;
    EXPECT_NE(ctx.CodeViewRecord, nullptr);
    if (c.name_offset < 0) {
      EXPECT_EQ(ctx.PdbName, nullptr);
    } else {
      EXPECT_EQ(ctx.PdbName, static_cast<CHAR8*>(ctx.CodeViewRecord) + c.name_offset);
    }
  }
}

// Debug data that leaves the image is refused before it is read or written.
TEST_F(ArenaTest, CodeViewRecordOutsideTheImage) {
  const ImageBytes full = Pe(kApp);
  const uint32_t image_size = full.Get<uint32_t>(full.OffSizeOfImage());
  const struct {
    const char* what;
    uint32_t address;
    uint32_t size;
  } cases[] = {
      {"record starts past the image", image_size, 0x20},
      {"record ends past the image", image_size - 8, 0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = full;
    f.Set<uint32_t>(f.OffDebugEntry() + kEntryAddress, c.address);
    f.Set<uint32_t>(f.OffDebugEntry() + kEntrySizeOfData, c.size);
    LoaderContext ctx;
    EXPECT_EQ(Load(f, &ctx), EFI_LOAD_ERROR);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBadRelocOrDebug);
  }
  // No CodeView entry at all: nothing to find, nothing to fail.
  ImageBytes f = full;
  f.Set<uint32_t>(f.OffDebugEntry() + kEntryType, 1);
  LoaderContext ctx;
  EXPECT_EQ(Load(f, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.DebugEntryRva, 0u);
  EXPECT_EQ(ctx.CodeViewRecord, nullptr);
  EXPECT_EQ(FindPdbName(Destination()), nullptr);
}

// FindPdbName over damaged images in memory returns nothing rather than
// reading outside the image.
TEST_F(ArenaTest, FindPdbNameRefusesDamagedImages) {
  const ImageBytes app = Pe(kApp);
  LoaderContext ctx;
  ASSERT_EQ(Load(app, &ctx), EFI_SUCCESS);
  const std::vector<uint8_t> good(Destination(), Destination() + ctx.ImageSize);
  const uint32_t nt = app.Nt();
  const uint64_t entry = app.Dir(6).VirtualAddress;
  const struct {
    const char* what;
    uint64_t offset;
    uint32_t value;
    int width;
  } cases[] = {
      {"e_lfanew far away", 0x3C, 0x7FFFFFF0, 4},
      {"no PE signature", nt, 0x4551, 4},
      {"x64 machine with a PE32 magic", nt + 24, 0x10B, 2},
      {"unknown magic", nt + 24, 0x1234, 2},
      {"too few directories", app.OffRvaCount(), 6, 4},
      {"debug directory past the image", app.OffDir(6), 0x7FFFF000, 4},
      {"record past the image", entry + kEntryAddress, 0x7FFFF000, 4},
      {"name not terminated inside the record", entry + kEntrySizeOfData, 27, 4},
  };
  EXPECT_NE(FindPdbName(Destination()), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(Destination(), good.data(), good.size());
    if (c.width == 4)
      StoreField<uint32_t>(Destination() + c.offset, c.value);
    else
      StoreField<uint16_t>(Destination() + c.offset, uint16_t(c.value));
    EXPECT_EQ(FindPdbName(Destination()), nullptr);
  }
  EXPECT_EQ(FindPdbName(nullptr), nullptr);
}

// Offsets (from the resource root) along the driver's HII resource path.
struct ResourcePath {
  uint64_t root;        // file offset of the root
  uint64_t root_entry;  // entry offsets, from the root
  uint64_t level1_entry;
  uint64_t level2_entry;
  uint32_t name;  // name string
  uint32_t level1, level2, data;
};
ResourcePath WalkResources(const ImageBytes& f) {
  ResourcePath p{};
  p.root = f.FileOffset(f.Dir(2).VirtualAddress);
  auto u32 = [&](uint64_t off) { return f.Get<uint32_t>(p.root + off); };
  EXPECT_EQ(f.Get<uint16_t>(p.root + 12), 1) << "one named entry at the root";
  p.root_entry = 16;
  p.name = u32(p.root_entry) & 0x7FFFFFFF;
  p.level1 = u32(p.root_entry + 4) & 0x7FFFFFFF;
  p.level1_entry = p.level1 + 16;
  p.level2 = u32(p.level1_entry + 4) & 0x7FFFFFFF;
  p.level2_entry = p.level2 + 16;
  p.data = u32(p.level2_entry + 4);
  EXPECT_EQ(p.data & 0x80000000u, 0u) << "two directory levels below the root, then the data entry";
  return p;
}

class HiiResourceTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    driver_ = Pe(kDriver);
    path_ = WalkResources(driver_);
  }
  void* Expected() const {
    const uint32_t rva = driver_.Get<uint32_t>(path_.root + path_.data);
    return Destination() + rva;
  }
  ImageBytes driver_;
  ResourcePath path_;
};

TEST_F(HiiResourceTest, DriverCarriesItsPackageList) {
  LoaderContext ctx;
  ASSERT_EQ(Load(driver_, &ctx), EFI_SUCCESS);
  ASSERT_EQ(ctx.HiiPackages, Expected());
  const std::vector<uint8_t> expected = test_images::HiiPackageList();
  EXPECT_EQ(std::memcmp(ctx.HiiPackages, expected.data(), expected.size()), 0);
  // TE images drop the resource directory.
  LoaderContext te;
  ASSERT_EQ(Load(Te(kDriver), &te), EFI_SUCCESS);
  EXPECT_EQ(te.HiiPackages, nullptr);
  // Images without resources have none.
  LoaderContext app;
  ASSERT_EQ(Load(Pe(kApp), &app), EFI_SUCCESS);
  EXPECT_EQ(app.HiiPackages, nullptr);
}

// The match rules and the bounds of the walk, one mutation each.
TEST_F(HiiResourceTest, MatchRulesAndMalformedDirectories) {
  const uint32_t z = driver_.Dir(2).Size;
  const uint32_t image_size = driver_.Get<uint32_t>(driver_.OffSizeOfImage());
  enum Outcome { kFound, kNone, kMalformed, kRvaOutside };
  const struct {
    const char* what;
    uint64_t offset;  // from the root
    uint32_t value;
    int width;
    Outcome outcome;
  } cases[] = {
      {"name of length 4 beginning with HII", path_.name, 4, 2, kNone},
      {"name HIJ", path_.name + 6, 'J', 2, kNone},
      {"name given by number", path_.root_entry, 1, 4, kNone},
      {"entry leads straight to the data entry", path_.root_entry + 4, path_.data, 4, kFound},
      {"data three levels down", path_.level2_entry + 4, 0x80000000u | path_.level2, 4, kNone},
      {"directory pointing at itself", path_.root_entry + 4, 0x80000000u, 4, kNone},
      {"root claims more entries than fit", 14, 0x1000, 2, kMalformed},
      {"name string past the directory", path_.root_entry, 0x80000000u | z, 4, kMalformed},
      {"subdirectory past the directory", path_.root_entry + 4, 0x80000000u | (z - 8), 4, kMalformed},
      {"data entry past the directory", path_.level2_entry + 4, z - 8, 4, kMalformed},
      {"data outside the image", path_.data, image_size, 4, kRvaOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ImageBytes f = driver_;
    if (c.width == 4)
      f.Set<uint32_t>(path_.root + c.offset, c.value);
    else
      f.Set<uint16_t>(path_.root + c.offset, uint16_t(c.value));
    LoaderContext ctx;
    const EFI_STATUS status = Load(f, &ctx);
    switch (c.outcome) {
      case kFound:
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(ctx.HiiPackages, Expected());
        break;
      case kNone:
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(ctx.Diagnostic, 0u);
        EXPECT_EQ(ctx.HiiPackages, nullptr);
        break;
      case kMalformed:
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
        break;
      case kRvaOutside:
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(ctx.Diagnostic, kImageDiagOutsideImage);
        EXPECT_EQ(ctx.HiiPackages, nullptr);
        break;
    }
  }
}

// A resource directory outside the image is not searched.
TEST_F(HiiResourceTest, DirectoryOutsideTheImageIsNotSearched) {
  const uint32_t image_size = driver_.Get<uint32_t>(driver_.OffSizeOfImage());
  for (const EFI_IMAGE_DATA_DIRECTORY dir :
       {EFI_IMAGE_DATA_DIRECTORY{image_size, 16}, EFI_IMAGE_DATA_DIRECTORY{image_size - 8, 0x100}}) {
    ImageBytes f = driver_;
    f.Set<EFI_IMAGE_DATA_DIRECTORY>(f.OffDir(2), dir);
    LoaderContext ctx;
    EXPECT_EQ(Load(f, &ctx), EFI_SUCCESS);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagOutsideImage);
    EXPECT_EQ(ctx.HiiPackages, nullptr);
  }
}

}  // namespace
}  // namespace image_test
