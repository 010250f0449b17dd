// Base relocations and the fixup log, over the runtime test image with its
// relocation directory rewritten where a case needs particular entries.
#include "image_fixture.h"

namespace image_test {
namespace {

struct Block {
  uint32_t page;
  std::vector<uint16_t> entries;
  int64_t size_override = -1;  // SizeOfBlock to write instead of the true size
};

uint16_t Entry(uint16_t type, uint16_t offset) { return uint16_t(type << 12 | (offset & 0xFFF)); }

// Replaces the relocation directory's contents with `blocks`.
void WriteRelocs(ImageBytes* f, const std::vector<Block>& blocks) {
  const auto dir = f->Dir(5);
  uint64_t at = f->FileOffset(dir.VirtualAddress);
  uint32_t total = 0;
  for (const auto& b : blocks) {
    const uint32_t size = 8 + 2 * uint32_t(b.entries.size());
    f->Set<uint32_t>(at, b.page);
    f->Set<uint32_t>(at + 4, b.size_override >= 0 ? uint32_t(b.size_override) : size);
    for (size_t i = 0; i < b.entries.size(); ++i) f->Set<uint16_t>(at + 8 + 2 * i, b.entries[i]);
    at += size;
    total += size;
  }
  f->Set<EFI_IMAGE_DATA_DIRECTORY>(f->OffDir(5), {dir.VirtualAddress, total});
}

class RelocationTest : public ArenaTest {
 protected:
  // A base whose delta has non-zero bits in both 16-bit halves of its low word.
  static uint64_t OddBase() { return DestinationAddress() + 0x345000; }
  static uint8_t* OddDestination() { return Destination() + 0x345000; }

  EFI_STATUS LoadAt(const ImageBytes& f, LoaderContext* ctx, uint64_t base) {
    const EFI_STATUS s = Query(f, ctx);
    if (EFI_ERROR(s)) return s;
    ctx->LoadAddress = base;
    return LoadImageSections(ctx);
  }
  // The .data section's RVA, after widening its virtual size to its raw size
  // so that the fields the cases write at 0x40 and beyond are copied.
  uint32_t WidenData(ImageBytes* f) {
    const int index = f->SectionByName(".data");
    auto s = f->Section(index);
    s.VirtualSize = s.SizeOfRawData;
    f->SetSection(index, s);
    return s.VirtualAddress;
  }
};

// An image placed at its own base moves nothing, but a runtime image's log
// must still hold every field's value: the runtime driver compares a field
// with its record to tell a pointer the image changed itself from one the
// loader placed, and relocates the image by the log when the OS maps it.
TEST_F(RelocationTest, FixupLogIsWrittenWhenTheImageSitsAtItsOwnBase) {
  ImageBytes f = Pe(kRuntime);
  const uint32_t data = WidenData(&f);
  WriteRelocs(&f, {{data, {Entry(IMAGE_REL_BASED_DIR64, 0x60), Entry(IMAGE_REL_BASED_HIGHLOW, 0x40)}}});
  const uint64_t file_data = f.FileOffset(data);
  f.Set<uint64_t>(file_data + 0x60, 0x0102030405060708ull);
  f.Set<uint32_t>(file_data + 0x40, 0x11223344);
  f.Set<uint64_t>(f.OffImageBase(), OddBase());
  LoaderContext ctx;
  ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS) << ctx.Diagnostic;
  alignas(8) uint8_t log[32];
  std::memset(log, 0xEE, sizeof(log));
  ctx.FixupLog = log;
  ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
  const uint8_t* mem = OddDestination() + data;
  EXPECT_EQ(LoadField<uint64_t>(mem + 0x60), 0x0102030405060708ull) << "a delta of 0 changes nothing";
  EXPECT_EQ(LoadField<uint32_t>(mem + 0x40), 0x11223344u);
  EXPECT_EQ(LoadField<uint64_t>(log + 0), 0x0102030405060708ull);
  EXPECT_EQ(LoadField<uint32_t>(log + 8), 0x11223344u);
}

// The log packs the new values in entry order, aligning each record to its
// width by absolute address: HIGHLOW at 0..3, LOW at 4..5, gap, DIR64 at
// 8..15, then HIGH at 16..17.
TEST_F(RelocationTest, FixupLogLayoutAndValues) {
  ImageBytes f = Pe(kRuntime);
  const uint32_t data = WidenData(&f);
  WriteRelocs(&f, {{data,
                    {Entry(IMAGE_REL_BASED_HIGHLOW, 0x40), Entry(IMAGE_REL_BASED_LOW, 0x50),
                     Entry(IMAGE_REL_BASED_DIR64, 0x60), Entry(IMAGE_REL_BASED_HIGH, 0x70)}}});
  const uint64_t file_data = f.FileOffset(data);
  f.Set<uint32_t>(file_data + 0x40, 0x11223344);
  f.Set<uint16_t>(file_data + 0x50, 0x5566);
  f.Set<uint64_t>(file_data + 0x60, 0x0102030405060708ull);
  f.Set<uint16_t>(file_data + 0x70, 0x7788);
  LoaderContext ctx;
  ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS) << ctx.Diagnostic;
  ASSERT_EQ(ctx.FixupLogSize, (16u / 2) * 8);
  alignas(8) uint8_t log[64];
  std::memset(log, 0xEE, sizeof(log));
  ctx.FixupLog = log;
  ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;

