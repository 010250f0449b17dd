// Header checks, section placement and the entry point of the loader, over
// the built test images and mutations of them.
#include "image_fixture.h"

namespace image_test {
namespace {

struct ImageCase {
  const BuiltImage* image;
  bool te;
};
std::string CaseName(const ::testing::TestParamInfo<ImageCase>& info) {
  return std::string(info.param.image->name + 11) + (info.param.te ? "_te" : "_pe");
}

class BuiltImages : public ArenaTest, public ::testing::WithParamInterface<ImageCase> {
 protected:
  ImageBytes Bytes() const { return GetParam().te ? Te(*GetParam().image) : Pe(*GetParam().image); }
};

// Every built image, PE and TE: the query reports what the headers say, the
// sections land where their RVAs say, and each fixup holds file value + delta.
TEST_P(BuiltImages, QueryLoadAndRelocateMatchTheFile) {
  const ImageBytes f = Bytes();
  const ImageBytes pe = Pe(*GetParam().image);
  LoaderContext ctx;
  ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
  EXPECT_EQ(ctx.MachineType, GetParam().image->machine);
  EXPECT_EQ(ctx.SubsystemType, GetParam().image->subsystem);
  EXPECT_EQ(ctx.FromTeHeader, GetParam().te ? 1 : 0);
  EXPECT_EQ(ctx.NoRelocations, 0);
  EXPECT_EQ(ctx.NtHeaderOffset, GetParam().te ? 0u : pe.Nt());
  if (GetParam().te) {
    // The TE header's base is the PE base less the adjustment.
    EXPECT_EQ(f.ImageBase() + f.Adjust(), ctx.LoadAddress);
    EXPECT_EQ(ctx.SectionAlign, 0u);
  } else {
    EXPECT_EQ(ctx.ImageSize, pe.Get<uint32_t>(pe.OffSizeOfImage()));
    EXPECT_EQ(ctx.HeadersSize, pe.Get<uint32_t>(pe.OffSizeOfHeaders()));
    EXPECT_EQ(ctx.SectionAlign, GetParam().image->section_alignment);
    EXPECT_EQ(ctx.LoadAddress, 0u) << "the images are linked at 0";
  }
  const uint64_t base = DestinationAddress();
  LoaderContext loaded = ctx;
  loaded.LoadAddress = base;
  ASSERT_EQ(LoadImageSections(&loaded), EFI_SUCCESS) << loaded.Diagnostic;
  EXPECT_EQ(loaded.Diagnostic, 0u);
  EXPECT_TRUE(GuardsIntact(loaded.ImageSize));
  // Raw data of each section at base + RVA - adjust.
  const uint32_t a = f.Adjust();
  for (uint32_t i = 0; i < f.SectionCount(); ++i) {
    const auto s = f.Section(i);
    const uint32_t n = std::min(s.VirtualSize, s.SizeOfRawData);
    EXPECT_EQ(std::memcmp(Destination() + s.VirtualAddress - a, f.bytes.data() + s.PointerToRawData - a, n), 0)
        << "section " << i;
  }
  EXPECT_EQ(loaded.EntryAddress, base + pe.Get<uint32_t>(pe.Nt() + 40) - a);
  EXPECT_EQ(loaded.FixupLogSize, uint64_t(pe.Dir(5).Size / 2) * 8);

  ASSERT_EQ(ApplyRelocations(&loaded), EFI_SUCCESS) << loaded.Diagnostic;
  // RVA 0 of a TE image lies the adjustment below its base.
  const uint64_t delta = base - a - pe.ImageBase();
  const auto relocs = RelocEntries(pe);
  int applied = 0;
  for (const auto& r : relocs) {
    if (r.Type == IMAGE_REL_BASED_ABSOLUTE) continue;  // may name RVA 0, in the headers
    const uint8_t* mem = Destination() + r.Rva - a;
    const uint64_t file = pe.FileOffset(r.Rva);
    if (r.Type == IMAGE_REL_BASED_DIR64) {
      EXPECT_EQ(LoadField<uint64_t>(mem), pe.Get<uint64_t>(file) + delta) << "rva " << r.Rva;
      ++applied;
    } else if (r.Type == IMAGE_REL_BASED_HIGHLOW) {
      EXPECT_EQ(LoadField<uint32_t>(mem), uint32_t(pe.Get<uint32_t>(file) + delta)) << "rva " << r.Rva;
      ++applied;
    }
  }
  EXPECT_GT(applied, 0) << "each image has pointers in its data";
  // The headers in memory now name the new base.
  ImageBytes mem{std::vector<uint8_t>(Destination(), Destination() + loaded.HeadersSize)};
  EXPECT_EQ(mem.ImageBase() + (GetParam().te ? mem.Adjust() : 0), base);
  EXPECT_TRUE(GuardsIntact(loaded.ImageSize));
}

std::vector<ImageCase> AllImageCases() {
  std::vector<ImageCase> cases;
  for (const BuiltImage* image : kBuiltImages) {
    cases.push_back({image, false});
    cases.push_back({image, true});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Images, BuiltImages, ::testing::ValuesIn(AllImageCases()), CaseName);

// The relocated application and driver really run, PE and TE alike, at
// every alignment the application was linked or patched with.
TEST_F(ArenaTest, RelocatedApplicationRuns) {
  for (const BuiltImage* image : kBuiltImages) {
    if (!image->app) continue;
    for (bool te : {false, true}) {
      SCOPED_TRACE(testing::Message() << image->name << (te ? " TE" : " PE"));
      LoaderContext ctx;
      LoadAndRelocate(te ? Te(*image) : Pe(*image), &ctx);
      UINT64 table = 0;
      EXPECT_EQ(EntryOf(ctx)(reinterpret_cast<EFI_HANDLE>(0x34), &table), 0x1200u + 0x34 + 1);
    }
  }
}

// What the unusual layouts carry, so that the tests over them mean something:
// an ABSOLUTE entry of the page-0 block that names RVA 0, inside the headers
// (a loader that looked for fixups in the headers before skipping ABSOLUTE
// entries would refuse the image); raw sizes that reach into the next
// section; section addresses off the claimed alignment; relocation pages off
// 4 KiB.
TEST(UnusualLayouts, TheBuiltImagesCarryWhatTheyStandFor) {
  const ImageBytes align20 = Pe(kAlign20);
  const uint32_t headers = align20.Get<uint32_t>(align20.OffSizeOfHeaders());
  bool absolute_in_headers = false;
  for (const auto& r : RelocEntries(align20))
    absolute_in_headers |= r.Type == IMAGE_REL_BASED_ABSOLUTE && r.Rva < headers;
  EXPECT_TRUE(absolute_in_headers);
  bool raw_overlaps_next = false;
  for (uint32_t i = 0; i + 1 < align20.SectionCount(); ++i)
    raw_overlaps_next |=
        align20.Section(i).VirtualAddress + align20.Section(i).SizeOfRawData > align20.Section(i + 1).VirtualAddress;
  EXPECT_TRUE(raw_overlaps_next);

  const ImageBytes misaligned = Pe(kMisaligned);
  bool off_alignment = false;
  for (uint32_t i = 0; i < misaligned.SectionCount(); ++i)
    off_alignment |= misaligned.Section(i).VirtualAddress % kMisaligned.section_alignment != 0;
  EXPECT_TRUE(off_alignment);

  const ImageBytes shifted = Pe(kRelocPages);
  const auto dir = shifted.Dir(5);
  EXPECT_NE(shifted.Get<uint32_t>(shifted.FileOffset(dir.VirtualAddress)) % 0x1000, 0u);
}

TEST_F(ArenaTest, RelocatedDriverRunsAndReportsThroughItsTable) {
  LoaderContext ctx;
  LoadAndRelocate(Pe(kDriver), &ctx);
  UINT64 out = 0;
  EXPECT_EQ(EntryOf(ctx)(nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 0x2211u);
}

// Without relocation the image must notice: its stored pointer disagrees
// with the RIP-relative one. This shows the test above depends on rebasing.
TEST_F(ArenaTest, UnrelocatedApplicationDetectsWrongPointers) {
  LoaderContext ctx;
  ASSERT_EQ(Load(Pe(kApp), &ctx), EFI_SUCCESS);
  UINT64 table = 0;
  EXPECT_EQ(EntryOf(ctx)(reinterpret_cast<EFI_HANDLE>(0x34), &table), EFI_LOAD_ERROR);
}

// A file without "MZ" whose PE headers start at offset 0 loads and runs.
TEST_F(ArenaTest, PeSignatureAtOffsetZeroWithoutDosHeader) {
  ImageBytes f = Pe(kApp);
  const uint32_t nt = f.Nt();
  const uint64_t headers_end = f.SectionTable() + 40ull * f.SectionCount();
  std::vector<uint8_t> moved(f.bytes.begin() + nt, f.bytes.begin() + headers_end);
  std::fill(f.bytes.begin(), f.bytes.begin() + headers_end, 0);
  std::copy(moved.begin(), moved.end(), f.bytes.begin());
  ASSERT_EQ(f.Nt(), 0u);
  LoaderContext ctx;
  LoadAndRelocate(f, &ctx);
  EXPECT_EQ(ctx.NtHeaderOffset, 0u);
  UINT64 table = 0;
  EXPECT_EQ(EntryOf(ctx)(reinterpret_cast<EFI_HANDLE>(1), &table), 0x1200u + 2);
}

// Short files and short header reads: every read is exact.
TEST_F(ArenaTest, TruncatedFilesFailWithReadDiagnostic) {
  const ImageBytes full = Pe(kApp);
  const uint64_t headers = full.Get<uint32_t>(full.OffSizeOfHeaders());
  uint64_t raw_end = 0;
  for (uint32_t i = 0; i < full.SectionCount(); ++i) {
    const auto s = full.Section(i);
    raw_end = std::max<uint64_t>(raw_end, uint64_t(s.PointerToRawData) + s.SizeOfRawData);
  }
  ASSERT_EQ(raw_end, full.bytes.size()) << "the last section ends the file";
  const struct {
    const char* what;
    uint64_t length;
  } cases[] = {
      {"empty", 0},
      {"shorter than the DOS header", 63},
      {"header read one byte short", full.Nt() + 263ull},
      {"headers one byte short", headers - 1},
      {"raw data one byte past the end", raw_end - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = full;
    f.bytes.resize(c.length);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), EFI_UNSUPPORTED);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagReadFailed);
  }
  LoaderContext ctx;
  EXPECT_EQ(Query(full, &ctx), EFI_SUCCESS) << "the untruncated file passes";
}

// The read rules: an error keeps its status unless the count changed; a
// success with a short count is a failure.
TEST_F(ArenaTest, ReadFunctionFailuresMapToStatuses) {
  const ImageBytes f = Pe(kApp);
  const struct {
    uint64_t deliver;
    EFI_STATUS status;
    EFI_STATUS expected;
  } cases[] = {
      {200, EFI_SUCCESS, EFI_UNSUPPORTED},
      {264, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {100, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    FaultyFile file{f.bytes, f.Nt(), c.deliver, c.status};
    LoaderContext ctx{};
    ctx.ReadImage = FaultyRead;
    ctx.ReadHandle = &file;
    EXPECT_EQ(QueryImageInfo(&ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagReadFailed);
  }
}

TEST_F(ArenaTest, UnknownSignaturesAndMagic) {
  const ImageBytes full = Pe(kApp);
  {
    ImageBytes f = full;
    f.Set<uint32_t>(f.Nt(), 0x00004551);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), EFI_UNSUPPORTED);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBadSignature);
  }
  {
    ImageBytes f = full;
    f.Set<uint16_t>(f.Nt() + 24, 0x107);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), EFI_UNSUPPORTED);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBadSignature);
  }
}

