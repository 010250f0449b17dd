// LoadImage and LoadPeImage: where images go, what their records say, and
// what a refused or failed load leaves behind (nothing).
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

using ImageLoadTest = ImageServicesTest;

// One probe file and the two memory types its record must name. The code type is also checked
// against the pages the image lies in.
struct KindCase {
  const char* Name;
  const char* Path;
  uint32_t Code;
  uint32_t Data;
};

// The types follow the kind of image and not its file format: each Te row expects the same pair as
// the row of its kind above. Applications get loader types, boot drivers boot services types and
// runtime drivers runtime services types.
const KindCase kKinds[] = {
    {"Application", PROBE_APP, EfiLoaderCode, EfiLoaderData},
    {"BootDriver", PROBE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
    {"RuntimeDriver", PROBE_RUNTIME, EfiRuntimeServicesCode, EfiRuntimeServicesData},
    {"ApplicationTe", PROBE_APP_TE, EfiLoaderCode, EfiLoaderData},
    {"BootDriverTe", PROBE_DRIVER_TE, EfiBootServicesCode, EfiBootServicesData},
    {"RuntimeDriverTe", PROBE_RUNTIME_TE, EfiRuntimeServicesCode, EfiRuntimeServicesData},
};

class ImageKindTest : public ImageServicesTest, public ::testing::WithParamInterface<KindCase> {};

// Loads one probe, compares its record with the arguments and the memory map, then unloads it and
// looks at the same address again. The load comes from a buffer without a path, so the device
// handle and the file path must be null.
TEST_P(ImageKindTest, RecordDescribesThePlacedImageAndUnloadGivesItsPagesBack) {
  const KindCase& k = GetParam();
  const std::vector<uint8_t> bytes = ReadFileBytes(k.Path);
  const UINT32 debug_entries = DebugImageInfoTableHeader.TableSize;
  EFI_HANDLE image = MustLoad(bytes);
  ASSERT_NE(image, nullptr);

  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Revision, 0x1000u);
  EXPECT_EQ(info->ParentHandle, OwnImageHandle);
  EXPECT_EQ(info->SystemTable, SystemTable);
  EXPECT_EQ(info->DeviceHandle, nullptr);
  EXPECT_EQ(info->FilePath, nullptr);
  EXPECT_EQ(info->LoadOptionsSize, 0u);
  EXPECT_EQ(info->Unload, nullptr);
  EXPECT_EQ(info->ImageCodeType, k.Code);
  EXPECT_EQ(info->ImageDataType, k.Data);
  const uint64_t base = reinterpret_cast<uint64_t>(info->ImageBase);
  EXPECT_EQ(base % 4096, 0u);
  EXPECT_GT(info->ImageSize, 0u);
  // The whole image lies in pages of the code type.
  EXPECT_EQ(MapTypeAt(base), k.Code);
  EXPECT_EQ(MapTypeAt(base + info->ImageSize - 1), k.Code);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, debug_entries + 1);

  LoadedImageRecord* record = RecordFromHandle(image);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->LoadStatus, EFI_SUCCESS);
  EXPECT_EQ(record->Started, 0);

  EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(MapTypeAt(base), EfiConventionalMemory);
  EXPECT_FALSE(HandleExists(image));
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, debug_entries);
  ExpectCoreInvariants();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// An image aligned more coarsely than a page needs spare room, because page allocations are only
// aligned to 4 KiB. The record therefore keeps two addresses: PagesBase, where the allocation
// starts, and ImageBase, the aligned address inside it.
TEST_F(ImageLoadTest, SectionAlignmentOf64KiBGivesAnAlignedBaseAndOneAlignmentOfExtraPages) {
  PeFile file(PROBE_ALIGNED);
  ASSERT_EQ(file.SectionAlignment(), 0x10000u);
  EFI_HANDLE image = MustLoad(file.bytes);
  LoadedImageRecord* record = RecordFromHandle(image);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(record->Info.ImageBase) % 0x10000, 0u);
  // The size is rounded up to whole pages and one alignment is added: 0x10000 / 4096 = 16. An
  // image of 0x5000 bytes would get 5 + 16 = 21 pages. At most 15 pages are skipped to reach a 64
  // KiB boundary, so the image still fits behind it.
  EXPECT_EQ(record->PageCount, (file.SizeOfImage() + 4095) / 4096 + 16);
  EXPECT_GE(reinterpret_cast<uint64_t>(record->Info.ImageBase), record->PagesBase);
  EXPECT_LE(reinterpret_cast<uint64_t>(record->Info.ImageBase) + record->Info.ImageSize,
            record->PagesBase + record->PageCount * 4096);
  // The entry point runs from the aligned base.
  EXPECT_TRUE(StartsOnce(image));
}

