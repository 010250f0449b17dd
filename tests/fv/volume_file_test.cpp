// The file layer: the scan of a volume into its file list (file states,
// checksums, large files, the extended header), what it refuses from block
// protocols the core did not produce, the file protocol's members, and the
// arrival of block protocols from flash drivers.
#include "fv/volume_env.h"

namespace fvtest {
namespace {

// Each test builds a small volume from manifest text, alters chosen bytes, and checks what the
// file layer then lists, reads or refuses. There are three ways in: Scan() and ScanThrough() build
// the file list directly and give the exact status, Publish() goes through the core's own block
// protocol in memory, and InstallFlash() lets a simulated flash driver's protocol arrive. The last
// two show a refusal only as a missing file protocol. An edit is normally followed by resealing
// the file or the volume header, so that the intended fault is the one that is met.
const EFI_GUID kA = Guid("AAAAAAAA-0000-4000-8000-0000000000A1");
const EFI_GUID kB = Guid("BBBBBBBB-0000-4000-8000-0000000000B2");
const EFI_GUID kC = Guid("CCCCCCCC-0000-4000-8000-0000000000C3");
const EFI_GUID kD = Guid("DDDDDDDD-0000-4000-8000-0000000000D4");

// Eight blocks of 0x200 bytes, as the flash tests serve them.
constexpr const char* kThreeFiles = R"(volume {
  block-size 0x200
  size 0x1000
  file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "alpha" }
  file raw BBBBBBBB-0000-4000-8000-0000000000B2 { data zeros 0x30 }
  file raw CCCCCCCC-0000-4000-8000-0000000000C3 { data text "charlie" }
})";

// A file of its own, copied whole into the data of B by the tests that need
// a valid header right behind an abandoned one.
constexpr const char* kFileD = R"(volume {
  file raw DDDDDDDD-0000-4000-8000-0000000000D4 { data text "delta, behind B's header" }
})";