// Machine types: the loader accepts the four it knows and leaves the
// diagnostic alone when it refuses another.
TEST_F(ArenaTest, MachineTypes) {
  const struct {
    uint16_t machine;
    EFI_STATUS expected;
  } cases[] = {{0x8664, EFI_SUCCESS}, {0xAA64, EFI_SUCCESS},     {0x0EBC, EFI_SUCCESS},
               {0x014C, EFI_SUCCESS}, {0x01C2, EFI_UNSUPPORTED}, {0x0000, EFI_UNSUPPORTED}};
  for (const auto& c : cases) {
    ImageBytes f = Pe(kApp);
    f.Set<uint16_t>(f.OffMachine(), c.machine);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), c.expected) << std::hex << c.machine;
    EXPECT_EQ(ctx.Diagnostic, 0u);
    EXPECT_EQ(ctx.MachineType, c.machine);
  }
}

// Optional header size and directory count must agree; a size below the
// fixed part must not wrap into a match.
TEST_F(ArenaTest, OptionalHeaderSizeChecks) {
  const struct {
    const BuiltImage* image;
    uint16_t optional_size;
    uint32_t rva_count;
    EFI_STATUS expected;
  } cases[] = {
      {&kPe32, 88, 0, EFI_UNSUPPORTED},                                        // below the PE32 fixed part
      {&kPe32, 95, 0, EFI_UNSUPPORTED},   {&kPe32, 224, 17, EFI_UNSUPPORTED},  // more than 16 directories
      {&kPe32, 216, 16, EFI_UNSUPPORTED},                                      // size disagrees with the count
      {&kApp, 104, 0, EFI_UNSUPPORTED},                                        // below the PE32+ fixed part
      {&kApp, 240, 15, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image->name << " size " << c.optional_size << " count " << c.rva_count);
    ImageBytes f = Pe(*c.image);
    f.Set<uint16_t>(f.OffSizeOfOptionalHeader(), c.optional_size);
    f.Set<uint32_t>(f.OffRvaCount(), c.rva_count);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagMalformed);
  }
}