// A free address at or above 1 MiB with room for `pages` pages.
uint64_t FreeBase(uint64_t pages) {
  // Returns the first fit in map order. The start is rounded up to 64 KiB and then moved up
  // another 64 KiB, so the result is never the first byte of a range. A range starting at 0x123000
  // gives 0x130000, then 0x140000.
  for (const MapEntry& e : MemoryMap()) {
    if (e.Type != EfiConventionalMemory) continue;
    const uint64_t base = ((e.Start + 0xFFFF) & ~uint64_t{0xFFFF}) + 0x10000;
    if (base >= 0x100000 && base + pages * 4096 <= e.Start + e.Pages * 4096) return base;
  }
  ADD_FAILURE() << "no free range";
  return 0;
}

TEST_F(ImageLoadTest, PreferredBaseIsTakenWhenItIsFree) {
  PeFile file(PROBE_DRIVER);
  const uint64_t base = FreeBase(64);
  file.LinkAt(base);
  EFI_HANDLE image = MustLoad(file.bytes);
  ASSERT_NE(LoadedImageOf(image), nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase), base);
  EXPECT_TRUE(StartsOnce(image));
}

// The core's own image occupies this base, so the preferred address cannot be had. The probe still
// has its relocations and is placed elsewhere; starting it shows that it works at the new address.
TEST_F(ImageLoadTest, RelocatableImageGoesElsewhereWhenItsBaseIsTaken) {
  PeFile file(PROBE_DRIVER);
  file.LinkAt(machine_->CoreImageBase());
  EFI_HANDLE image = MustLoad(file.bytes);
  ASSERT_NE(LoadedImageOf(image), nullptr);
  EXPECT_NE(reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase), machine_->CoreImageBase());
  EXPECT_TRUE(StartsOnce(image));
}

// Without relocations the pointers in an image are right at one address only. The same file is
// tried twice: at a taken base, where the load must fail, and at a free one, where it must land
// exactly there.
TEST_F(ImageLoadTest, ImageWithoutRelocationsLoadsOnlyAtItsOwnBase) {
  PeFile file(PROBE_DRIVER);
  // The flag is OR-ed into the old value, so the other characteristics bits stay and the stripped
  // flag is the only change made here.
  file.Set<uint16_t>(file.OffCharacteristics(),
                     file.Get<uint16_t>(file.OffCharacteristics()) | IMAGE_FILE_RELOCS_STRIPPED);

  // Taken base: the allocation's status, and nothing left behind.
  file.LinkAt(machine_->CoreImageBase());
  const auto map = MemoryMap();
  const auto handles = AllHandlesNow();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(file.bytes, &image), EFI_NOT_FOUND);
  EXPECT_EQ(AllHandlesNow(), handles);
  EXPECT_EQ(MemoryMap(), map);

  // Free base: loaded there, and it runs unrebased.
  const uint64_t base = FreeBase(64);
  file.LinkAt(base);
  image = MustLoad(file.bytes);
  ASSERT_NE(LoadedImageOf(image), nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase), base);
  EXPECT_TRUE(StartsOnce(image));
}

// A boot driver with the same flag loads at a free base, as the test above shows. A runtime driver
// is refused even there, since it has to be relocated once more when the operating system switches
// runtime services to virtual addresses.
TEST_F(ImageLoadTest, RuntimeDriverWithoutRelocationsIsRefused) {
  PeFile file(PROBE_RUNTIME);
  file.Set<uint16_t>(file.OffCharacteristics(),
                     file.Get<uint16_t>(file.OffCharacteristics()) | IMAGE_FILE_RELOCS_STRIPPED);
  // The preferred base is free, so a taken address cannot be the reason for the failure.
  file.Set<uint64_t>(file.OffImageBase(), FreeBase(64));
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(file.bytes, &image), EFI_LOAD_ERROR);
}

