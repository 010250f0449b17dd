// The block layer: publication of volumes in memory (header checks, the
// alignment rule by memory type, the device paths), the block protocol's
// members and their block arithmetic, the readers through any block
// protocol, ProcessFirmwareVolume and the hand-off list's volumes.
#include <sys/mman.h>

#include "fv/volume_env.h"
#include "image/device_path.h"

namespace fvtest {
namespace {

// One run of blocks gives this volume a header of 0x48 bytes: 56 fixed, 8 for the run and 8 for
// the entry that ends the map. Tests that edit the map or HeaderLength count on that. It has no
// name, so its device path is made from its address range.
constexpr const char* kPlainVolume = R"(volume {
  block-size 0x1000
  file raw 11111111-2222-4333-8444-555555555501 { data text "first file" }
  file raw 11111111-2222-4333-8444-555555555502 { data fill 0x1800 0x5A }
})";

// Runs of {4 x 0x1000} and {2 x 0x800}: a volume of 0x5000 bytes in 6 blocks.
constexpr const char* kTwoRuns = R"(volume {
  block-map 4 0x1000
  block-map 2 0x800
  file raw 11111111-2222-4333-8444-555555555503 { data fill 0x4000 0x33 }
})";

// The name replaces the address range in the device path, so two copies of this volume at
// different addresses still get equal paths.
constexpr const char* kNamedVolume = R"(volume {
  name 6A1C3F20-93B1-4E6D-9F41-2C7D1E0B5A77
  file raw 11111111-2222-4333-8444-555555555504 { data text "named" }
})";

// Fills every byte with its offset's low byte, so that any misplaced copy shows.
void Pattern(Bytes& v, size_t from) {
  // The value is (7 * i + 3) mod 256, so offset 0x1000 holds 3 and 0x1001 holds 10. As 7 is odd,
  // 256 neighbouring bytes all differ, and a copy shifted by less than that shows. Bytes before
  // from keep their contents, which lets a caller spare the header.
  for (size_t i = from; i < v.size(); ++i) v[i] = uint8_t(i * 7 + 3);
}

class VolumeBlock : public VolumeTest {
 protected:
  // Publishing needs a running core, so it boots before each test body. Tests that must prepare
  // hand-off volumes first cannot use this fixture.
  void SetUp() override { Boot(); }

  // The core's block protocol over a volume placed in memory, published.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Publish(const Bytes& v, EFI_PHYSICAL_ADDRESS* base = nullptr) {
    // The base is handed out even when publication fails. A failure is recorded without stopping
    // the test and yields null, so callers check the result with ASSERT_NE before using it.
    const EFI_PHYSICAL_ADDRESS at = PlaceInMemory(v);
    if (base != nullptr) *base = at;
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(ProduceVolumeBlockDevice(at, v.size(), nullptr, 0, &h), EFI_SUCCESS);
    return h != nullptr ? BlockProtocolOn(h) : nullptr;
  }
};

// Memory the GCD describes as memory-mapped I/O, as reserved, and not at all,
// above the arena: the alignment rule asks the GCD about misaligned bases.
class VolumeAlignment : public VolumeBlock {
 protected:
  // Each kind gets eight 64 KiB slots: a volume published at one address
  // keeps its device path, which a second volume there would repeat.
  static constexpr uint64_t kWindow = 0x50000000;
  // Eight slots of 0x10000 bytes make 0x80000. The kinds therefore start at 0x50000000, 0x50080000
  // and 0x50100000, and the whole window ends at 0x50180000.
  static constexpr uint64_t kKindSize = 0x80000;
  static constexpr uint64_t kMmio = kWindow;
  static constexpr uint64_t kReserved = kWindow + kKindSize;
  static constexpr uint64_t kNonExistent = kWindow + 2 * kKindSize;

  void SetUp() override {
    VolumeBlock::SetUp();
    // The tests copy volumes to these addresses and the core reads them there, so real memory must
    // back all three kinds, whatever the GCD says of them. MAP_FIXED_NOREPLACE fails instead of
    // replacing a mapping already in place.
    void* p = mmap(reinterpret_cast<void*>(kWindow), 3 * kKindSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know the flag takes the address as a mere hint and may map elsewhere,
    // so the result is compared with the exact address, not just with MAP_FAILED.
    ASSERT_EQ(p, reinterpret_cast<void*>(kWindow));
    // Only the first two kinds are described to the GCD. The range at kNonExistent is left out on
    // purpose, as the case where the GCD has nothing to say.
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kMmio, kKindSize, EFI_MEMORY_UC), EFI_SUCCESS);
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kReserved, kKindSize, EFI_MEMORY_UC), EFI_SUCCESS);
  }
  void TearDown() override { munmap(reinterpret_cast<void*>(kWindow), 3 * kKindSize); }
};