// Keeps the order of the list, so comparing the result checks the order of the files in the volume
// as well as which ones were found.
std::vector<EFI_GUID> Names(const std::vector<Listed>& files) {
  std::vector<EFI_GUID> names;
  for (const Listed& f : files) names.push_back(f.Name);
  return names;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A core booted without a hand-off volume, and helpers that put volumes in front of the file layer
// afterwards. Since no volume is there at the start, a test can count the handles that carry a
// file protocol and expect just its own.
class VolumeFile : public VolumeTest {
 protected:
  // Boot() asserts that bring-up ran through; a fatal failure here makes GoogleTest skip the test
  // body, so no test runs on a half-started core.
  void SetUp() override { Boot(); }

  // Builds the file layer over `fvb` the way the arrival does, without
  // installing it: the build's status, and the files listed when it
  // succeeds. The device is proven sound and freed.
  static EFI_STATUS ScanThrough(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, std::vector<Listed>* files = nullptr) {
    EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
    // A refusal at this point returns before a device exists, so there is nothing to free. Tests
    // see it as the same kind of status as a refusal by the scan.
    EFI_STATUS status = ReadVolumeHeader(fvb, &header);
    if (EFI_ERROR(status)) return status;
    // This is an expectation and not a returned status, because callers reseal the volume header
    // after editing it. A wrong sum here points at the test's own volume, not at the fault under
    // test.
    EXPECT_TRUE(VolumeHeaderChecksumHolds(header));
    VolumeDevice* device = NewVolumeDevice(fvb, nullptr, header);
    EXPECT_NE(device, nullptr);
    status = BuildFileList(device);
    if (!EFI_ERROR(status)) {
      const char* why = "";
      EXPECT_TRUE(CheckVolumeDeviceInvariants(device, &why)) << why;
      // The device's protocol member can be called although it is on no handle. The listing is
      // copied out before the device is freed below.
      if (files != nullptr) *files = ListFiles(&device->Volume);
    } else {
      // A failed build must leave no trace of a partial scan. When the fault lies in B, A has
      // already been passed, yet neither its entry nor a file area may remain.
      EXPECT_EQ(device->FileAreaStart, nullptr);
      EXPECT_TRUE(IsListEmpty(&device->FileList));
    }
    FreeVolumeDevice(device);
    return status;
  }

  // The same through the core's own block protocol over the volume in memory.
  EFI_STATUS Scan(const Bytes& v, std::vector<Listed>* files = nullptr) {
    VolumeBlockDevice* block = nullptr;
    // The volume is copied to a 64 KiB boundary first. Those pages are not given back here; they
    // last as long as the test's machine.
    EFI_STATUS status = BuildVolumeBlockDevice(PlaceInMemory(v), v.size(), nullptr, 0, &block);
    if (EFI_ERROR(status)) return status;
    // The block device has to outlive the scan, which reads through its protocol, so it is freed
    // only after ScanThrough() has freed the volume device.
    status = ScanThrough(&block->BlockProtocol, files);
    FreeVolumeBlockDevice(block);
    return status;
  }

  // Publishes the volume from memory and returns its file protocol.
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Publish(const Bytes& v, EFI_PHYSICAL_ADDRESS* base = nullptr,
                                         EFI_HANDLE parent = nullptr, UINT32 auth = 0) {
    const EFI_PHYSICAL_ADDRESS at = PlaceInMemory(v);
    // Hands the address out so that a test can compare pointers with the volume's bytes or
    // overwrite them after publishing.
    if (base != nullptr) *base = at;
    EFI_HANDLE h = nullptr;
    // Publishing is expected to succeed even when the files are faulty. Whether the file layer
    // accepted the volume shows only in the result below, which callers must check for null.
    EXPECT_EQ(ProduceVolumeBlockDevice(at, v.size(), parent, auth, &h), EFI_SUCCESS);
    return h != nullptr ? FileProtocolOn(h) : nullptr;
  }

  // kThreeFiles with D's whole file written into B's data, B resealed.
  static Bytes WithDInsideB() {
    Bytes v = Build(kThreeFiles);
    const Bytes d_volume = Build(kFileD);
    // D is located in a volume of its own, so the bytes copied are a complete file with valid
    // header and data checksums.
    const size_t d_at = FileOffset(d_volume, kD);
    const uint32_t d_size = FfsFileSize(reinterpret_cast<const EFI_FFS_FILE_HEADER*>(&d_volume[d_at]));
    const size_t b_at = FileOffset(v, kB);
    EXPECT_LE(d_size, 0x30u);
    // D's 24-byte header and 24 characters of text make 48 bytes, exactly B's 0x30 bytes of data.
    // A scan that steps over B whole and one that goes through D therefore both arrive at C.
    std::memcpy(&v[b_at + 24], &d_volume[d_at], d_size);
    // B's data checksum has to cover the new content, or the cases in which B is valid would fail
    // on the data sum instead of testing the state.
    ResealFile(v, b_at);
    return v;
  }
};

// The highest state bit that is set decides. While it vouches for B's header, B's size is used to
// step over it; when the header is abandoned, only the 24 header bytes are skipped and D, inside
// B's data, becomes visible.
TEST_F(VolumeFile, FileStatesDecideWhatIsListed) {
  struct Case {
    const char* what;
    uint8_t b_state;  // effective state bits of B, stored with polarity 1
    EFI_STATUS want;
    std::vector<EFI_GUID> listed;
  };
  // The states are given as effective bits and stored inverted: 0x07 is stored as 0xF8. In 0x1F
  // the highest bit is 0x10, deleted, so B is left out and D stays hidden; in 0x3F it is 0x20, so
  // D is found.
  const Case cases[] = {
      {"data valid (0xF8 stored)", 0x07, EFI_SUCCESS, {kA, kB, kC}},
      {"marked for update", 0x0F, EFI_SUCCESS, {kA, kB, kC}},
      {"deleted: the scan goes on behind it", 0x1F, EFI_SUCCESS, {kA, kC}},
      {"only header valid (0xFC stored)", 0x03, EFI_VOLUME_CORRUPTED, {}},
      {"header invalid: the next header is right behind B's", 0x3F, EFI_SUCCESS, {kA, kD, kC}},
      {"under construction: likewise", 0x01, EFI_SUCCESS, {kA, kD, kC}},
      {"no state bit", 0x00, EFI_VOLUME_CORRUPTED, {}},
      {"state 0x40", 0x7F, EFI_VOLUME_CORRUPTED, {}},
      {"state 0x80", 0xFF, EFI_VOLUME_CORRUPTED, {}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no state carries over from the case before.
    Bytes v = WithDInsideB();
    // The state byte can change without a new seal, because ResealFile() computes the header sum
    // with the state taken as zero.
    SetState(v, FileOffset(v, kB), c.b_state, true);
    // Stays empty when the scan is refused, since ScanThrough() fills it only on success. That is
    // what the empty lists in the table are compared with.
    std::vector<Listed> files;
    EXPECT_EQ(Scan(v, &files), c.want) << c.what;
    EXPECT_EQ(Names(files), c.listed) << c.what;
  }
}

// One bad file costs the whole volume and not just that file: A is intact in every case, but the
// scan still ends with an error.
TEST_F(VolumeFile, ChecksumFaultsMakeTheWholeVolumeUnusable) {
  struct Case {
    const char* what;
    const char* manifest;
    // The offset is that of B's header. From there 0x10 is the header checksum, 0x11 the data
    // checksum and 24 the first byte of data.
    void (*edit)(Bytes&, size_t b_at);
    EFI_STATUS want;
  };
  // Without a data checksum the field at 0x11 holds the fixed value 0xAA. Edited data then goes
  // unnoticed, but any other value in the field, such as 0xAB, is a fault of its own.
  const char* unchecked = R"(volume {
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "alpha" }
    file raw BBBBBBBB-0000-4000-8000-0000000000B2 { checksum off data zeros 0x30 }
  })";
  const Case cases[] = {
      {"header sum", kThreeFiles, [](Bytes& v, size_t b) { v[b + 0x10] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"data sum", kThreeFiles, [](Bytes& v, size_t b) { v[b + 24] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"data sum of a deleted file",
       kThreeFiles,
       [](Bytes& v, size_t b) {
         // Being deleted does not exempt a file: its size is still used to find the next header,
         // and its data sum is still checked.
         v[b + 24] ^= 1;
         SetState(v, b, 0x1F, true);
       },
       EFI_VOLUME_CORRUPTED},
      {"0xAA without a data checksum", unchecked, [](Bytes&, size_t) {}, EFI_SUCCESS},
      {"data edited without a data checksum", unchecked, [](Bytes& v, size_t b) { v[b + 24] ^= 1; }, EFI_SUCCESS},
      {"0xAB without a data checksum", unchecked, [](Bytes& v, size_t b) { v[b + 0x11] = 0xAB; },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    Bytes v = Build(c.manifest);
    c.edit(v, FileOffset(v, kB));
    EXPECT_EQ(Scan(v), c.want) << c.what;
    // Published, such a volume gets no file protocol at all.
    EFI_HANDLE h = nullptr;
    // The block protocol is produced whatever state the files are in, so the handle is valid in
    // every case and only the file protocol on it tells the cases apart.
    EXPECT_EQ(ProduceVolumeBlockDevice(PlaceInMemory(v), v.size(), nullptr, 0, &h), EFI_SUCCESS);
    EXPECT_EQ(FileProtocolOn(h) != nullptr, c.want == EFI_SUCCESS) << c.what;
  }
}

TEST_F(VolumeFile, ErasedFileAreaGivesAnEmptyListAndAWorkingProtocol) {
  // Erased bytes are 0xFF with polarity 1 and 0x00 with polarity 0. The scan has to recognise both
  // as free space and not as a header with a bad checksum.
  for (const char* manifest : {"volume { erase-polarity 1 }", "volume { erase-polarity 0 }"}) {
    const Bytes v = Build(manifest);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
    ASSERT_NE(fv, nullptr) << manifest;
    EXPECT_TRUE(ListFiles(fv).empty()) << manifest;
    EFI_FV_ATTRIBUTES attributes = 0;
    EXPECT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
    EXPECT_NE(attributes & EFI_FV2_READ_STATUS, 0u);
    // ReadWhole() gives no bytes for a failed read, so this covers a lookup by name in an index
    // that holds nothing.
    EXPECT_EQ(ReadWhole(fv, kA).size(), 0u);
  }
}

TEST_F(VolumeFile, PolarityZeroVolumesReadAsPolarityOne) {
  // The first 8 characters are "volume {", which are replaced by the same text with a polarity
  // line added; the rest of the manifest follows unchanged.
  const std::string manifest = std::string(kThreeFiles).replace(0, 8, "volume {\n  erase-polarity 0");
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(Build(manifest));
  ASSERT_NE(fv, nullptr);
  // In this volume the state bits are stored as they are, so a valid file carries 0x07 where a
  // volume of polarity 1 has 0xF8.
  EXPECT_EQ(Names(ListFiles(fv)), (std::vector<EFI_GUID>{kA, kB, kC}));
  EXPECT_EQ(Text(ReadWhole(fv, kC)), "charlie");
}

TEST_F(VolumeFile, LargeFilesAreListedOnlyInTheNewerFileSystem) {
  Bytes v = Build(R"(volume {
    filesystem ffs3
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "alpha" }
    file raw BBBBBBBB-0000-4000-8000-0000000000B2 { large data fill 100 0x42 }
    file raw CCCCCCCC-0000-4000-8000-0000000000C3 { data text "charlie" }
  })");
  std::vector<Listed> files;
  ASSERT_EQ(Scan(v, &files), EFI_SUCCESS);
  ASSERT_EQ(Names(files), (std::vector<EFI_GUID>{kA, kB, kC}));
  EXPECT_EQ(files[1].Size, 100u) << "ExtendedSize less the 32-byte header";
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(ReadWhole(fv, kB), Bytes(100, 0x42));

  // Only the volume's file system GUID changes; the large file stays in place byte for byte. The
  // header has to be resealed, because ScanThrough() expects its sum to hold.
  HeaderOf(v)->FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  ResealHeader(v);
  ASSERT_EQ(Scan(v, &files), EFI_SUCCESS);
  // The large file is left out without being a fault, and the scan still gets past its whole
  // length, since C behind it is listed.
  EXPECT_EQ(Names(files), (std::vector<EFI_GUID>{kA, kC}));
}