  const uint64_t delta = OddBase();
  const uint32_t highlow = uint32_t(0x11223344 + delta);
  const uint16_t low = uint16_t(0x5566 + delta);
  const uint64_t dir64 = 0x0102030405060708ull + delta;
  const uint16_t high = uint16_t(0x7788 + (delta >> 16));
  const uint8_t* mem = OddDestination() + data;
  EXPECT_EQ(LoadField<uint32_t>(mem + 0x40), highlow);
  EXPECT_EQ(LoadField<uint16_t>(mem + 0x50), low);
  EXPECT_EQ(LoadField<uint64_t>(mem + 0x60), dir64);
  EXPECT_EQ(LoadField<uint16_t>(mem + 0x70), high);
  EXPECT_EQ(LoadField<uint32_t>(log + 0), highlow);
  EXPECT_EQ(LoadField<uint16_t>(log + 4), low);
  EXPECT_EQ(log[6], 0xEE);
  EXPECT_EQ(log[7], 0xEE);
  EXPECT_EQ(LoadField<uint64_t>(log + 8), dir64);
  EXPECT_EQ(LoadField<uint16_t>(log + 16), high);
  EXPECT_EQ(log[18], 0xEE) << "nothing past the last record";

  // Without a log the same fixups land, whatever order the types come in.
  WriteRelocs(&f, {{data,
                    {Entry(IMAGE_REL_BASED_DIR64, 0x60), Entry(IMAGE_REL_BASED_HIGHLOW, 0x40),
                     Entry(IMAGE_REL_BASED_ABSOLUTE, 0), Entry(IMAGE_REL_BASED_LOW, 0x50),
                     Entry(IMAGE_REL_BASED_HIGH, 0x70)}}});
  LoaderContext plain;
  ASSERT_EQ(LoadAt(f, &plain, OddBase()), EFI_SUCCESS);
  ASSERT_EQ(ApplyRelocations(&plain), EFI_SUCCESS);
  EXPECT_EQ(LoadField<uint32_t>(mem + 0x40), highlow);
  EXPECT_EQ(LoadField<uint16_t>(mem + 0x50), low);
  EXPECT_EQ(LoadField<uint64_t>(mem + 0x60), dir64);
  EXPECT_EQ(LoadField<uint16_t>(mem + 0x70), high);
}