// Loading and starting are separate decisions: a 32-bit image gets a handle, a record and loader
// memory types, but StartImage turns it down. The refused start does not unload it, so that stays
// the caller's job.
TEST_F(ImageLoadTest, Ia32ImageLoadsButDoesNotStart) {
  const std::vector<uint8_t> bytes = ReadFileBytes(PE32_IMAGE);
  EFI_HANDLE image = MustLoad(bytes);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(info->ImageDataType, EfiLoaderData);
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
  // Still loaded, and still unloadable.
  EXPECT_NE(LoadedImageOf(image), nullptr);
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(LoadedImageOf(image), nullptr);
}

// One header change to the driver probe. As 0 means unchanged, a machine or subsystem value of 0
// cannot be tested through this table.
struct RefusedCase {
  const char* Name;
  uint16_t Machine;    // 0: unchanged
  uint16_t Subsystem;  // 0: unchanged
};

class RefusedImageTest : public ImageServicesTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImageTest, IsRefusedWithNothingLeftBehind) {
  PeFile file(PROBE_DRIVER);
  if (GetParam().Machine != 0) file.Set<uint16_t>(file.OffMachine(), GetParam().Machine);
  if (GetParam().Subsystem != 0) file.Set<uint16_t>(file.OffSubsystem(), GetParam().Subsystem);
  // A first load warms the pool up, so that the map afterwards is comparable.
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);

  const auto map = MemoryMap();
  const auto handles = AllHandlesNow();
  const UINT32 debug_entries = DebugImageInfoTableHeader.TableSize;
  image = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(LoadBuffer(file.bytes, &image), EFI_UNSUPPORTED);
  EXPECT_EQ(AllHandlesNow(), handles);
  EXPECT_EQ(MemoryMap(), map);
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, debug_entries);
  ExpectCoreInvariants();
}

INSTANTIATE_TEST_SUITE_P(Images, RefusedImageTest,
                         ::testing::Values(RefusedCase{"AArch64", IMAGE_FILE_MACHINE_ARM64, 0},
                                           RefusedCase{"Ia64", IMAGE_FILE_MACHINE_IA64, 0},
                                           RefusedCase{"SubsystemNine", 0, 9},
                                           RefusedCase{"SubsystemFourteen", 0, 14}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Cuts the end off a valid file. The headers still describe the full file, so the loader has to
// notice that the data runs out, and handles and map must then be as they were before.
TEST_F(ImageLoadTest, TruncatedImageFailsAndLeavesNothingBehind) {
  std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  EFI_HANDLE image = MustLoad(bytes);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  const auto map = MemoryMap();
  const auto handles = AllHandlesNow();
  ASSERT_GT(bytes.size(), 1000u);
  bytes.erase(bytes.end() - 100, bytes.end());
  EXPECT_TRUE(EFI_ERROR(LoadBuffer(bytes, &image)));
  EXPECT_EQ(AllHandlesNow(), handles);
  EXPECT_EQ(MemoryMap(), map);
  ExpectCoreInvariants();
}

// Tries bad argument combinations with a valid driver image at hand, so that the status comes from
// the arguments and not from the image. The output handle starts null and must still be null after
// the last call.
TEST_F(ImageLoadTest, ArgumentsAreCheckedFirst) {
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  VOID* buffer = const_cast<uint8_t*>(bytes.data());
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, buffer, bytes.size(), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->LoadImage(FALSE, nullptr, nullptr, buffer, bytes.size(), &image), EFI_INVALID_PARAMETER);
  // A parent must be an image.
  EXPECT_EQ(BootServices->LoadImage(FALSE, probe_handle_, nullptr, buffer, bytes.size(), &image),
            EFI_INVALID_PARAMETER);
  // A buffer of size 0 counts as an image that cannot be loaded, whereas no buffer and no path, in
  // the next call, is a bad argument.
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, buffer, 0, &image), EFI_LOAD_ERROR);
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, nullptr, 0, &image), EFI_INVALID_PARAMETER);
  PathBuilder nowhere;
  nowhere.Vendor(77).File(u"nothing.efi").End();
  // Without a buffer the image is looked for through the path, and here the search finds no
  // source.
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nowhere.Path(), nullptr, 0, &image), EFI_NOT_FOUND);
  EXPECT_EQ(image, nullptr);
}