TEST_F(VolumeAlignment, MisalignedBasesAreAcceptedOnlyInSystemMemory) {
  struct Case {
    const char* what;
    uint32_t alignment_field;  // 2^n
    bool weird;
    const char* where;  // system, mmio, reserved, none
    uint64_t shift;     // from a 64 KiB boundary
    EFI_STATUS want;
  };
  // The needed alignment is 2^n bytes but never below 8. Field 16 asks for 0x10000, so a shift of
  // 8 breaks it; field 4 asks for 16, so 8 breaks it too; fields 0 and 3 both accept 8, while a
  // shift of 4 fails even for field 0. A misaligned base passes only in system memory, or anywhere
  // when the weird alignment bit is set.
  const Case cases[] = {
      {"64 KiB volume, misaligned in system memory", 16, false, "system", 8, EFI_SUCCESS},
      {"64 KiB volume, misaligned in MMIO", 16, false, "mmio", 8, EFI_VOLUME_CORRUPTED},
      {"64 KiB volume, misaligned in reserved space", 16, false, "reserved", 8, EFI_VOLUME_CORRUPTED},
      {"64 KiB volume, misaligned where the GCD has nothing", 16, false, "none", 8, EFI_VOLUME_CORRUPTED},
      {"64 KiB volume, aligned in MMIO", 16, false, "mmio", 0, EFI_SUCCESS},
      {"field 0 needs only 8 bytes", 0, false, "mmio", 8, EFI_SUCCESS},
      {"field 3 needs only 8 bytes", 3, false, "mmio", 8, EFI_SUCCESS},
      {"field 0 still needs 8 bytes", 0, false, "mmio", 4, EFI_VOLUME_CORRUPTED},
      {"field 4 needs 16 bytes", 4, false, "mmio", 8, EFI_VOLUME_CORRUPTED},
      {"weird alignment at an odd address", 16, true, "mmio", 1, EFI_SUCCESS},
      {"weird alignment where the GCD has nothing", 16, true, "none", 3, EFI_SUCCESS},
  };
  // Counts the volumes placed outside system memory, across all three kinds. The ninth and tenth
  // wrap to slots 0 and 1: the MMIO one lands at 0x50000001, where the earlier volume at
  // 0x50000008 was refused and left no device path, and the other at 0x50110003, a slot of its
  // kind not used before.
  uint64_t slot = 0;
  for (const Case& c : cases) {
    Bytes v = Build(kPlainVolume);
    EFI_FIRMWARE_VOLUME_HEADER* h = HeaderOf(v);
    // Both the alignment field and the weird bit are cleared first, since OR alone would mix the
    // case's values with those the builder set.
    h->Attributes = (h->Attributes & ~(EFI_FVB2_ALIGNMENT | EFI_FVB2_WEIRD_ALIGNMENT)) |
                    (c.alignment_field << EFI_FVB2_ALIGNMENT_SHIFT) | (c.weird ? EFI_FVB2_WEIRD_ALIGNMENT : 0);
    // The checksum covers the attributes just changed. Without a new one the file layer would
    // refuse the volume, and the accepted cases would find no file protocol.
    ResealHeader(v);
    EFI_PHYSICAL_ADDRESS base = 0;
    const std::string where = c.where;
    if (where == "system") {
      base = PlaceInMemory(v, c.shift);
    } else {
      base = (where == "mmio" ? kMmio : where == "reserved" ? kReserved : kNonExistent) + (slot++ % 8) * 0x10000 +
             c.shift;
      // These addresses lie outside the arena PlaceInMemory draws from, so the image is copied by
      // hand. A slot has room for it, as the image is far smaller than 64 KiB.
      std::memcpy(reinterpret_cast<void*>(base), v.data(), v.size());
    }
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(ProduceVolumeBlockDevice(base, v.size(), nullptr, 0, &handle), c.want) << c.what;
    // The handle must be set exactly when the call succeeds, so a refusal that still hands one out
    // is caught as well.
    EXPECT_EQ(handle != nullptr, c.want == EFI_SUCCESS) << c.what;
    // An accepted volume is read through at its odd base like any other.
    if (c.want == EFI_SUCCESS) {
      const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FileProtocolOn(handle);
      ASSERT_NE(fv, nullptr) << c.what;
      EXPECT_EQ(ReadWhole(fv, Guid("11111111-2222-4333-8444-555555555501")), Bytes({'f', 'i', 'r', 's', 't', ' ',
                                                                                    'f', 'i', 'l', 'e'}))
          << c.what;
    }
  }
}