// Runs of 64-bit fixups, broken by other types at every position of a group
// of four, entries naming one field twice and odd tails: without a log each
// field ends up as file value + delta times the entries naming it, exactly
// as with a log.
TEST_F(RelocationTest, MixedRunsGiveTheSameResultWithAndWithoutLog) {
  const ImageBytes base_file = Pe(kRuntime);
  const uint16_t d = IMAGE_REL_BASED_DIR64, h = IMAGE_REL_BASED_HIGHLOW, a = IMAGE_REL_BASED_ABSOLUTE;
  const struct {
    const char* what;
    std::vector<std::pair<uint16_t, uint16_t>> entries;  // type, offset in .data
  } cases[] = {
      {"eight 64-bit fixups", {{d, 0x00}, {d, 0x08}, {d, 0x10}, {d, 0x18}, {d, 0x20}, {d, 0x28}, {d, 0x30}, {d, 0x38}}},
      {"other type first in a group", {{h, 0x40}, {d, 0x00}, {d, 0x08}, {d, 0x10}, {d, 0x18}, {d, 0x20}}},
      {"other type last in a group", {{d, 0x00}, {d, 0x08}, {d, 0x10}, {h, 0x40}, {d, 0x18}, {d, 0x20}}},
      {"second group broken", {{d, 0x00}, {d, 0x08}, {d, 0x10}, {d, 0x18}, {d, 0x20}, {a, 0}, {d, 0x28}, {d, 0x30}}},
      {"one field named twice", {{d, 0x00}, {d, 0x08}, {d, 0x00}, {d, 0x10}, {d, 0x08}}},
      {"odd tail after a group", {{d, 0x00}, {d, 0x08}, {d, 0x10}, {d, 0x18}, {d, 0x20}, {d, 0x28}, {d, 0x30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = base_file;
    const uint32_t data = WidenData(&f);
    const uint64_t file_data = f.FileOffset(data);
    std::vector<uint16_t> entries;
    std::vector<uint64_t> expected(0x48 / 8);
    for (size_t i = 0; i < expected.size(); ++i) {
      expected[i] = 0x1000000000ull * (i + 1) + 0x111 * i;
      f.Set<uint64_t>(file_data + 8 * i, expected[i]);
    }
    for (const auto& [type, offset] : c.entries) {
      entries.push_back(Entry(type, offset));
      if (type == d) expected[offset / 8] += OddBase();
      if (type == h) expected[offset / 8] = (expected[offset / 8] & ~0xFFFFFFFFull) | uint32_t(expected[offset / 8] + OddBase());
    }
    WriteRelocs(&f, {{data, entries}});
    std::vector<uint8_t> results[2];
    for (bool with_log : {false, true}) {
      SetUp();
      LoaderContext ctx;
      ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS) << ctx.Diagnostic;
      std::vector<uint64_t> log(ctx.FixupLogSize / 8 + 1);
      if (with_log) ctx.FixupLog = log.data();
      ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
      const uint8_t* mem = OddDestination() + data;
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(LoadField<uint64_t>(mem + 8 * i), expected[i]) << (with_log ? "log, " : "") << "field " << i;
      results[with_log].assign(OddDestination(), OddDestination() + ctx.ImageSize);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// The real runtime driver: its log holds, in order, the value now stored at
// every fixup, and the rebased driver runs.
TEST_F(RelocationTest, RuntimeDriverLogMatchesMemoryAndDriverRuns) {
  const ImageBytes f = Pe(kRuntime);
  LoaderContext ctx;
  ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS);
  std::vector<uint64_t> log(ctx.FixupLogSize / 8 + 1, 0);
  ctx.FixupLog = log.data();
  ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS);
  size_t n = 0;
  for (const auto& r : RelocEntries(f)) {
    if (r.Type == IMAGE_REL_BASED_ABSOLUTE) continue;
    ASSERT_EQ(r.Type, IMAGE_REL_BASED_DIR64);
    EXPECT_EQ(log[n++], LoadField<uint64_t>(OddDestination() + r.Rva));
  }
  EXPECT_GE(n, 8u) << "the eight name pointers are fixups";
  EXPECT_EQ(EntryOf(ctx)(reinterpret_cast<EFI_HANDLE>(3), nullptr), EFI_STATUS('t'));
}

// PE32 images rebase 32-bit fields and log them 4-aligned.
TEST_F(RelocationTest, Pe32LogsHighLowRecords) {
  const ImageBytes f = Pe(kPe32);
  LoaderContext ctx;
  ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS);
  std::vector<uint32_t> log(ctx.FixupLogSize / 4 + 1, 0);
  ctx.FixupLog = log.data();
  ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS);
  size_t n = 0;
  for (const auto& r : RelocEntries(f)) {
    if (r.Type == IMAGE_REL_BASED_ABSOLUTE) continue;
    ASSERT_EQ(r.Type, IMAGE_REL_BASED_HIGHLOW);
    const uint32_t now = LoadField<uint32_t>(OddDestination() + r.Rva);
    EXPECT_EQ(now, uint32_t(f.Get<uint32_t>(f.FileOffset(r.Rva)) + OddBase()));
    EXPECT_EQ(log[n++], now);
  }
  EXPECT_GE(n, 4u);
}

// Malformed relocation data is refused; fixups made before the bad entry stay.
TEST_F(RelocationTest, BadRelocationDataIsRefused) {
  ImageBytes base_file = Pe(kRuntime);
  const uint32_t image_size = base_file.Get<uint32_t>(base_file.OffSizeOfImage());
  const uint32_t data = WidenData(&base_file);
  const uint16_t ok = Entry(IMAGE_REL_BASED_DIR64, 0x40);
  const struct {
    const char* what;
    std::vector<Block> blocks;
    EFI_STATUS expected;
  } cases[] = {
      {"block size 0", {{data, {ok}, 0}}, EFI_LOAD_ERROR},
      {"block runs past the directory", {{data, {ok}, 64}}, EFI_LOAD_ERROR},
      {"page past the image", {{image_size, {ok}}}, EFI_LOAD_ERROR},
      {"absolute entry past the image", {{image_size - 1, {Entry(IMAGE_REL_BASED_ABSOLUTE, 1)}}}, EFI_LOAD_ERROR},
      {"64-bit field straddles the image end",
       {{image_size - 0x1000, {Entry(IMAGE_REL_BASED_DIR64, 0xFFC)}}},
       EFI_LOAD_ERROR},
      // The headers in memory keep what the loader vetted: a fixup there
      // could move SizeOfImage or the debug directory for FindPdbName.
      {"fixup of SizeOfImage in the headers",
       {{0, {Entry(IMAGE_REL_BASED_HIGHLOW, uint16_t(base_file.OffSizeOfImage()))}}},
       EFI_LOAD_ERROR},
      {"fixup of the debug directory in the headers",
       {{0, {Entry(IMAGE_REL_BASED_DIR64, uint16_t(base_file.OffDir(6)))}}},
       EFI_LOAD_ERROR},
      {"HIGHADJ", {{data, {ok, Entry(IMAGE_REL_BASED_HIGHADJ, 0x48)}}}, EFI_UNSUPPORTED},
      {"type 5", {{data, {ok, Entry(5, 0x48)}}}, EFI_UNSUPPORTED},
      {"type 11", {{data, {ok, Entry(11, 0x48)}}}, EFI_UNSUPPORTED},
      {"type 15", {{data, {ok, Entry(15, 0x48)}}}, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ImageBytes f = base_file;
    WriteRelocs(&f, c.blocks);
    const uint64_t file_value = f.Get<uint64_t>(f.FileOffset(data) + 0x40);
    LoaderContext ctx;
    ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_EQ(ApplyRelocations(&ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, kImageDiagBadRelocOrDebug);
    if (c.expected == EFI_UNSUPPORTED) {
      EXPECT_EQ(LoadField<uint64_t>(OddDestination() + data + 0x40), file_value + OddBase())
          << "the fixup before the bad entry stays applied";
    }
    const uint8_t* after = OddDestination() + image_size;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after[i], kGuard) << "byte " << i << " past the image";
  }
}

// ABSOLUTE entries only pad a block: in a block at page 0 they name RVAs in
// the headers (as shim and memtest86+ carry them) and are skipped, with or
// without a log, while a real fixup there is refused (above).
TEST_F(RelocationTest, AbsoluteEntriesOfPageZeroAreSkipped) {
  ImageBytes f = Pe(kRuntime);
  const uint32_t data = WidenData(&f);
  WriteRelocs(&f, {{0, {Entry(IMAGE_REL_BASED_ABSOLUTE, 0), Entry(IMAGE_REL_BASED_ABSOLUTE, 0x3C)}},
                   {data, {Entry(IMAGE_REL_BASED_DIR64, 0x40), Entry(IMAGE_REL_BASED_ABSOLUTE, 0)}}});
  const uint64_t file_value = f.Get<uint64_t>(f.FileOffset(data) + 0x40);
  for (bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "with a log" : "without a log");
    LoaderContext ctx;
    ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS) << ctx.Diagnostic;
    const std::vector<uint8_t> headers(OddDestination(), OddDestination() + ctx.HeadersSize);
    alignas(8) uint8_t log[64] = {};
    if (with_log) ctx.FixupLog = log;
    ASSERT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_EQ(LoadField<uint64_t>(OddDestination() + data + 0x40), file_value + OddBase());
    if (with_log) {
      EXPECT_EQ(LoadField<uint64_t>(log), file_value + OddBase());
      EXPECT_EQ(LoadField<uint64_t>(log + 8), 0u) << "one record only";
    }
    // Only ImageBase changed in the headers.
    ImageBytes after{std::vector<uint8_t>(OddDestination(), OddDestination() + ctx.HeadersSize)};
    after.Set<uint64_t>(f.OffImageBase(), f.ImageBase());
    EXPECT_EQ(after.bytes, headers);
  }
}