// A node of the given type whose length field says `size` (its header is
// always there, even when the length claims less).
std::vector<uint8_t> NodeOfSize(uint8_t type, uint16_t size) {
  // The vector is never shorter than the 4-byte node header. NodeOfSize(1, 3) is 4 bytes long but
  // claims 3, so a bad length can be presented with all header bytes readable.
  std::vector<uint8_t> node(size < 4 ? 4 : size, 0);
  node[0] = type;
  node[1] = 1;
  // The length is stored low byte first: 0x1001 becomes 0x01, then 0x10.
  node[2] = static_cast<uint8_t>(size);
  node[3] = static_cast<uint8_t>(size >> 8);
  return node;
}

struct PathCase {
  const char* Name;
  std::vector<std::vector<uint8_t>> Nodes;  // before the end node
  EFI_STATUS Want;
};

// Returns n copies of node, plus last unless it is empty. Repeat(node, 15, last) makes 16 nodes,
// which lets a total length be hit to the byte.
std::vector<std::vector<uint8_t>> Repeat(const std::vector<uint8_t>& node, int n, std::vector<uint8_t> last = {}) {
  std::vector<std::vector<uint8_t>> nodes(n, node);
  if (!last.empty()) nodes.push_back(last);
  return nodes;
}

class FilePathCheckTest : public ImageServicesTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FilePathCheckTest, DecidesTheLoad) {
  PathBuilder path;
  for (const auto& node : GetParam().Nodes) path.Raw(node);
  path.End();
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(bytes, &image, path.Path()), GetParam().Want);
  if (GetParam().Want == EFI_SUCCESS) {
    // No device serves the path: the record keeps all of it.
    EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->DeviceHandle, nullptr);
    EXPECT_EQ(PathBytes(info->FilePath), path.Bytes());
  }
}

// The cases sit on both sides of the limits. 15 nodes of 0x1000 bytes and one of 0x1001 add up to
// 0x10001 and are refused; 16 of 0x1000 make 0x10000 and pass, the end node not counted. Types 0
// and 6 are refused while 1 to 5 pass, and a length of 3 is refused while 4 passes. An
// end-of-instance node does not end the path.
INSTANTIATE_TEST_SUITE_P(
    Paths, FilePathCheckTest,
    ::testing::Values(
        PathCase{"NodeOfLengthThree", {NodeOfSize(1, 3)}, EFI_INVALID_PARAMETER},
        PathCase{"NodeOfTypeSix", {NodeOfSize(6, 8)}, EFI_INVALID_PARAMETER},
        PathCase{"NodeOfTypeZero", {NodeOfSize(0, 8)}, EFI_INVALID_PARAMETER},
        PathCase{"NodesOf0x10001Bytes", Repeat(NodeOfSize(1, 0x1000), 15, NodeOfSize(4, 0x1001)),
                 EFI_INVALID_PARAMETER},
        PathCase{"NodesOf0x10000Bytes", Repeat(NodeOfSize(1, 0x1000), 16), EFI_SUCCESS},
        PathCase{"EndOfInstanceInside",
                 {NodeOfSize(1, 8), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0}, NodeOfSize(3, 6)},
                 EFI_SUCCESS},
        PathCase{"EveryAcceptedType",
                 {NodeOfSize(1, 4), NodeOfSize(2, 5), NodeOfSize(3, 6), NodeOfSize(4, 7), NodeOfSize(5, 8)},
                 EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.Name); });