TEST_F(VolumeBlock, HeaderFaultsAreRefusedBeforeAnythingIsInstalled) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    // With 8, the length given ends 8 bytes before FvLength does. With 0, the length matches the
    // image and only the edited header can cause the refusal.
    UINT64 short_by;  // the length passed is the image's size less this
    EFI_STATUS want;
  };
  // Each edit breaks one rule and the checksum is then renewed, so it is not the checksum that
  // gets the volume refused. The last ExtHeaderOffset case leaves 19 bytes before the volume's
  // end, one fewer than the 20 of an extended header (a 16-byte GUID and a 4-byte size).
  const Case cases[] = {
      {"signature", [](Bytes& v) { HeaderOf(v)->Signature ^= 1; }, 0, EFI_VOLUME_CORRUPTED},
      {"HeaderLength 63", [](Bytes& v) { HeaderOf(v)->HeaderLength = 63; }, 0, EFI_VOLUME_CORRUPTED},
      // 64 bytes hold the first run but not the entry that ends the map.
      {"HeaderLength 64", [](Bytes& v) { HeaderOf(v)->HeaderLength = 64; }, 0, EFI_VOLUME_CORRUPTED},
      {"HeaderLength above FvLength",
       [](Bytes& v) {
         // FvLength shrinks to 0x40 while the header claims 0x48 bytes, so the header would reach
         // 8 bytes past its own volume.
         HeaderOf(v)->FvLength = 0x40;
         HeaderOf(v)->HeaderLength = 0x48;
       },
       0, EFI_VOLUME_CORRUPTED},
      {"blocks short of FvLength", [](Bytes& v) { HeaderOf(v)->BlockMap[0].NumBlocks -= 1; }, 0,
       EFI_VOLUME_CORRUPTED},
      {"map without its ending entry",
       [](Bytes& v) {
         // The map starts at 0x38, behind 56 fixed bytes. Entry 1 sits at 0x40 and is the last
         // that a HeaderLength of 0x48 covers, so overwriting it leaves no ending entry inside the
         // header.
         auto* map = reinterpret_cast<EFI_FV_BLOCK_MAP_ENTRY*>(&v[0x38]);
         map[1] = {1, 0x1000};  // the header's last entry no longer ends it
       },
       0, EFI_VOLUME_CORRUPTED},
      {"a block table larger than the pool",
       [](Bytes& v) {
         auto* map = reinterpret_cast<EFI_FV_BLOCK_MAP_ENTRY*>(&v[0x38]);
         // These blocks do not add up to FvLength either, yet the status wanted is the one for the
         // table of 0xFFFFFFFF blocks that cannot be allocated, not the one for the mismatch.
         map[0] = {0xFFFFFFFF, 0xFFFFFFFF};
       },
       0, EFI_OUT_OF_RESOURCES},
      {"ExtHeaderOffset inside the header", [](Bytes& v) { HeaderOf(v)->ExtHeaderOffset = 0x40; }, 0,
       EFI_VOLUME_CORRUPTED},
      {"ExtHeaderOffset too close to the end",
       [](Bytes& v) { HeaderOf(v)->ExtHeaderOffset = uint16_t(HeaderOf(v)->FvLength - 19); }, 0,
       EFI_VOLUME_CORRUPTED},
      {"FvLength beyond the length given", [](Bytes&) {}, 8, EFI_VOLUME_CORRUPTED},
      {"fewer bytes than a header", [](Bytes&) {}, 0, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    Bytes v = Build(kPlainVolume);
    c.edit(v);
    ResealHeader(v);
    const EFI_PHYSICAL_ADDRESS base = PlaceInMemory(v);
    // Counted anew for each case, so a block protocol left installed by a refused volume is
    // charged to the case that left it.
    const size_t handles_before = HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID).size();
    // 63 is one byte short of the 64-byte header structure. The case is recognised by its text, so
    // the string here and the one in the table must change together.
    const UINT64 length = std::string(c.what) == "fewer bytes than a header" ? 63 : v.size() - c.short_by;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(ProduceVolumeBlockDevice(base, length, nullptr, 0, &handle), c.want) << c.what;
    EXPECT_EQ(handle, nullptr) << c.what;
    EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID).size(), handles_before) << c.what;
  }
}

TEST_F(VolumeBlock, VolumeEndPastTheAddressSpaceIsOutOfResources) {
  Bytes v = Build(kPlainVolume);
  const EFI_PHYSICAL_ADDRESS base = PlaceInMemory(v);
  // The base is needed to compute this, so the header is edited after placement and copied over
  // again below. FvLength becomes 2^64 + 1 - base, which puts the last byte, base + FvLength - 1,
  // at exactly 2^64.
  HeaderOf(v)->FvLength = ~UINT64{0} - base + 2;  // the last byte would be at 2^64
  ResealHeader(v);
  std::memcpy(reinterpret_cast<void*>(base), v.data(), v.size());
  // The largest possible length is passed so that FvLength still fits in it and the comparison
  // with the given length cannot refuse first. The block map no longer matches FvLength either, so
  // the status also shows that the range check wins over that one.
  EXPECT_EQ(ProduceVolumeBlockDevice(base, ~UINT64{0}, nullptr, 0, nullptr), EFI_OUT_OF_RESOURCES);
}