// A relocation directory that leaves the image fails even when the image is
// placed at its link address and needs no rebasing.
TEST_F(RelocationTest, DirectoryIsCheckedEvenWithoutDelta) {
  const ImageBytes base_file = Pe(kRuntime);
  const uint32_t image_size = base_file.Get<uint32_t>(base_file.OffSizeOfImage());
  const auto dir = base_file.Dir(5);
  const struct {
    const char* what;
    EFI_IMAGE_DATA_DIRECTORY dir;
    EFI_STATUS expected;
  } cases[] = {
      {"inside", dir, EFI_SUCCESS},
      {"starts past the image", {image_size, 8}, EFI_LOAD_ERROR},
      {"ends past the image", {image_size - 4, 8}, EFI_LOAD_ERROR},
      {"size wraps 32 bits", {dir.VirtualAddress, 0xFFFFFFF0}, EFI_LOAD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBytes f = base_file;
    f.Set<uint64_t>(f.OffImageBase(), DestinationAddress());
    f.Set<EFI_IMAGE_DATA_DIRECTORY>(f.OffDir(5), c.dir);
    LoaderContext ctx;
    ASSERT_EQ(LoadAt(f, &ctx, DestinationAddress()), EFI_SUCCESS);
    const std::vector<uint8_t> before(Destination(), Destination() + image_size);
    EXPECT_EQ(ApplyRelocations(&ctx), c.expected);
    EXPECT_EQ(ctx.Diagnostic, c.expected == EFI_SUCCESS ? 0u : kImageDiagBadRelocOrDebug);
    EXPECT_EQ(std::memcmp(before.data(), Destination(), image_size), 0) << "delta 0 changes nothing";
  }
}

// A log too small for the records is refused rather than overrun.
TEST_F(RelocationTest, LogIsNeverOverrun) {
  ImageBytes f = Pe(kRuntime);
  LoaderContext ctx;
  ASSERT_EQ(LoadAt(f, &ctx, OddBase()), EFI_SUCCESS);
  alignas(8) uint8_t log[24];
  std::memset(log, 0xEE, sizeof(log));
  ctx.FixupLog = log;
  ctx.FixupLogSize = 16;  // two records; the image has more
  EXPECT_EQ(ApplyRelocations(&ctx), EFI_LOAD_ERROR);
  EXPECT_EQ(ctx.Diagnostic, kImageDiagBadRelocOrDebug);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(log[i], 0xEE);
}

}  // namespace
}  // namespace image_test