TEST_F(VolumeFile, FilesOfOneNameAreBothListedAndReadsFindTheFirst) {
  Bytes v = Build(R"(volume {
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "first" }
    file raw BBBBBBBB-0000-4000-8000-0000000000B2 { data text "second" }
  })");
  const size_t b = FileOffset(v, kB);
  // The name is part of the file header, so giving B the name of A makes a new header checksum
  // necessary.
  std::memcpy(&v[b], &kA, sizeof(kA));
  ResealFile(v, b);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(Names(ListFiles(fv)), (std::vector<EFI_GUID>{kA, kA}));
  // Lookup by name must follow the order of the volume, even though both files fall into the same
  // chain of the name index.
  EXPECT_EQ(Text(ReadWhole(fv, kA)), "first");
}

// Enough files that every chain of the name index holds several, a pad
// file renamed to the name of a file behind it, and a name held by no file.
TEST_F(VolumeFile, ReadsByNameFindEveryFileOfALargeVolumeButNeverAPadFile) {
  std::string manifest = "volume {\n  size 0x40000\n";
  // The 4 KiB alignment makes the builder put a pad file in front of this first file. The test
  // needs that pad file ahead of C, which is added last.
  manifest += "  file driver BBBBBBBB-0000-4000-8000-0000000000B2 { align 4096 raw text \"bravo\" }\n";
  constexpr int kFiles = 300;
  // The multiplier is odd, so modulo 2^32 different values of i always give different names: 0
  // gives 00000000, 1 gives 9E3779B1 and 2 wraps to 3C6EF362. The text is 36 characters and a
  // terminator, which fits the 40 bytes.
  const auto name = [](int i) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-5A5A-4000-8000-0000000000E5", unsigned(i) * 0x9E3779B1u);
    return std::string(text);
  };
  // Each file's data contains its own number, so a lookup that returned the wrong file of a chain
  // would show in the text.
  for (int i = 0; i < kFiles; ++i) manifest += "  file raw " + name(i) + " { data text \"file " + std::to_string(i) + "\" }\n";
  manifest += "  file raw CCCCCCCC-0000-4000-8000-0000000000C3 { data text \"charlie\" }\n}";
  Bytes v = Build(manifest);
  EFI_GUID pad_name;
  // Pad files carry a name of all 0xFF bytes. Free space can look the same, which is why the type
  // of what was found is asserted before it is edited.
  std::memset(&pad_name, 0xFF, sizeof(pad_name));
  const size_t pad = FileOffset(v, pad_name);
  ASSERT_EQ(FileAt(v, pad)->Type, EFI_FV_FILETYPE_FFS_PAD);
  std::memcpy(&v[pad], &kC, sizeof(kC));
  ResealFile(v, pad);

  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(Text(ReadWhole(fv, kC)), "charlie") << "the pad file of that name comes first but is no file";
  EXPECT_EQ(Text(ReadWhole(fv, kB)).substr(4), "bravo") << "behind its raw section's header";
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Text(ReadWhole(fv, Guid(name(i).c_str()))), "file " + std::to_string(i)) << name(i);
  }
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_TRUE(ReadWhole(fv, kD, &status).empty());
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ExpectSound(fv);

  // The checker sees a file that the index lost.
  auto* device = const_cast<VolumeDevice*>(OwnVolumeDevice(fv));
  ASSERT_NE(device, nullptr);
  UINTN chain = 0;
  while (device->NameChains[chain] == nullptr) ++chain;
  // The loop above ends because 302 files are indexed, so at least one chain is not empty.
  FileEntry* head = device->NameChains[chain];
  // Taking the head off its chain leaves the entry in the file list. Lookups by name would miss it
  // while listing still shows it, which is the disagreement the checker has to report.
  device->NameChains[chain] = head->NameNext;
  const char* why = "";
  EXPECT_FALSE(CheckVolumeDeviceInvariants(device, &why));
  EXPECT_STREQ(why, "a listed file is missing from the name index");
  // The entry's own NameNext was never touched, so putting the head back restores the whole chain
  // before the device is used again.
  device->NameChains[chain] = head;
}