// The image comes from the buffer, yet the path is still matched against the installed devices.
// The part that leads to a device becomes DeviceHandle, and the rest becomes FilePath.
TEST_F(ImageLoadTest, BufferWithPathKeepsTheDeviceAndThePathBelowIt) {
  PathBuilder device;
  device.Vendor(1).End();
  EFI_HANDLE device_handle = core_test::InstallThroughTable(EFI_DEVICE_PATH_PROTOCOL_GUID, device.Path());
  PathBuilder full;
  full.Vendor(1).File(u"\\EFI\\probe.efi").End();
  PathBuilder below;
  below.File(u"\\EFI\\probe.efi").End();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadBuffer(ReadFileBytes(PROBE_APP), &image, full.Path()), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->DeviceHandle, device_handle);
  EXPECT_EQ(PathBytes(info->FilePath), below.Bytes());
  // The loaded-image device path is the whole path, in a copy of its own.
  VOID* image_path = nullptr;
  ASSERT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
                                         &image_path),
            EFI_SUCCESS);
  EXPECT_NE(image_path, full.Path());
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(image_path)), full.Bytes());
}

TEST_F(ImageLoadTest, BufferWithoutPathInstallsAnEmptyLoadedImageDevicePath) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_APP));
  // Starts as a non-null junk value, so the null found afterwards must have been written by
  // HandleProtocol. The protocol is on the handle, hence the success, but its interface is null.
  VOID* image_path = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
                                         &image_path),
            EFI_SUCCESS);
  EXPECT_EQ(image_path, nullptr);
}

// The package list is not copied: the protocol's interface points into the loaded image, so it is
// good only until the unload.
TEST_F(ImageLoadTest, HiiPackageListOfTheImageIsInstalledOnItsHandle) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(HII_DRIVER_IMAGE));
  LoadedImageRecord* record = RecordFromHandle(image);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->Context.HiiPackages, nullptr);
  const uint64_t base = reinterpret_cast<uint64_t>(record->Info.ImageBase);
  const uint64_t packages = reinterpret_cast<uint64_t>(record->Context.HiiPackages);
  EXPECT_GT(packages, base);
  EXPECT_LT(packages, base + record->Info.ImageSize);
  VOID* interface = nullptr;
  ASSERT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_HII_PACKAGE_LIST_PROTOCOL_GUID), &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, record->Context.HiiPackages);
  // An image without packages gets no such protocol.
  EFI_HANDLE plain = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EXPECT_EQ(BootServices->HandleProtocol(plain, const_cast<EFI_GUID*>(&EFI_HII_PACKAGE_LIST_PROTOCOL_GUID), &interface),
            EFI_UNSUPPORTED);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  // A handle exists as long as a protocol is on it, so this also shows that the unload took the
  // package list protocol off.
  EXPECT_FALSE(HandleExists(image));
  ExpectCoreInvariants();
}

// --- The load-PE-image protocol ----------------------------------------------

class LoadPeImageTest : public ImageServicesTest {
 protected:
  void SetUp() override {
    ImageServicesTest::SetUp();
    VOID* interface = nullptr;
    ASSERT_EQ(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_LOAD_PE_IMAGE_PROTOCOL_GUID), nullptr,
                                           &interface),
              EFI_SUCCESS);
    pe_ = static_cast<EFI_LOAD_PE_IMAGE_PROTOCOL*>(interface);
    ASSERT_EQ(pe_, &PeLoaderInstance.Pe);
  }
  EFI_STATUS Load(PeFile& file, EFI_PHYSICAL_ADDRESS dst, UINTN* pages, EFI_HANDLE* image,
                  EFI_PHYSICAL_ADDRESS* entry, UINT32 attributes) {
    return pe_->LoadPeImage(pe_, OwnImageHandle, nullptr, file.bytes.data(), file.bytes.size(), dst, pages, image,
                            entry, attributes);
  }
  EFI_PHYSICAL_ADDRESS Pages(UINTN count) {
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesCode, count, &at), EFI_SUCCESS);
    return at;
  }
  EFI_LOAD_PE_IMAGE_PROTOCOL* pe_ = nullptr;
};