// Room for the section table: strictly more than N headers must fit before
// SizeOfImage, while SizeOfHeaders may hold exactly N.
TEST_F(ArenaTest, SectionTableRoomInImageAndHeaders) {
  const ImageBytes full = Pe(kApp);
  const uint32_t table = uint32_t(full.SectionTable());
  const uint32_t n = full.SectionCount();
  const struct {
    const char* what;
    uint32_t size_of_headers;
    uint32_t size_of_image;
    EFI_STATUS expected;
  } cases[] = {
      {"image holds exactly N headers", table + 40 * n, table + 40 * n + 39, EFI_UNSUPPORTED},
      {"image holds N+1 headers", table + 40 * n, table + 40 * (n + 1), EFI_SUCCESS},
      {"headers hold N-1 headers", table + 40 * n - 1, table + 40 * (n + 1), EFI_UNSUPPORTED},
      {"headers not below the image size", table + 40 * (n + 1), table + 40 * (n + 1), EFI_UNSUPPORTED},
      {"headers end before the table", table, 0x10000, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = full;
    f.Set<uint32_t>(f.OffSizeOfHeaders(), c.size_of_headers);
    f.Set<uint32_t>(f.OffSizeOfImage(), c.size_of_image);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.expected == EFI_SUCCESS ? 0u : kImageDiagMalformed);
  }
}