TEST_F(VolumeBlock, GetBlockSizeReportsTheRunOfTheBlockAndWhatIsLeftOfIt) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(Build(kTwoRuns));
  ASSERT_NE(fvb, nullptr);
  EXPECT_EQ(OwnVolumeBlockDevice(fvb)->BlockCount, 6u);
  struct Case {
    EFI_LBA lba;
    EFI_STATUS want;
    UINTN size;
    UINTN count;
  };
  // The count includes the block asked about and stops at the end of its run: block 3 is the last
  // of four, so 4 - 3 = 1 is left, and blocks 4 and 5 count down the second run. Block 6 is one
  // past the end.
  const Case cases[] = {{0, EFI_SUCCESS, 0x1000, 4}, {3, EFI_SUCCESS, 0x1000, 1}, {4, EFI_SUCCESS, 0x800, 2},
                        {5, EFI_SUCCESS, 0x800, 1},  {6, EFI_INVALID_PARAMETER, 0, 0}};
  for (const Case& c : cases) {
    UINTN size = 0, count = 0;
    EXPECT_EQ(fvb->GetBlockSize(fvb, c.lba, &size, &count), c.want) << "Lba " << c.lba;
    if (c.want != EFI_SUCCESS) continue;
    EXPECT_EQ(size, c.size) << "Lba " << c.lba;
    EXPECT_EQ(count, c.count) << "Lba " << c.lba;
  }
}

TEST_F(VolumeBlock, GetBlockSizeStaysInsideTheVettedMapWhenTheHeaderChangesLater) {
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(Build(kTwoRuns), &base);
  ASSERT_NE(fvb, nullptr);
  // Someone writes the volume's header: the map now ends after one block.
  auto* map = reinterpret_cast<EFI_FV_BLOCK_MAP_ENTRY*>(base + 0x38);
  // Read from the live header, this map would put block 5 past the end. The answer must still be
  // that of the map checked at publication, the last block of the 0x800 run.
  map[0] = {1, 0x1000};
  map[1] = {0, 0};
  UINTN size = 0, count = 0;
  ASSERT_EQ(fvb->GetBlockSize(fvb, 5, &size, &count), EFI_SUCCESS);
  EXPECT_EQ(size, 0x800u);
  EXPECT_EQ(count, 1u);
}

TEST_F(VolumeBlock, ReadStopsAtTheEndOfItsBlock) {
  Bytes v = Build(kTwoRuns);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(v, &base);
  ASSERT_NE(fvb, nullptr);
  Pattern(v, 0x1000);  // leave the header and the first block as they are
  // Publication is over, so the pattern goes straight into the published memory. Reads are served
  // from there, and v serves as the expected contents.
  std::memcpy(reinterpret_cast<void*>(base), v.data(), v.size());
  struct Case {
    EFI_LBA lba;
    UINTN offset;
    UINTN asked;
    EFI_STATUS want;
    UINTN delivered;
    size_t from;  // volume offset of the first byte delivered
  };
  // Blocks 0 to 3 start at multiples of 0x1000, block 4 at 0x4000 and block 5 at 0x4800, so
  // 5/0x7FF is the byte at 0x4FFF. Reading nothing at the very end of a block succeeds, but asking
  // for one byte there does not. In the last row 0x10 + (2^64 - 1) wraps to 0xF, which a plain sum
  // would take for a read inside the block; 0xFF0 bytes must come instead.
  const Case cases[] = {
      {1, 0xFF0, 0x20, EFI_BAD_BUFFER_SIZE, 0x10, 0x1FF0},
      {1, 0x100, 0x20, EFI_SUCCESS, 0x20, 0x1100},
      {4, 0, 0x800, EFI_SUCCESS, 0x800, 0x4000},
      {5, 0x7FF, 0x10, EFI_BAD_BUFFER_SIZE, 1, 0x4FFF},
      {1, 0x1000, 0, EFI_SUCCESS, 0, 0},
      {1, 0x1000, 1, EFI_BAD_BUFFER_SIZE, 0, 0},
      {1, 0x1001, 1, EFI_BAD_BUFFER_SIZE, 0, 0},
      {6, 0, 1, EFI_BAD_BUFFER_SIZE, 0, 0},
      {2, 0x10, ~UINTN{0}, EFI_BAD_BUFFER_SIZE, 0xFF0, 0x2010},  // Offset + NumBytes wraps
  };
  for (const Case& c : cases) {
    // 0xEE marks bytes not written. No case delivers more than 0xFF0 bytes, so the check of the
    // byte behind the count stays inside the buffer.
    std::vector<UINT8> buffer(0x1000, 0xEE);
    UINTN n = c.asked;
    EXPECT_EQ(fvb->Read(fvb, c.lba, c.offset, &n, buffer.data()), c.want) << c.lba << "/" << c.offset;
    EXPECT_EQ(n, c.delivered) << c.lba << "/" << c.offset;
    EXPECT_EQ(std::memcmp(buffer.data(), v.data() + c.from, c.delivered), 0) << c.lba << "/" << c.offset;
    EXPECT_EQ(buffer[c.delivered], 0xEE) << "nothing past the count";
  }
}