// The first call is one page short and learns the count; the second passes that count back
// unchanged and succeeds.
TEST_F(LoadPeImageTest, TooFewPagesAsksForTheCountNeeded) {
  PeFile file(PROBE_DRIVER);
  // Image size plus one section alignment, rounded up to pages. A size of 0x3000 and an alignment
  // of 0x1000 give 0x4FFF / 0x1000 = 4, one page more than the image itself.
  const UINTN needed = (file.SizeOfImage() + file.SectionAlignment() + 4095) / 4096;
  const EFI_PHYSICAL_ADDRESS dst = Pages(needed);
  const auto handles = AllHandlesNow();
  UINTN pages = needed - 1;
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(Load(file, dst, &pages, &image, nullptr, 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(pages, needed);
  EXPECT_EQ(AllHandlesNow(), handles);
  // The caller's pages stay the caller's after a failed load.
  EXPECT_EQ(MapTypeAt(dst), EfiBootServicesCode);

  EXPECT_EQ(Load(file, dst, &pages, &image, nullptr, 3), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase), dst);
}

TEST_F(LoadPeImageTest, ZeroPagesPlacesWithoutComparingAndReportsTheEntryPoint) {
  PeFile file(PROBE_DRIVER);
  const UINTN needed = (file.SizeOfImage() + file.SectionAlignment() + 4095) / 4096;
  const EFI_PHYSICAL_ADDRESS dst = Pages(needed);
  // Zero switches the comparison off, so the caller answers for the room behind dst. The count
  // needed is still written back.
  UINTN pages = 0;
  EFI_HANDLE image = nullptr;
  EFI_PHYSICAL_ADDRESS entry = 0;
  ASSERT_EQ(Load(file, dst, &pages, &image, &entry, 3), EFI_SUCCESS);
  EXPECT_EQ(pages, needed);
  // The entry field is an offset from the image base: dst 0x200000 and a field of 0x1040 give
  // 0x201040.
  EXPECT_EQ(entry, dst + file.Get<uint32_t>(file.OffEntry()));
  EXPECT_EQ(reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase), dst);
  EXPECT_TRUE(StartsOnce(image));
}

// Unlike a failed load, an unload does not leave the pages to the caller who allocated them. After
// it the caller must neither use nor free dst.
TEST_F(LoadPeImageTest, UnloadPeImageFreesEvenTheCallersPages) {
  PeFile file(PROBE_DRIVER);
  const UINTN needed = (file.SizeOfImage() + file.SectionAlignment() + 4095) / 4096;
  const EFI_PHYSICAL_ADDRESS dst = Pages(needed);
  UINTN pages = needed;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load(file, dst, &pages, &image, nullptr, 3), EFI_SUCCESS);
  EXPECT_EQ(pe_->UnloadPeImage(pe_, image), EFI_SUCCESS);
  EXPECT_EQ(MapTypeAt(dst), EfiConventionalMemory);
  EXPECT_EQ(LoadedImageOf(image), nullptr);
}

// Bit 0 enters the image in the runtime list and gives it a fix-up log, bit 1 adds the debug table
// entry, and 3 does both. The same runtime driver is loaded in each round, so with bit 0 clear it
// stays off the list despite its kind.
TEST_F(LoadPeImageTest, AttributesChooseRuntimeRegistrationAndTheDebugEntry) {
  struct Case {
    UINT32 Attributes;
    bool Runtime;
    bool Debug;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
    SCOPED_TRACE(c.Attributes);
    PeFile file(PROBE_RUNTIME);
    const UINT32 debug_entries = DebugImageInfoTableHeader.TableSize;
    const UINTN runtime_images = CountListEntriesSlow(&RuntimeArch->ImageHead);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(Load(file, 0, nullptr, &image, nullptr, c.Attributes), EFI_SUCCESS);
    LoadedImageRecord* record = RecordFromHandle(image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RuntimeEntry != nullptr, c.Runtime);
    EXPECT_EQ(record->Context.FixupLog != nullptr, c.Runtime);
    EXPECT_EQ(CountListEntriesSlow(&RuntimeArch->ImageHead), runtime_images + (c.Runtime ? 1 : 0));
    EXPECT_EQ(DebugImageInfoTableHeader.TableSize, debug_entries + (c.Debug ? 1 : 0));
    EXPECT_EQ(pe_->UnloadPeImage(pe_, image), EFI_SUCCESS);
    EXPECT_EQ(CountListEntriesSlow(&RuntimeArch->ImageHead), runtime_images);
    EXPECT_EQ(DebugImageInfoTableHeader.TableSize, debug_entries);
  }
}

}  // namespace
}  // namespace image_services_test