// Section raw data must lie after the headers and inside 32 bits.
TEST_F(ArenaTest, SectionRawDataChecks) {
  const ImageBytes full = Pe(kApp);
  const int text = full.SectionByName(".text");
  const uint32_t headers = full.Get<uint32_t>(full.OffSizeOfHeaders());
  const struct {
    const char* what;
    uint32_t virtual_address;
    uint32_t pointer;
    uint32_t raw_size;
    EFI_STATUS expected;
    uint32_t diagnostic;
  } cases[] = {
      {"address inside the headers", headers - 1, 0x400, 0x200, EFI_UNSUPPORTED, kImageDiagMalformed},
      {"raw data inside the headers", 0x1000, headers - 1, 0x200, EFI_UNSUPPORTED, kImageDiagMalformed},
      {"raw data wraps 32 bits", 0x1000, 0xFFFFFF00, 0x200, EFI_UNSUPPORTED, kImageDiagMalformed},
      {"raw data past the file", 0x1000, 0x400, 0x10000, EFI_UNSUPPORTED, kImageDiagReadFailed},
      {"zero fill inside the headers", headers - 1, 0, 0, EFI_UNSUPPORTED, kImageDiagMalformed},
      {"no raw data is not read", 0x1000, 0xFFFFFF00, 0, EFI_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = full;
    auto s = f.Section(text);
    s.VirtualAddress = c.virtual_address;
    s.PointerToRawData = c.pointer;
    s.SizeOfRawData = c.raw_size;
    f.SetSection(text, s);
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.diagnostic);
  }
}