TEST_F(VolumeFile, FilesStartBehindTheExtendedHeader) {
  const Bytes v = Build(R"(volume {
    name 6A1C3F20-93B1-4E6D-9F41-2C7D1E0B5A78
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "alpha" }
  })");
  std::vector<Listed> files;
  ASSERT_EQ(Scan(v, &files), EFI_SUCCESS);
  // The pad file that holds the extended header lies before the first file.
  EXPECT_EQ(Names(files), std::vector<EFI_GUID>{kA});
}

TEST_F(VolumeFile, GetNextFileFiltersByTypeAndNeverReportsPadFiles) {
  Bytes v = Build(R"(volume {
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { data text "alpha" }
    file driver BBBBBBBB-0000-4000-8000-0000000000B2 { align 4096 raw text "bravo" }
    file freeform CCCCCCCC-0000-4000-8000-0000000000C3 { fixed raw text "charlie" }
    file driver DDDDDDDD-0000-4000-8000-0000000000D4 { raw text "delta" }
  })");
  // A takes 24 + 5 = 29 bytes, and 29 % 8 is 5, so the next header starts 32 bytes after A's. If
  // A's size were a multiple of 8, the rounding would go untested.
  ASSERT_EQ(FfsFileSize(FileAt(v, FileOffset(v, kA))) % 8, 5u) << "B's header must be found by rounding up";
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
  ASSERT_NE(fv, nullptr);
  const std::vector<Listed> all = ListFiles(fv);
  ASSERT_EQ(Names(all), (std::vector<EFI_GUID>{kA, kB, kC, kD})) << "the alignment pad file is not reported";
  EXPECT_EQ(all[0].Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(all[0].Size, 5u);
  // The low bits of the attributes hold the alignment as a power of two: 4096 is 2^12. The
  // memory-mapped bit is added to them.
  EXPECT_EQ(all[1].Attributes, 12u | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED) << "4 KiB alignment is exponent 12";
  EXPECT_EQ(all[2].Attributes, EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(Names(ListFiles(fv, EFI_FV_FILETYPE_DRIVER)), (std::vector<EFI_GUID>{kB, kD}));
  EXPECT_TRUE(ListFiles(fv, EFI_FV_FILETYPE_PEIM).empty());
  EXPECT_TRUE(ListFiles(fv, EFI_FV_FILETYPE_FFS_PAD).empty()) << "a type above 0x0D finds nothing";

  // A type above 0x0D is refused before the key moves.
  UINT64 key = 0;
  // 0x0E is the first value above the range of types that can be asked for. Being refused must
  // leave the key at 0, so that the walk below still starts at the beginning.
  EFI_FV_FILETYPE type = 0x0E;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(key, 0u);
  // The end of the list: the key stays on the last entry.
  type = EFI_FV_FILETYPE_DRIVER;
  ASSERT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  // The type is both input and output: the call overwrites the filter with the type of the file it
  // found, so it is set again before each call.
  type = EFI_FV_FILETYPE_DRIVER;
  ASSERT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(name, kD);
  const UINT64 last = key;
  // Type 0 accepts any file, so the refusal below means that nothing at all follows D, not just
  // that no driver does.
  type = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(key, last);
  ExpectSound(fv);
}

TEST_F(VolumeFile, GetNextFileFollowsOnlyKeysItHandedOut) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(Build(kThreeFiles));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* other = Publish(Build(kFileD));
  ASSERT_NE(fv, nullptr);
  ASSERT_NE(other, nullptr);
  EFI_FV_FILETYPE type = 0;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  // Obtained properly from the other volume, so it is a live key there. It must still mean nothing
  // to this one.
  UINT64 foreign_key = 0;
  ASSERT_EQ(other->GetNextFile(other, &foreign_key, &type, &name, &attributes, &size), EFI_SUCCESS);
  UINT64 local = 0;
  // Three values that this volume never handed out: a key of another volume, the address of a
  // readable variable, and the small number 8. A key has to be recognised before it is followed,
  // since following the last one would access an invalid address.
  const UINT64 keys[] = {foreign_key, reinterpret_cast<UINT64>(&local), 8};
  for (UINT64 key : keys) {
    type = 0;
    EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_INVALID_PARAMETER);
  }
  UINT64 key = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, nullptr, &name, &attributes, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->GetNextFile(fv, nullptr, &type, &name, &attributes, &size), EFI_INVALID_PARAMETER);
  // An unaligned key is the caller's to place.
  UINT8 unaligned[9] = {};
  type = 0;
  // Nine zero bytes leave room for an 8-byte key starting at the second one. Its value is 0, so
  // the walk starts with A.
  EXPECT_EQ(fv->GetNextFile(fv, unaligned + 1, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(name, kA);
  // A key handed out before the last one is followed too.
  UINT64 first = 0;
  type = 0;
  ASSERT_EQ(fv->GetNextFile(fv, &first, &type, &name, &attributes, &size), EFI_SUCCESS);
  // The key is the whole position of a walk. The copy moves on twice, from A to C, while the
  // original still stands on A and therefore gives B next.
  UINT64 second = first;
  ASSERT_EQ(fv->GetNextFile(fv, &second, &type, &name, &attributes, &size), EFI_SUCCESS);
  ASSERT_EQ(fv->GetNextFile(fv, &second, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(name, kC);
  ASSERT_EQ(fv->GetNextFile(fv, &first, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(name, kB);
  ExpectSound(fv);
}

TEST_F(VolumeFile, ReadFileQueriesCopiesTruncatesAndAllocates) {
  const Bytes v = Build(R"(volume {
    file freeform AAAAAAAA-0000-4000-8000-0000000000A1 { align 16 raw fill 96 0x61 }
  })");
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
  ASSERT_NE(fv, nullptr);
  const Bytes data = ReadWhole(fv, kA);
  ASSERT_EQ(data.size(), 100u);  // one raw section: its 4-byte header and 96 bytes

  struct Case {
    const char* what;
    bool null_buffer;  // Buffer itself null: a query
    UINTN room;        // the caller's buffer (0 with a null *Buffer: allocate)
    bool allocate;
    EFI_STATUS want;
    UINTN copied;
  };
  // A null Buffer only asks for size, type and attributes; a null *Buffer asks for an allocation.
  // With 10 bytes of room, 10 are copied and the result is a warning, but the size reported is
  // still 100.
  const Case cases[] = {
      {"query", true, 0, false, EFI_SUCCESS, 0},
      {"10 bytes of room", false, 10, false, EFI_WARN_BUFFER_TOO_SMALL, 10},
      {"exactly enough", false, 100, false, EFI_SUCCESS, 100},
      {"more than enough", false, 300, false, EFI_SUCCESS, 100},
      {"callee allocates", false, 0, true, EFI_SUCCESS, 100},
  };
  for (const Case& c : cases) {
    // The one extra byte is a guard: with room for exactly 100 bytes, index 100 still exists and
    // must keep its 0xEE. It also keeps the array from being empty when the room is 0.
    Bytes room(c.room + 1, 0xEE);
    VOID* buffer = c.allocate ? nullptr : room.data();
    UINTN size = c.room;
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    // Starts as a value that no case expects, so the 0 checked below proves that the call wrote
    // it.
    UINT32 auth = 0xFFFF;
    EXPECT_EQ(fv->ReadFile(fv, &kA, c.null_buffer ? nullptr : &buffer, &size, &type, &attributes, &auth), c.want)
        << c.what;
    // The full size is reported in every case, also when fewer bytes were copied, so a caller can
    // come back with a large enough buffer.
    EXPECT_EQ(size, 100u) << c.what;
    EXPECT_EQ(type, EFI_FV_FILETYPE_FREEFORM) << c.what;
    // 16 bytes of alignment are exponent 4.
    EXPECT_EQ(attributes, 4u | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED) << c.what;
    EXPECT_EQ(auth, 0u) << c.what;
    if (c.null_buffer) {
      EXPECT_EQ(room, Bytes(1, 0xEE)) << c.what;
      continue;
    }
    const UINT8* got = static_cast<UINT8*>(buffer);
    EXPECT_EQ(Bytes(got, got + c.copied), Bytes(data.begin(), data.begin() + c.copied)) << c.what;
    if (c.allocate) {
      EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
    } else {
      EXPECT_EQ(room[c.copied], 0xEE) << c.what << ": nothing written past the copy";
    }
  }
  VOID* buffer = nullptr;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  EXPECT_EQ(fv->ReadFile(fv, &kB, &buffer, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadFile(fv, nullptr, &buffer, &size, &type, &attributes, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadFile(fv, &kA, &buffer, nullptr, &type, &attributes, &auth), EFI_INVALID_PARAMETER);
  ExpectSound(fv);
}

TEST_F(VolumeFile, MemoryMappedFilesAreServedFromPoolOnceReadOrChecksummed) {
  const Bytes v = Build(R"(volume {
    file raw AAAAAAAA-0000-4000-8000-0000000000A1 { checksum off data text "alpha" }
    file raw BBBBBBBB-0000-4000-8000-0000000000B2 { data text "bravo" }
  })");
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v, &base);
  ASSERT_NE(fv, nullptr);
  const VolumeDevice* device = OwnVolumeDevice(fv);
  // The file list is in volume order, so its first two links are the entries of A and B.
  const FileEntry* a = CONTAINER_OF(device->FileList.ForwardLink, FileEntry, Link);
  const FileEntry* b = CONTAINER_OF(device->FileList.ForwardLink->ForwardLink, FileEntry, Link);
  const auto* a_in_volume = reinterpret_cast<const UINT8*>(base + FileOffset(v, kA));
  EXPECT_EQ(a->OwnsCopy, 0) << "no data checksum: used in place until read";
  EXPECT_EQ(reinterpret_cast<const UINT8*>(a->FileHeader), a_in_volume);
  EXPECT_EQ(b->OwnsCopy, 1) << "the checksummed bytes are the ones served";

  // The first read of A moves it into a pool copy. It has to come before the volume is overwritten
  // below, because until then A is still used in place.
  EXPECT_EQ(Text(ReadWhole(fv, kA)), "alpha");
  EXPECT_EQ(a->OwnsCopy, 1);
  // What the volume holds afterwards no longer matters to either file.
  std::memset(reinterpret_cast<void*>(base + 0x48), 0x00, v.size() - 0x48);
  // Everything behind the 0x48-byte volume header is zero by now, so the text can only come from
  // the copy.
  EXPECT_EQ(Text(ReadWhole(fv, kA)), "alpha");
  EXPECT_EQ(Text(ReadWhole(fv, kB)), "bravo");
  ExpectSound(fv);
}

TEST_F(VolumeFile, ReadFileReportsTheVolumesAuthenticationStatusWhenItHasAParent) {
  const Bytes v = Build(kThreeFiles);
  EFI_HANDLE parent = core_test::InstallThroughTable(Guid("0A0A0A0A-0000-4000-8000-00000000000A"), nullptr);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v, nullptr, parent, EFI_AUTH_STATUS_IMAGE_SIGNED);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->ParentHandle, parent);
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  // A query without a buffer is enough, since the authentication status is reported there too.
  ASSERT_EQ(fv->ReadFile(fv, &kC, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(auth, EFI_AUTH_STATUS_IMAGE_SIGNED);
  // A flash driver's block protocol with a parent: its status is unknown, 0.
  FlashBlocks flash(v, {{8, 0x200}});
  // Has to be set before the protocol is installed, because the file layer looks at it on arrival.
  flash.Protocol()->ParentHandle = parent;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* flash_fv = FileProtocolOn(InstallFlash(flash));
  ASSERT_NE(flash_fv, nullptr);
  ASSERT_EQ(flash_fv->ReadFile(flash_fv, &kC, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  // The variable still held the signed status from the call before, so 0 was written by this one.
  EXPECT_EQ(auth, 0u);
}

TEST_F(VolumeFile, VolumeAttributesComeFromTheBlockProtocol) {
  const Bytes v = Build(kThreeFiles);
  // The memory-mapped bit is left out, so the flash answers EFI_UNSUPPORTED when asked for an
  // address and the volume is read block by block.
  FlashBlocks flash(v, {{8, 0x200}}, 0x0F0F0F0F & ~EFI_FVB2_MEMORY_MAPPED);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(InstallFlash(flash));
  ASSERT_NE(fv, nullptr);
  EFI_FV_ATTRIBUTES attributes = 0;
  ASSERT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
  // Bits 8 to 11 of the flash's value are not passed on: 0x0F0F0F0F comes back as 0x0F0F000F.
  EXPECT_EQ(attributes, 0x0F0F000Full & ~EFI_FVB2_MEMORY_MAPPED);
  // The file attribute follows the header, which says memory-mapped.
  EXPECT_EQ(ListFiles(fv)[0].Attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(fv->SetVolumeAttributes(fv, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(fv->WriteFile(fv, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_UNSUPPORTED);
  UINTN size = 0;
  EXPECT_EQ(fv->GetInfo(fv, &kA, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(fv->SetInfo(fv, &kA, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(fv->KeySize, 8u);

  Bytes unmapped = v;
  // Clears the bit in the header itself, which is where the attribute of the files comes from. The
  // flash reports the volume as not mapped in both halves of the test.
  HeaderOf(unmapped)->Attributes &= ~EFI_FVB2_MEMORY_MAPPED;
  ResealHeader(unmapped);
  FlashBlocks plain(unmapped, {{8, 0x200}});
  fv = FileProtocolOn(InstallFlash(plain));
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(ListFiles(fv)[0].Attributes, 0u);
}

TEST_F(VolumeFile, WithoutReadStatusNothingIsListedOrRead) {
  const Bytes v = Build(kThreeFiles);
  // The flash serves reads whatever it reports: the file layer still goes by
  // the attributes.
  FlashBlocks flash(v, {{8, 0x200}}, EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_ERASE_POLARITY);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(InstallFlash(flash));
  // The volume is still accepted and gets its protocol; the missing read status shows only when
  // the members are called.
  ASSERT_NE(fv, nullptr);
  UINT64 key = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_ACCESS_DENIED);
  UINT32 auth = 0;
  // The two members refuse differently: listing reports that access is denied, while reading A,
  // which the volume does hold, reports it as not found.
  EXPECT_EQ(fv->ReadFile(fv, &kA, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
}

TEST_F(VolumeFile, FlashVolumesAreReadOnceIntoACacheWholeBlockByBlock) {
  const Bytes v = Build(kThreeFiles);
  ASSERT_EQ(v.size(), 0x1000u);
  FlashBlocks flash(v, {{8, 0x200}});
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(InstallFlash(flash));
  ASSERT_NE(fv, nullptr);
  // The header (64 bytes, then the rest of it), then the rest of block 0 and
  // every later block whole. The dispatcher, told of the new file protocol,
  // then reads the header once more for the volume's name.
  const std::vector<FlashBlocks::ReadCall> reads = flash.Reads();
  // Two reads for the header, eight for the cache, one to a block, and two more by the dispatcher.
  ASSERT_EQ(reads.size(), 2u + 8u + 2u);
  EXPECT_EQ(reads[2].Lba, 0u);
  EXPECT_EQ(reads[2].Offset, 0x48u);
  // Block 0 is read only from where the 0x48-byte header ends, which leaves 0x1B8 bytes.
  EXPECT_EQ(reads[2].Bytes, 0x200u - 0x48u);
  // The cache read at index 3 is block 1 and the one at index 9 is block 7, the last of the eight.
  for (size_t i = 3; i < 10; ++i) {
    EXPECT_EQ(reads[i].Lba, i - 2);
    EXPECT_EQ(reads[i].Offset, 0u);
    EXPECT_EQ(reads[i].Bytes, 0x200u);
  }
  for (size_t i = 10; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].Lba, 0u);
    EXPECT_LE(reads[i].Offset + reads[i].Bytes, 0x48u) << "only the header is read again";
  }
  EXPECT_EQ(Names(ListFiles(fv)), (std::vector<EFI_GUID>{kA, kB, kC}));
  EXPECT_EQ(Text(ReadWhole(fv, kC)), "charlie");
  // The log was copied before the lookups, so any further call of the flash's Read would make the
  // two counts differ.
  EXPECT_EQ(flash.Reads().size(), reads.size()) << "lookups and reads never go back to the block protocol";
  ExpectSound(fv);
}

TEST_F(VolumeFile, FlashFailuresWhileFillingTheCacheLeaveNoFileProtocol) {
  const Bytes v = Build(kThreeFiles);
  struct Case {
    const char* what;
    int fail_from;
    int short_from;
    EFI_STATUS want;
  };
  // Reads 0 and 1 fetch the header, so index 2 is the first read for the cache, 4 is block 2 and 5
  // is block 3. Failing any earlier would test the header read instead.
  const Case cases[] = {
      {"the first cache read fails", 2, -1, EFI_NO_MEDIA},
      {"a later block read fails", 5, -1, EFI_NO_MEDIA},
      {"a block read delivers less", -1, 4, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    FlashBlocks flash(v, {{8, 0x200}});
    if (c.fail_from >= 0) flash.FailReadsFrom(c.fail_from, EFI_NO_MEDIA);
    // The read delivers 0x1F8 of 0x200 bytes and still reports success, so only comparing the byte
    // count reveals it.
    if (c.short_from >= 0) flash.ShortReadsFrom(c.short_from, 8);
    EXPECT_EQ(ScanThrough(flash.Protocol()), c.want) << c.what;
    // A second flash is needed because the faults go by the number of reads logged so far, and the
    // scan above has already used up the first one's.
    FlashBlocks installed(v, {{8, 0x200}});
    if (c.fail_from >= 0) installed.FailReadsFrom(c.fail_from, EFI_NO_MEDIA);
    if (c.short_from >= 0) installed.ShortReadsFrom(c.short_from, 8);
    EXPECT_EQ(FileProtocolOn(InstallFlash(installed)), nullptr) << c.what;
  }
}

// Headers that only a block protocol of someone else's can hand over: the
// core's own refuses them when it publishes a volume.
TEST_F(VolumeFile, ForeignHeadersThatPointOutsideTheVolumeAreRefusedWithoutReadingThere) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    bool mapped;
    uint64_t flash_blocks;  // of 0x200 bytes
  };
  // Unedited, FvLength is 0x1000. A map of 16 blocks of 0x200 bytes claims 0x2000, one of 4 blocks
  // only 0x800, and blocks of no bytes cover nothing, however many there are.
  const Case cases[] = {
      {"extended header past the end", [](Bytes& v) { HeaderOf(v)->ExtHeaderOffset = uint16_t(v.size() - 8); },
       false, 8},
      {"extended header inside the volume header", [](Bytes& v) { HeaderOf(v)->ExtHeaderOffset = 0x10; }, true, 8},
      {"a file smaller than its header",
       [](Bytes& v) {
         const size_t b = FileOffset(v, kB);
         // 10 bytes is less than the 24 of the header itself.
         SetSize24(FileAt(v, b)->Size, 10);
         ResealFile(v, b);
       },
       true, 8},
      {"a file running past the end",
       [](Bytes& v) {
         const size_t b = FileOffset(v, kB);
         // As long as the whole volume, although B starts well inside it.
         SetSize24(FileAt(v, b)->Size, 0x1000);
         ResealFile(v, b);
       },
       false, 8},
      {"a large header in the last 24 bytes",
       [](Bytes& v) {
         // C grows to end 24 bytes before the volume does; a header that says
         // it is 32 bytes long follows.
         const size_t c = FileOffset(v, kC);
         // C's end is moved to 0x1000 - 24 = 0xFE8, which is a multiple of 8, so the next header
         // is looked for exactly there.
         SetSize24(FileAt(v, c)->Size, uint32_t(v.size() - 24 - c));
         ResealFile(v, c);
         const Bytes d = Build(kFileD);
         std::memcpy(&v[v.size() - 24], &d[FileOffset(d, kD)], 24);
         FileAt(v, v.size() - 24)->Attributes |= FFS_ATTRIB_LARGE_FILE;
         // Large files are listed only in the newer file system, so the volume is turned into one.
         // The header is resealed in the loop after every edit.
         HeaderOf(v)->FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
       },
       true, 8},
      {"a block map past FvLength", [](Bytes& v) { HeaderOf(v)->BlockMap[0] = {16, 0x200}; }, false, 16},
      {"a block map short of FvLength", [](Bytes& v) { HeaderOf(v)->BlockMap[0] = {4, 0x200}; }, false, 8},
      {"blocks of no bytes in the map", [](Bytes& v) { HeaderOf(v)->BlockMap[0] = {5, 0}; }, false, 8},
      {"FvLength beyond the flash's blocks", [](Bytes& v) { HeaderOf(v)->FvLength = 0x2000; }, true, 8},
      {"FvLength beyond the flash's blocks, read through", [](Bytes& v) { HeaderOf(v)->FvLength = 0x2000; }, false,
       8},
      {"HeaderLength beyond FvLength", [](Bytes& v) { HeaderOf(v)->FvLength = 0x40; }, false, 8},
  };
  for (const Case& c : cases) {
    Bytes v = Build(kThreeFiles);
    ASSERT_EQ(v.size(), 0x1000u);
    c.edit(v);
    // With the sum correct again, the refusal has to come from checking the edited field and not
    // from a bad checksum.
    ResealHeader(v);
    // The flash holds exactly the image: AddressSanitizer sees any read past it.
    const EFI_FVB_ATTRIBUTES_2 attributes = EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY | (c.mapped ? EFI_FVB2_MEMORY_MAPPED : 0);
    // With 16 blocks the flash claims 0x2000 bytes and serves zeros past the image. Reading there
    // would succeed, so the refusal has to come from comparing the map with FvLength.
    FlashBlocks flash(v, {{c.flash_blocks, 0x200}}, attributes);
    EXPECT_EQ(ScanThrough(flash.Protocol()), EFI_VOLUME_CORRUPTED) << c.what;
    FlashBlocks installed(v, {{c.flash_blocks, 0x200}}, attributes);
    EXPECT_EQ(FileProtocolOn(InstallFlash(installed)), nullptr) << c.what;
  }
}

TEST_F(VolumeFile, MemoryMappedFlashIsReadInPlace) {
  const Bytes v = Build(kThreeFiles);
  FlashBlocks flash(v, {{8, 0x200}}, EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_MEMORY_MAPPED);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(InstallFlash(flash));
  ASSERT_NE(fv, nullptr);
  // The file layer reads the header, and so does the dispatcher after it.
  ASSERT_EQ(flash.Reads().size(), 4u);
  for (const FlashBlocks::ReadCall& read : flash.Reads()) {
    EXPECT_EQ(read.Lba, 0u);
    EXPECT_LE(read.Offset + read.Bytes, 0x48u) << "only the header is read through the protocol";
  }
  // The file area points into the flash's own bytes, right behind the 0x48-byte header; no cache
  // was filled.
  EXPECT_EQ(OwnVolumeDevice(fv)->FileAreaStart, flash.Image().data() + 0x48);
  EXPECT_EQ(Text(ReadWhole(fv, kA)), "alpha");
}

TEST_F(VolumeFile, AReinstalledBlockProtocolOnlyReplacesTheBlockAccess) {
  const Bytes v = Build(kThreeFiles);
  FlashBlocks first(v, {{8, 0x200}});
  // Differs from the first in both content and block layout, so a list rebuilt from it would show
  // D in place of A, B and C.
  FlashBlocks second(Build(kFileD), {{1, 0x1000}});
  const EFI_HANDLE h = InstallFlash(first);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(h);
  ASSERT_NE(fv, nullptr);
  ASSERT_EQ(ReinstallProtocolInterface(h, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                                       first.Protocol(), second.Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(FileProtocolOn(h), fv);
  EXPECT_EQ(OwnVolumeDevice(fv)->BlockAccess, second.Protocol());
  EXPECT_EQ(Names(ListFiles(fv)), (std::vector<EFI_GUID>{kA, kB, kC})) << "the list is not rebuilt";
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).size(), 1u);
}

TEST_F(VolumeFile, SomeoneElsesFileProtocolOnTheHandleIsLeftAlone) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL theirs{};
  // Installed first, so that the handle already has a file protocol when the block protocol
  // arrives on it.
  EFI_HANDLE h = core_test::InstallThroughTable(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &theirs);
  FlashBlocks flash(Build(kThreeFiles), {{8, 0x200}});
  ASSERT_EQ(InstallProtocolInterface(&h, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                                     EFI_NATIVE_INTERFACE, flash.Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(FileProtocolOn(h), &theirs);
  // Also shows that a protocol the core did not make is recognised as such and yields no device.
  EXPECT_EQ(OwnVolumeDevice(&theirs), nullptr);
}

TEST_F(VolumeFile, BlockProtocolsInstalledTogetherAllGetFileProtocols) {
  const Bytes v = Build(kThreeFiles);
  FlashBlocks one(v, {{8, 0x200}});
  FlashBlocks two(v, {{1, 0x1000}}, EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_MEMORY_MAPPED);
  // All bytes are 0xFF, so there is no valid volume header to find.
  FlashBlocks broken(Bytes(0x1000, 0xFF), {{1, 0x1000}});
  // Held back by the level, the notification then finds all three at once.
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_HANDLE a = InstallFlash(one);
  // The broken volume goes between the two good ones: giving up on it must not keep the one behind
  // it from being handled.
  const EFI_HANDLE b = InstallFlash(broken);
  const EFI_HANDLE c = InstallFlash(two);
  RestoreTPL(old);
  EXPECT_NE(FileProtocolOn(a), nullptr);
  EXPECT_EQ(FileProtocolOn(b), nullptr);
  EXPECT_NE(FileProtocolOn(c), nullptr);
}

TEST_F(VolumeFile, ReadSectionVetsTheLayoutOfTheFileData) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&, size_t data_at);
  };
  const Case cases[] = {
      // 32 bytes of data, one 30-byte section and 2 bytes up to the boundary.
      {"a last section that ends short of the data", [](Bytes& v, size_t d) { SetSize24(
           *reinterpret_cast<UINT8(*)[3]>(&v[d]), 30); }},
      {"a section smaller than its header", [](Bytes& v, size_t d) {
         // A section header takes 4 bytes, so a size of 2 cannot even cover the header.
         SetSize24(*reinterpret_cast<UINT8(*)[3]>(&v[d]), 2); }},
      {"a section past the data", [](Bytes& v, size_t d) {
         // 36 bytes are claimed where the file has only 32.
         SetSize24(*reinterpret_cast<UINT8(*)[3]>(&v[d]), 36); }},
      {"a large header cut off by the end",
       [](Bytes& v, size_t d) {
         // Sections of 8 and 20 bytes lead to offset 28, where only 4 of the 32 bytes are left.
         // The size written there says that the real size follows in the next 4 bytes, which lie
         // past the data.
         SetSize24(*reinterpret_cast<UINT8(*)[3]>(&v[d]), 8);
         SetSize24(*reinterpret_cast<UINT8(*)[3]>(&v[d + 8]), 20);
         SetSize24(*reinterpret_cast<UINT8(*)[3]>(&v[d + 28]), kLargeSectionSize);
       }},
  };
  for (const Case& c : cases) {
    Bytes v = Build(R"(volume {
      file freeform AAAAAAAA-0000-4000-8000-0000000000A1 { raw zeros 28 }
    })");
    const size_t a = FileOffset(v, kA);
    // The file header and one raw section, 4 + 28 bytes. The edits above count on these 32 bytes
    // of data.
    ASSERT_EQ(FfsFileSize(FileAt(v, a)), 24u + 32u);
    c.edit(v, a + 24);
    // Both checksums are made right again, so the scan accepts the file and the fault is left for
    // ReadSection to find.
    ResealFile(v, a);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v);
    // The scan does not look into the sections of a file, so such a volume is published as usual.
    ASSERT_NE(fv, nullptr) << c.what;
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(ReadWhole(fv, kA).size(), 32u) << c.what << ": the file itself stays readable";
  }
}

TEST_F(VolumeFile, ReadSectionRefusesRawFilesUnknownNamesAndMissingArguments) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(Build(kThreeFiles));
  ASSERT_NE(fv, nullptr);
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  // A exists, but a raw file has no sections, so it is answered like a name that is not in the
  // volume.
  EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, &kD, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_INVALID_PARAMETER);
  // Unlike ReadFile, where a null Buffer is a query, here it is an error.
  EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeFile, ReadSectionReadsThroughTheSectionLayer) {
  const Bytes v = Build(R"(volume {
    filesystem ffs3
    file driver AAAAAAAA-0000-4000-8000-0000000000A1 {
      depex "TRUE"
      raw text "first raw"
      raw text "large raw" large
      ui "Named"
    }
  })");
  EFI_HANDLE parent = core_test::InstallThroughTable(Guid("0A0A0A0A-0000-4000-8000-00000000000A"), nullptr);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Publish(v, nullptr, parent, EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
  ASSERT_NE(fv, nullptr);
  const Bytes data = ReadWhole(fv, kA);

  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  // Asking for the whole stream ignores the instance number: 7 is far beyond the sections of this
  // file and the call still succeeds.
  ASSERT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_ALL, 7, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size), data) << "the whole stream";
  EXPECT_EQ(auth, EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);

  // The pointer still refers to freed pool and would be taken as a buffer of the caller's. Null
  // asks for a new allocation.
  buffer = nullptr;
  // Instances count from 0, so 1 is the second raw section, the one with the large header.
  ASSERT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 1, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "large raw") << "large headers in FFS3";
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);

  char small[4] = {};
  buffer = small;
  size = sizeof(small);
  EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  // "first raw" has 9 characters. The full size is reported although only the 4 that fit were
  // copied.
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(std::string(small, 4), "firs");
  EXPECT_EQ(auth, EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
  buffer = nullptr;
  EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  ExpectSound(fv);

  // The same file in a volume of the older file system: the large section is not found.
  Bytes older = v;
  // The file stays as it is and only the volume's file system changes, so the large section header
  // is still there but is no longer accepted as a raw section.
  HeaderOf(older)->FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  ResealHeader(older);
  fv = Publish(older);
  ASSERT_NE(fv, nullptr);
  buffer = nullptr;
  EXPECT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_RAW, 1, &buffer, &size, &auth), EFI_NOT_FOUND);
  buffer = nullptr;
  // The name section lies behind the large one, so that one is stepped over and does not end the
  // search.
  ASSERT_EQ(fv->ReadSection(fv, &kA, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
}

}  // namespace
}  // namespace fvtest