TEST_F(VolumeBlock, MembersReportAttributesAndRefuseChanges) {
  Bytes v = Build(kPlainVolume);
  // The bit is set in the image so that its absence from GetAttributes shows the core masking it,
  // not a volume that never had it.
  HeaderOf(v)->Attributes |= EFI_FVB2_WRITE_STATUS;
  ResealHeader(v);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(v, &base);
  ASSERT_NE(fvb, nullptr);
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  ASSERT_EQ(fvb->GetAttributes(fvb, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, HeaderOf(v)->Attributes & ~EFI_FVB2_WRITE_STATUS);
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
  EXPECT_EQ(address, base);
  UINTN n = 1;
  UINT8 byte = 0;
  EXPECT_EQ(fvb->SetAttributes(fvb, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &n, &byte), EFI_UNSUPPORTED);
  // EraseBlocks takes a variable argument list, where nothing converts an argument to the type
  // expected. The block number and the count are therefore given their exact types, and the
  // terminator ends the list.
  EXPECT_EQ(fvb->EraseBlocks(fvb, EFI_LBA{0}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_UNSUPPORTED);
  EXPECT_EQ(fvb->ParentHandle, nullptr);
}

TEST_F(VolumeBlock, VolumeWithoutReadStatusOrMappingRefusesReadsAndAddress) {
  Bytes v = Build(kPlainVolume);
  // Each bit guards one member: without read status Read is denied, and without memory mapping
  // GetPhysicalAddress is unsupported. The renewed checksum leaves the denied read as the reason
  // why no file protocol appears.
  HeaderOf(v)->Attributes &= ~(EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED);
  ResealHeader(v);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(v);
  ASSERT_NE(fvb, nullptr);
  UINT8 buffer[16];
  UINTN n = sizeof(buffer);
  EXPECT_EQ(fvb->Read(fvb, 0, 0, &n, buffer), EFI_ACCESS_DENIED);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_UNSUPPORTED);
  EXPECT_EQ(FileProtocolOn(OwnVolumeBlockDevice(fvb)->Handle), nullptr) << "an unreadable header gets no file protocol";
}

TEST_F(VolumeBlock, MembersRefuseNullOutputsAndForeignInstances) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(Build(kPlainVolume));
  ASSERT_NE(fvb, nullptr);
  UINTN a = 0, b = 0;
  EXPECT_EQ(fvb->GetAttributes(fvb, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb->GetPhysicalAddress(fvb, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb->GetBlockSize(fvb, 0, nullptr, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb->Read(fvb, 0, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A count of 4 makes the null buffer the only thing wrong with the next call.
  a = 4;
  EXPECT_EQ(fvb->Read(fvb, 0, 0, &a, nullptr), EFI_INVALID_PARAMETER);
  // A copy of the instance is not a record of the core's.
  struct {
    // The fields ahead of the protocol give code that steps back from an instance to its record
    // something valid to land on, and a zero signature to find there.
    UINT64 Signature = 0;
    EFI_HANDLE Handle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol{};
  } forged;
  forged.Protocol = *fvb;
  // The call goes through the genuine member with a foreign instance, so the refusal has to come
  // from the member's own check.
  EXPECT_EQ(fvb->GetBlockSize(&forged.Protocol, 0, &a, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OwnVolumeBlockDevice(&forged.Protocol), nullptr);
}

TEST_F(VolumeBlock, ReadAcrossBlocksLeavesThePositionBehindTheRun) {
  Bytes v = Build(kTwoRuns);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(v, &base);
  ASSERT_NE(fvb, nullptr);
  Pattern(v, 0x100);
  std::memcpy(reinterpret_cast<void*>(base), v.data(), v.size());
  struct Case {
    EFI_LBA lba;
    UINTN offset;
    UINTN count;
    EFI_LBA end_lba;
    UINTN end_offset;
    size_t from;
  };
  // The end position is the byte behind the run. For 1/0x10 and 0x3C00 bytes, 0x1010 + 0x3C00 =
  // 0x4C10, which is block 5 at 0x410. A run that ends exactly with a later block moves on to the
  // next block at 0, even to block 6 behind the volume; one that ends with the block it began in
  // stays there, so 2/0xFFF plus one byte gives 2/0x1000.
  const Case cases[] = {
      {0, 0xFE0, 0x30, 1, 0x10, 0xFE0},      // into the next block
      {0, 0x10, 0x20, 0, 0x30, 0x10},        // inside one block
      {0, 0, 0x2000, 2, 0, 0},               // exactly two whole blocks
      {3, 0x800, 0x1000, 5, 0, 0x3800},      // into the second run, which ends with it
      {1, 0x10, 0x3C00, 5, 0x410, 0x1010},   // across both runs
      {0, 0, 0x5000, 6, 0, 0},               // the whole volume
      {2, 0xFFF, 1, 2, 0x1000, 0x2FFF},      // the last byte of a block
  };
  for (const Case& c : cases) {
    Bytes buffer(c.count);
    EFI_LBA lba = c.lba;
    UINTN offset = c.offset;
    ASSERT_EQ(ReadAcrossBlocks(fvb, &lba, &offset, c.count, buffer.data()), EFI_SUCCESS) << c.lba << "/" << c.offset;
    EXPECT_EQ(lba, c.end_lba) << c.lba << "/" << c.offset;
    EXPECT_EQ(offset, c.end_offset) << c.lba << "/" << c.offset;
    EXPECT_EQ(buffer, Bytes(v.begin() + c.from, v.begin() + c.from + c.count)) << c.lba << "/" << c.offset;
  }
  EFI_LBA lba = 4;
  UINTN offset = 0;
  // Blocks 4 and 5 hold 0x1000 bytes together, so the last byte asked for falls in block 6, which
  // does not exist.
  Bytes buffer(0x1001);
  EXPECT_EQ(ReadAcrossBlocks(fvb, &lba, &offset, buffer.size(), buffer.data()), EFI_INVALID_PARAMETER)
      << "past the last block, GetBlockSize refuses";
}

TEST_F(VolumeBlock, ReadAcrossBlocksPassesOnReadFailuresAndRefusesShortOrEmptyBlocks) {
  Bytes v = Build(kTwoRuns);
  // The header is overwritten too, which does no harm here: this image is never published, only
  // read as plain bytes through the simulated flash.
  Pattern(v, 0);
  struct Case {
    const char* what;
    std::vector<FlashBlocks::Run> runs;
    int fail_from;
    int short_from;
    EFI_STATUS want;
  };
  // 0x280 bytes from offset 0x20: with 0x100-byte blocks, the rest of block
  // 0 (read 0), block 1 whole (read 1) and the start of block 2 (read 2).
  const Case cases[] = {
      {"a sound flash", {{0x50, 0x100}}, -1, -1, EFI_SUCCESS},
      {"a failing first read", {{5, 0x1000}}, 0, -1, EFI_NO_MEDIA},
      {"a first read that claims success for less", {{5, 0x1000}}, -1, 0, EFI_DEVICE_ERROR},
      {"a failing whole-block read", {{0x50, 0x100}}, 1, -1, EFI_NO_MEDIA},
      {"a whole-block read that delivers less", {{0x50, 0x100}}, -1, 1, EFI_DEVICE_ERROR},
      {"a failing read of the rest", {{0x50, 0x100}}, 2, -1, EFI_NO_MEDIA},
      {"a read of the rest that delivers less", {{0x50, 0x100}}, -1, 2, EFI_DEVICE_ERROR},
      {"blocks of no bytes", {{1, 0x40}, {4, 0}}, -1, -1, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    FlashBlocks flash(v, c.runs);
    if (c.fail_from >= 0) flash.FailReadsFrom(c.fail_from, EFI_NO_MEDIA);
    if (c.short_from >= 0) flash.ShortReadsFrom(c.short_from, 1);
    EFI_LBA lba = 0;
    UINTN offset = 0x20;
    Bytes buffer(0x280);
    EXPECT_EQ(ReadAcrossBlocks(flash.Protocol(), &lba, &offset, buffer.size(), buffer.data()), c.want) << c.what;
    if (c.want != EFI_SUCCESS) continue;
    EXPECT_EQ(buffer, Bytes(v.begin() + 0x20, v.begin() + 0x2A0));
    EXPECT_EQ(lba, 2u);
    EXPECT_EQ(offset, 0xA0u);
  }
}

TEST_F(VolumeBlock, ReadVolumeHeaderCopiesTheWholeHeaderThroughAnyBlockSize) {
  Bytes v = Build(kTwoRuns);
  // The header takes 0x50 bytes, 56 fixed and three map entries of 8. It thus spans five blocks of
  // 0x10, a block of 0x40 and part of the next, or a fraction of a single block.
  for (uint64_t block : {uint64_t{0x10}, uint64_t{0x40}, uint64_t{0x5000}}) {
    FlashBlocks flash(v, {{0x5000 / block, block}});
    EFI_FIRMWARE_VOLUME_HEADER* copy = nullptr;
    ASSERT_EQ(ReadVolumeHeader(flash.Protocol(), &copy), EFI_SUCCESS) << block;
    EXPECT_EQ(copy->HeaderLength, 0x50u);
    EXPECT_EQ(std::memcmp(copy, v.data(), copy->HeaderLength), 0) << block;
    EXPECT_TRUE(VolumeHeaderChecksumHolds(copy));
    // The copy comes from pool and belongs to the caller, who has to free it.
    EXPECT_EQ(FreePool(copy), EFI_SUCCESS);
  }
}

TEST_F(VolumeBlock, ReadVolumeHeaderRefusesForeignHeadersBeforeReadingBehindThem) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
  };
  const Case cases[] = {
      {"signature", [](Bytes& v) { HeaderOf(v)->Signature = 0; }},
      {"file system", [](Bytes& v) { HeaderOf(v)->FileSystemGuid.Data1 ^= 1; }},
      {"HeaderLength 40", [](Bytes& v) { HeaderOf(v)->HeaderLength = 40; }},
      {"HeaderLength 63", [](Bytes& v) { HeaderOf(v)->HeaderLength = 63; }},
  };
  for (const Case& c : cases) {
    Bytes v = Build(kPlainVolume);
    c.edit(v);
    // Small blocks make an excessive read visible: anything behind byte 64 needs a block number of
    // 4 or more, which the log then holds.
    FlashBlocks flash(v, {{0x300, 0x10}});
    // A non-null start value proves that a refusal clears the output instead of leaving it as it
    // was.
    EFI_FIRMWARE_VOLUME_HEADER* copy = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(1);
    EXPECT_EQ(ReadVolumeHeader(flash.Protocol(), &copy), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(copy, nullptr) << c.what;
    for (const FlashBlocks::ReadCall& r : flash.Reads()) {
      // The log holds the count asked for, but a read stops at the end of its block, so the count
      // is cut to what the block still has. Block 3 at offset 0 gives at most 0x30 + 0x10 = 64.
      const UINT64 end = r.Lba * 0x10 + r.Offset + std::min<UINT64>(r.Bytes, 0x10 - r.Offset);
      EXPECT_LE(end, 64u) << c.what << ": only the fixed part is read";
    }
  }
  // The checksum is left to the caller.
  Bytes v = Build(kPlainVolume);
  HeaderOf(v)->Checksum ^= 0x100;
  FlashBlocks flash(v, {{3, 0x1000}});
  EFI_FIRMWARE_VOLUME_HEADER* copy = nullptr;
  ASSERT_EQ(ReadVolumeHeader(flash.Protocol(), &copy), EFI_SUCCESS);
  EXPECT_FALSE(VolumeHeaderChecksumHolds(copy));
  EXPECT_EQ(FreePool(copy), EFI_SUCCESS);
}

TEST_F(VolumeBlock, DevicePathNamesTheMemoryRangeOrTheFvName) {
  EFI_PHYSICAL_ADDRESS base = 0;
  const Bytes plain = Build(kPlainVolume);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = Publish(plain, &base);
  ASSERT_NE(fvb, nullptr);
  const VolumeBlockDevice* d = OwnVolumeBlockDevice(fvb);
  // A memory range node takes 24 bytes (a 4-byte header, a 4-byte type and two 8-byte addresses)
  // and the end node 4 more.
  ASSERT_EQ(MeasureDevicePath(d->DevicePath), 28u);
  const auto* memmap = reinterpret_cast<const MEMMAP_DEVICE_PATH*>(d->DevicePath);
  EXPECT_EQ(memmap->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(memmap->Header.SubType, HW_MEMMAP_DP);
  EXPECT_EQ(memmap->MemoryType, EfiMemoryMappedIO);
  EXPECT_EQ(memmap->StartingAddress, base);
  // The ending address is inclusive, hence the 1 taken off.
  EXPECT_EQ(memmap->EndingAddress, base + plain.size() - 1);

  fvb = Publish(Build(kNamedVolume));
  ASSERT_NE(fvb, nullptr);
  d = OwnVolumeBlockDevice(fvb);
  // The node is 20 bytes, a 4-byte header and the 16-byte name, followed by the 4-byte end node.
  ASSERT_EQ(MeasureDevicePath(d->DevicePath), 24u);
  const auto* node = reinterpret_cast<const MEDIA_FW_VOL_DEVICE_PATH*>(d->DevicePath);
  EXPECT_EQ(node->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node->Header.SubType, MEDIA_PIWG_FW_VOL_DP);
  const EFI_GUID name = Guid("6A1C3F20-93B1-4E6D-9F41-2C7D1E0B5A77");
  EXPECT_TRUE(CompareGuid(&node->FvName, &name));
  // The path installed on the handle is the record's.
  VOID* installed = nullptr;
  ASSERT_EQ(HandleProtocol(d->Handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &installed),
            EFI_SUCCESS);
  // The pointers are equal, so the handle refers to the record's own path and not to a copy. The
  // record has to live as long as the protocol is installed.
  EXPECT_EQ(installed, d->DevicePath);
}

TEST_F(VolumeBlock, VolumesOfOneNameGetEqualPathsAndOnlyTheFirstIsPublished) {
  const Bytes v = Build(kNamedVolume);
  const EFI_PHYSICAL_ADDRESS first = PlaceInMemory(v);
  const EFI_PHYSICAL_ADDRESS second = PlaceInMemory(v);
  VolumeBlockDevice* a = nullptr;
  VolumeBlockDevice* b = nullptr;
  // Building a record installs nothing, so two with equal paths can exist side by side until they
  // are freed. Only publication, below, meets the conflict.
  ASSERT_EQ(BuildVolumeBlockDevice(first, v.size(), nullptr, 0, &a), EFI_SUCCESS);
  ASSERT_EQ(BuildVolumeBlockDevice(second, v.size(), nullptr, 0, &b), EFI_SUCCESS);
  ASSERT_EQ(MeasureDevicePath(a->DevicePath), MeasureDevicePath(b->DevicePath));
  EXPECT_EQ(std::memcmp(a->DevicePath, b->DevicePath, MeasureDevicePath(a->DevicePath)), 0);
  FreeVolumeBlockDevice(a);
  FreeVolumeBlockDevice(b);

  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ProduceVolumeBlockDevice(first, v.size(), nullptr, 0, &h1), EFI_SUCCESS);
  // The protocol database refuses a second handle with the same device path.
  EXPECT_EQ(ProduceVolumeBlockDevice(second, v.size(), nullptr, 0, &h2), EFI_ALREADY_STARTED);
  EXPECT_EQ(h2, nullptr);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), std::vector<EFI_HANDLE>{h1});
}

TEST_F(VolumeBlock, AuthenticationStatusIsKeptOnlyWithAParent) {
  const Bytes v = Build(kPlainVolume);
  const EFI_PHYSICAL_ADDRESS base = PlaceInMemory(v);
  // Any handle will do as a parent, so one is made with an arbitrary protocol on it.
  EFI_HANDLE parent = core_test::InstallThroughTable(Guid("0A0A0A0A-0000-4000-8000-00000000000A"), nullptr);
  for (EFI_HANDLE p : {parent, static_cast<EFI_HANDLE>(nullptr)}) {
    VolumeBlockDevice* d = nullptr;
    ASSERT_EQ(BuildVolumeBlockDevice(base, v.size(), p, EFI_AUTH_STATUS_IMAGE_SIGNED, &d), EFI_SUCCESS);
    EXPECT_EQ(d->AuthenticationStatus, p != nullptr ? EFI_AUTH_STATUS_IMAGE_SIGNED : 0u);
    EXPECT_EQ(d->BlockProtocol.ParentHandle, p);
    FreeVolumeBlockDevice(d);
  }
}

TEST_F(VolumeBlock, ProcessFirmwareVolumeTellsWhetherAFileProtocolCameOfIt) {
  Bytes good = Build(kPlainVolume);
  Bytes bad = good;
  // The checksum is deliberately not renewed. The block layer publishes such a volume all the
  // same, and it is the file layer that turns it down, which splits the two outcomes.
  HeaderOf(bad)->Checksum ^= 1;
  const EFI_PHYSICAL_ADDRESS good_at = PlaceInMemory(good);
  const EFI_PHYSICAL_ADDRESS bad_at = PlaceInMemory(bad);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(DxeServicesTable.ProcessFirmwareVolume(reinterpret_cast<VOID*>(good_at), good.size(), &handle),
            EFI_SUCCESS);
  EXPECT_NE(FileProtocolOn(handle), nullptr);

  handle = nullptr;
  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(reinterpret_cast<VOID*>(bad_at), bad.size(), &handle),
            EFI_VOLUME_CORRUPTED);
  // The block protocol and the device path stay installed on the handle it returns.
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(BlockProtocolOn(handle), nullptr);
  VOID* path = nullptr;
  EXPECT_EQ(HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &path), EFI_SUCCESS);
  EXPECT_EQ(FileProtocolOn(handle), nullptr);

  // The odd start value shows that the handle is cleared when publication fails, here because 63
  // bytes cannot hold a header.
  handle = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(ProcessFirmwareVolume(reinterpret_cast<VOID*>(good_at), 63, &handle), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ProcessFirmwareVolume(nullptr, good.size(), &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProcessFirmwareVolume(reinterpret_cast<VOID*>(good_at), good.size(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeBlock, ProcessFirmwareVolumeAtCallbackLevelStillFindsItsFileProtocol) {
  const Bytes v = Build(kPlainVolume);
  const EFI_PHYSICAL_ADDRESS base = PlaceInMemory(v);
  // At this level a notification queued at TPL_CALLBACK cannot run until the level drops, so
  // ProcessFirmwareVolume cannot wait for the file layer's and has to get the file protocol by
  // itself.
  const EFI_TPL old = RaiseTPL(TPL_CALLBACK);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = ProcessFirmwareVolume(reinterpret_cast<VOID*>(base), v.size(), &handle);
  // Lowering the level lets the held-back notification run, so the checks come after it and would
  // see a duplicate.
  RestoreTPL(old);
  EXPECT_EQ(status, EFI_SUCCESS);
  // The file layer's own notification, which ran after the restore, built no second one.
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), std::vector<EFI_HANDLE>{handle});
  ExpectSound(FileProtocolOn(handle));
}

// Derived from VolumeTest directly, because VolumeBlock boots in SetUp and the hand-off list must
// be filled before the core starts.
class HandOffVolumes : public VolumeTest {};

TEST_F(HandOffVolumes, EveryVolumeOfTheListIsPublishedInListOrderAndABadOneIsLeftOut) {
  Bytes named = Build(kNamedVolume);
  Bytes broken = Build(kPlainVolume);
  // The broken volume is put in the middle, so the test also shows that a refusal does not end the
  // walk through the list.
  HeaderOf(broken)->Signature = 0;
  WithHandOffVolume(Build(kPlainVolume));
  WithHandOffVolume(broken);
  WithHandOffVolume(named);
  Boot();
  const std::vector<EFI_HANDLE> blocks = HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  ASSERT_EQ(blocks.size(), 2u);
  // hand_off_at_ also has an entry for the broken volume, at index 1, so the second published
  // volume is matched with index 2.
  EXPECT_EQ(OwnVolumeBlockDevice(BlockProtocolOn(blocks[0]))->BaseAddress, hand_off_at_[0]);
  EXPECT_EQ(OwnVolumeBlockDevice(BlockProtocolOn(blocks[1]))->BaseAddress, hand_off_at_[2]);
  // The watch for block protocols ran at start-up for the volumes already there.
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), blocks);
  EXPECT_EQ(ListFiles(FileProtocolAt(hand_off_at_[2])).size(), 1u);
}

}  // namespace
}  // namespace fvtest