// A certificate table is a file region: it must exist and not wrap.
TEST_F(ArenaTest, CertificateTableMustLieInTheFile) {
  const ImageBytes full = Pe(kApp);
  const struct {
    uint32_t offset, size;
    EFI_STATUS expected;
    uint32_t diagnostic;
  } cases[] = {
      {0x400, uint32_t(full.bytes.size() - 0x400), EFI_SUCCESS, 0},
      {0x400, uint32_t(full.bytes.size() - 0x400 + 1), EFI_UNSUPPORTED, kImageDiagReadFailed},
      {0xFFFFFFF0, 0x20, EFI_UNSUPPORTED, kImageDiagMalformed},
  };
  for (const auto& c : cases) {
    ImageBytes f = full;
    f.Set<EFI_IMAGE_DATA_DIRECTORY>(f.OffDir(4), {c.offset, c.size});
    LoaderContext ctx;
    EXPECT_EQ(Query(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.diagnostic);
  }
}

// VirtualSize 0 copies the raw size; a larger VirtualSize zero-fills the
// tail and touches nothing after it.
TEST_F(ArenaTest, SectionVirtualSizeRules) {
  const ImageBytes full = Pe(kApp);
  const int data = full.SectionByName(".data");
  const auto original = full.Section(data);
  ASSERT_EQ(original.SizeOfRawData, 0x200u);
  for (uint32_t virtual_size : {0u, 0x300u}) {
    SCOPED_TRACE(virtual_size);
    SetUp();
    ImageBytes f = full;
    auto s = original;
    s.VirtualSize = virtual_size;
    f.SetSection(data, s);
    LoaderContext ctx;
    ASSERT_EQ(Load(f, &ctx), EFI_SUCCESS) << ctx.Diagnostic;
    const uint8_t* at = Destination() + s.VirtualAddress;
    EXPECT_EQ(std::memcmp(at, f.bytes.data() + s.PointerToRawData, s.SizeOfRawData), 0);
    if (virtual_size > s.SizeOfRawData) {
      for (uint32_t i = s.SizeOfRawData; i < virtual_size; ++i) ASSERT_EQ(at[i], 0) << i;
    }
    const uint32_t touched = std::max(virtual_size, s.SizeOfRawData);
    EXPECT_EQ(at[touched], kGuard) << "nothing is written past the section";
  }
}

// Sections whose memory range leaves the image are refused before any byte
// lands outside it; overlapping sections inside the image are harmless.
TEST_F(ArenaTest, SectionRangesStayInsideTheImage) {
  const ImageBytes full = Pe(kApp);
  const uint32_t image_size = full.Get<uint32_t>(full.OffSizeOfImage());
  const int data = full.SectionByName(".data");
  const int rdata = full.SectionByName(".rdata");
  const struct {
    const char* what;
    int section;
    uint32_t virtual_address, virtual_size;
    EFI_STATUS expected;
    uint32_t diagnostic;
  } cases[] = {
      {"starts past the end", data, image_size, 0x10, EFI_LOAD_ERROR, kImageDiagSectionOutside},
      {"ends past the end", data, image_size - 0x100, 0x200, EFI_LOAD_ERROR, kImageDiagSectionOutside},
      {"size wraps 32 bits", data, 0x3000, 0xFFFFF000, EFI_LOAD_ERROR, kImageDiagSectionOutside},
      {"raw copy past the end with size 0", data, image_size - 0x100, 0, EFI_LOAD_ERROR, kImageDiagSectionOutside},
      {"overlaps another section", rdata, 0x3000, 0x200, EFI_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ImageBytes f = full;
    auto s = f.Section(c.section);
    s.VirtualAddress = c.virtual_address;
    s.VirtualSize = c.virtual_size;
    f.SetSection(c.section, s);
    LoaderContext ctx;
    EXPECT_EQ(Load(f, &ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.diagnostic);
    EXPECT_TRUE(GuardsIntact(image_size));
  }
}

// The caller's destination: size, address and fixed-base images.
TEST_F(ArenaTest, DestinationChecks) {
  const ImageBytes app = Pe(kApp);
  {
    LoaderContext ctx;
    ASSERT_EQ(Query(app, &ctx), EFI_SUCCESS);
    ctx.LoadAddress = DestinationAddress();
    ctx.ImageSize -= 1;
    EXPECT_EQ(LoadImageSections(&ctx), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBufferTooSmall);
    EXPECT_TRUE(GuardsIntact(0)) << "nothing is copied";
  }
  {
    LoaderContext ctx;
    ASSERT_EQ(Query(app, &ctx), EFI_SUCCESS);
    ctx.LoadAddress = 0;
    EXPECT_EQ(LoadImageSections(&ctx), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagOutsideImage);
  }
  const struct {
    const BuiltImage* image;
    bool at_preferred_base;
    EFI_STATUS expected;
    uint32_t diagnostic;
  } fixed[] = {
      {&kRuntime, true, EFI_LOAD_ERROR, kImageDiagWrongKind},  // a runtime driver must be relocatable
      {&kApp, false, EFI_INVALID_PARAMETER, kImageDiagOutsideImage},
      {&kApp, true, EFI_SUCCESS, 0},
  };
  for (const auto& c : fixed) {
    SCOPED_TRACE(c.image->name);
    ImageBytes f = Pe(*c.image);
    f.Set<uint16_t>(f.OffCharacteristics(), f.Get<uint16_t>(f.OffCharacteristics()) | IMAGE_FILE_RELOCS_STRIPPED);
    if (c.at_preferred_base) f.Set<uint64_t>(f.OffImageBase(), DestinationAddress());
    LoaderContext ctx;
    ASSERT_EQ(Query(f, &ctx), EFI_SUCCESS);
    EXPECT_EQ(ctx.NoRelocations, 1);
    ctx.LoadAddress = c.at_preferred_base ? ctx.LoadAddress : DestinationAddress() + 0x10000;
    EXPECT_EQ(LoadImageSections(&ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.diagnostic);
    if (c.expected == EFI_SUCCESS) {
      const std::vector<uint8_t> before(Destination(), Destination() + ctx.ImageSize);
      EXPECT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS);
      EXPECT_EQ(std::memcmp(before.data(), Destination(), before.size()), 0) << "no relocations: nothing changes";
    }
  }
}

// An entry point outside the image is reported but does not stop the load.
TEST_F(ArenaTest, EntryPointOutsideTheImage) {
  ImageBytes f = Pe(kApp);
  f.Set<uint32_t>(f.Nt() + 40, f.Get<uint32_t>(f.OffSizeOfImage()));
  LoaderContext ctx;
  EXPECT_EQ(Load(f, &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.EntryAddress, 0u);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagOutsideImage);
}

// ReadFromImageBuffer clips to the file and refuses bad arguments.
TEST(ReadFromImageBufferTest, ClipsAndRefuses) {
  const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ImageFileRecord file{kImageFileRecordTag, 0, bytes, sizeof(bytes)};
  const struct {
    uint64_t offset, count;
    EFI_STATUS expected;
    uint64_t delivered;
  } cases[] = {
      {0, 16, EFI_SUCCESS, 16},
      {10, 16, EFI_SUCCESS, 6},
      {16, 4, EFI_SUCCESS, 0},
      {100, 4, EFI_SUCCESS, 0},
      {8, UINT64_MAX, EFI_INVALID_PARAMETER, UINT64_MAX},
  };
  for (const auto& c : cases) {
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof(out));
    UINT64 count = c.count;
    EXPECT_EQ(ReadFromImageBuffer(&file, c.offset, &count, out), c.expected) << c.offset;
    EXPECT_EQ(count, c.delivered);
    if (c.expected == EFI_SUCCESS) {
      if (count != 0) {
        EXPECT_EQ(std::memcmp(out, bytes + c.offset, count), 0);
      }
      EXPECT_EQ(out[count], 0xEE) << "nothing past the delivered count";
    }
  }
  UINT64 count = 4;
  uint8_t out[4];
  EXPECT_EQ(ReadFromImageBuffer(nullptr, 0, &count, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromImageBuffer(&file, 0, nullptr, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromImageBuffer(&file, 0, &count, nullptr), EFI_INVALID_PARAMETER);
  ImageFileRecord wrong = file;
  wrong.Tag = Tag64("imgx");
  EXPECT_EQ(ReadFromImageBuffer(&wrong, 0, &count, out), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace image_test
