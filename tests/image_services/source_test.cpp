// Image sources: loads through a path from a firmware volume, a simple file
// system, a load-file-2 device and a load-file device, in that order.
#include "image/image_source.h"
#include "image_services/fake_sources.h"

namespace image_services_test {
namespace {

constexpr EFI_GUID kFileName = MakeGuid("0C4B1E2A-7D3F-4A5B-9C6D-8E7F0A1B2C3D");

class SourceTest : public ImageServicesTest {
 protected:
  void SetUp() override {
    ImageServicesTest::SetUp();
    image_ = ReadFileBytes(PROBE_DRIVER);
  }
  // The bytes ReadImageFromPath gives for the path, and its statuses.
  std::vector<uint8_t> Read(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy = FALSE, UINT32* auth_out = nullptr) {
    // Both outputs start at 77, so a 0 seen later was written by the call. When no buffer comes
    // back the size must be 0; the status is handed on in either case.
    UINT64 size = 77;
    UINT32 auth = 77;
    VOID* buffer = ReadImageFromPath(boot_policy, path, &size, &auth);
    if (auth_out != nullptr) *auth_out = auth;
    if (buffer == nullptr) {
      EXPECT_EQ(size, 0u);
      return {};
    }
    // The bytes are copied out before the pool buffer is freed, which ReadImageFromPath leaves to
    // its caller. Tests take an empty vector as no file.
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    EXPECT_EQ(BootServices->FreePool(buffer), EFI_SUCCESS);
    return bytes;
  }
  EFI_STATUS LoadPath(EFI_DEVICE_PATH_PROTOCOL* path, EFI_HANDLE* image, BOOLEAN boot_policy = FALSE) {
    *image = nullptr;
    return BootServices->LoadImage(boot_policy, OwnImageHandle, path, nullptr, 0, image);
  }
  static std::vector<uint8_t> ImageDevicePath(EFI_HANDLE image) {
    VOID* path = nullptr;
    EXPECT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
                                           &path),
              EFI_SUCCESS);
    return PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
  }
  std::vector<uint8_t> image_;
};

// The volume is asked for the PE32 section, and when that works the whole file is not read. The
// record splits the path into the volume's handle and the rest below it, while the loaded-image
// device path keeps all of it.
TEST_F(SourceTest, VolumeFileIsLoadedFromItsPe32Section) {
  FakeVolume volume;
  volume.AddPe32(kFileName, image_);
  PathBuilder device;
  device.Vendor(10).End();
  EFI_HANDLE volume_handle = InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device);
  PathBuilder path;
  path.Vendor(10).FirmwareFile(kFileName).End();
  PathBuilder below;
  below.FirmwareFile(kFileName).End();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadPath(path.Path(), &image), EFI_SUCCESS);
  ASSERT_EQ(volume.SectionReads.size(), 1u);
  EXPECT_EQ(volume.SectionReads[0], std::make_pair(EFI_SECTION_PE32, UINTN{0}));
  EXPECT_EQ(volume.FileReads, 0u);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->DeviceHandle, volume_handle);
  EXPECT_EQ(PathBytes(info->FilePath), below.Bytes());
  EXPECT_EQ(ImageDevicePath(image), path.Bytes());
  EXPECT_TRUE(StartsOnce(image));
  ExpectCoreInvariants();
}

// Without a PE32 section the whole file is the fallback. The two status values differ, 0x40 for
// sections and 0x2 for files, so the 0x2 that comes back shows which read it belongs to.
TEST_F(SourceTest, VolumeFileWithoutPe32SectionIsReadWhole) {
  FakeVolume volume;
  const std::vector<uint8_t> whole = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  volume.AddWhole(kFileName, whole);
  volume.SectionAuthentication = 0x40;
  volume.FileAuthentication = 0x2;
  PathBuilder device;
  device.Vendor(10).End();
  InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device);
  PathBuilder path;
  path.Vendor(10).FirmwareFile(kFileName).End();
  UINT32 auth = 0;
  EXPECT_EQ(Read(path.Path(), FALSE, &auth), whole);
  EXPECT_EQ(volume.FileReads, 1u);
  EXPECT_EQ(auth, 0x2u);
  // Not an image: LoadImage reports the loader's verdict.
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadPath(path.Path(), &image), EFI_UNSUPPORTED);
}

// One handle carries both a volume and a file system, so the node below the device decides which
// of them serves the path. A file system read reports status 0, even though the volume on the same
// handle would give 0x3.
TEST_F(SourceTest, AuthenticationStatusComesOnlyFromTheVolume) {
  FakeVolume volume;
  volume.AddPe32(kFileName, image_);
  volume.SectionAuthentication = 0x3;
  FakeFileSystem fs;
  fs.Files[u"probe.efi"] = image_;
  PathBuilder device;
  device.Vendor(11).End();
  InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.Protocol);
  PathBuilder from_volume;
  from_volume.Vendor(11).FirmwareFile(kFileName).End();
  UINT32 auth = 0;
  EXPECT_EQ(Read(from_volume.Path(), FALSE, &auth), image_);
  EXPECT_EQ(auth, 0x3u);

  // A file-path remainder is no volume file: the volume is not asked and
  // the file system serves the whole path, with status 0.
  PathBuilder from_files;
  from_files.Vendor(11).File(u"probe.efi").End();
  volume.SectionReads.clear();
  EXPECT_EQ(Read(from_files.Path(), FALSE, &auth), image_);
  EXPECT_TRUE(volume.SectionReads.empty());
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(fs.OpenHandles, 0);
}

// The section read fails, then the read of the whole file fails too, and the load-file device
// supplies the bytes. The status stays at 0x7, the value of the last volume read, and is not reset
// to 0 for the next source.
TEST_F(SourceTest, FailedVolumeReadLeavesItsStatusForTheNextSource) {
  FakeVolume volume;  // knows no file: both reads fail
  volume.SectionAuthentication = 0x5;
  volume.FileAuthentication = 0x7;
  FakeLoadFile load_file;
  load_file.Bytes = image_;
  PathBuilder device;
  device.Vendor(12).End();
  InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device, &EFI_LOAD_FILE_PROTOCOL_GUID, &load_file.Protocol);
  PathBuilder path;
  path.Vendor(12).FirmwareFile(kFileName).End();
  UINT32 auth = 0;
  EXPECT_EQ(Read(path.Path(), FALSE, &auth), image_);
  EXPECT_EQ(volume.FileReads, 1u);
  EXPECT_EQ(auth, 0x7u);
}

TEST_F(SourceTest, FirmwareFileNodeTooShortForItsNameIsNoVolumeFile) {
  FakeVolume volume;
  volume.AddPe32(kFileName, image_);
  PathBuilder device;
  device.Vendor(13).End();
  InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device);
  PathBuilder path;
  // The node holds 4 bytes of a 16-byte name. Its type is right, but it must not be taken for a
  // volume file, since reading the name would run past the node.
  path.Vendor(13).Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &kFileName, 4).End();
  EXPECT_TRUE(Read(path.Path()).empty());
  EXPECT_TRUE(volume.SectionReads.empty());
}

TEST_F(SourceTest, FileSystemPathIsOpenedNodeByNodeAndEveryHandleClosed) {
  FakeFileSystem fs;
  fs.Folders = {u"EFI", u"EFI/BOOT"};
  fs.Files[u"EFI/BOOT/probe.efi"] = image_;
  PathBuilder device;
  device.Vendor(20).End();
  EFI_HANDLE fs_handle = InstallDevice(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.Protocol, device);
  PathBuilder path;
  path.Vendor(20).File(u"EFI").File(u"BOOT").File(u"probe.efi").End();
  PathBuilder below;
  below.File(u"EFI").File(u"BOOT").File(u"probe.efi").End();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadPath(path.Path(), &image), EFI_SUCCESS);
  // Each pair is the directory an open starts from and the name it asks for, so each step begins
  // where the one before it ended.
  const std::vector<std::pair<std::u16string, std::u16string>> opens = {
      {u"", u"EFI"}, {u"EFI", u"BOOT"}, {u"EFI/BOOT", u"probe.efi"}};
  EXPECT_EQ(fs.Opens, opens);
  EXPECT_EQ(fs.OpenHandles, 0);
  EXPECT_EQ(fs.Reads, 1);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->DeviceHandle, fs_handle);
  EXPECT_EQ(PathBytes(info->FilePath), below.Bytes());
  EXPECT_EQ(ImageDevicePath(image), path.Bytes());
}

// The path does lead to something in the file system, a directory, and that ends the search. The
// load-file device on the same handle has the image but must not be asked.
TEST_F(SourceTest, FileSystemDirectoryEndsTheSearch) {
  FakeFileSystem fs;
  fs.Folders = {u"EFI"};
  FakeLoadFile load_file;
  load_file.Bytes = image_;
  PathBuilder device;
  device.Vendor(21).End();
  InstallDevice(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.Protocol, device, &EFI_LOAD_FILE_PROTOCOL_GUID, &load_file.Protocol);
  PathBuilder path;
  path.Vendor(21).File(u"EFI").End();
  EXPECT_TRUE(Read(path.Path()).empty());
  EXPECT_TRUE(load_file.Calls.empty());
  EXPECT_EQ(fs.Reads, 0);
  EXPECT_EQ(fs.OpenHandles, 0);
}

struct FileNodeCase {
  const char* Name;
  std::vector<uint8_t> Node;  // the node after the device
  // How often the file system is asked to open a name: 0 when the node is turned down beforehand,
  // 1 when the open itself fails.
  size_t Opens;
};

std::vector<uint8_t> FileNode(const std::vector<uint8_t>& name_bytes) {
  std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  node.insert(node.end(), name_bytes.begin(), name_bytes.end());
  // Only the low length byte is set and the high one stays 0, which is right for nodes of up to
  // 255 bytes. Four name bytes give 4 + 4 = 8.
  node[2] = static_cast<uint8_t>(node.size());
  return node;
}

class FileNodeTest : public SourceTest, public ::testing::WithParamInterface<FileNodeCase> {};

// A node the file system cannot be given fails that source only: the
// load-file device behind it still serves the path.
TEST_P(FileNodeTest, FailsOnlyTheFileSystem) {
  FakeFileSystem fs;
  fs.Files[u"a"] = {9, 9, 9};
  FakeLoadFile load_file;
  load_file.Bytes = image_;
  PathBuilder device;
  device.Vendor(22).End();
  InstallDevice(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.Protocol, device, &EFI_LOAD_FILE_PROTOCOL_GUID, &load_file.Protocol);
  PathBuilder path;
  path.Vendor(22).Raw(GetParam().Node).End();
  EXPECT_EQ(Read(path.Path()), image_);
  EXPECT_EQ(fs.Opens.size(), GetParam().Opens);
  EXPECT_EQ(fs.OpenHandles, 0);
  // One call asks for the size and a second one fetches the data.
  EXPECT_EQ(load_file.Calls.size(), 2u);
}

// The first three nodes never reach an open: the type is wrong, the name has no terminating NUL,
// or its byte count is odd. The last one is well formed and fails only because no such file
// exists.
INSTANTIATE_TEST_SUITE_P(
    Nodes, FileNodeTest,
    ::testing::Values(FileNodeCase{"MessagingNode", {3, 1, 6, 0, 0, 0}, 0},
                      FileNodeCase{"NameWithoutNul", FileNode({'a', 0, 'b', 0}), 0},
                      FileNodeCase{"NameWithOddByteAfterNul", FileNode({'z', 0, 0}), 0},
                      FileNodeCase{"MissingFile", FileNode({'n', 0, 0, 0}), 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// With boot policy TRUE a load-file-2 device is passed over without a call. With FALSE it is
// called twice, first without a buffer and then with one, and it is given just the path below the
// device.
TEST_F(SourceTest, LoadFile2ServesOnlyWithoutBootPolicy) {
  FakeLoadFile device2;
  device2.Bytes = image_;
  PathBuilder device;
  device.Vendor(30).End();
  EFI_HANDLE handle = InstallDevice(EFI_LOAD_FILE2_PROTOCOL_GUID, &device2.Protocol, device);
  PathBuilder path;
  path.Vendor(30).File(u"initrd").End();
  PathBuilder below;
  below.File(u"initrd").End();

  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadPath(path.Path(), &image, TRUE), EFI_NOT_FOUND);
  EXPECT_TRUE(device2.Calls.empty());

  ASSERT_EQ(LoadPath(path.Path(), &image, FALSE), EFI_SUCCESS);
  ASSERT_EQ(device2.Calls.size(), 2u);
  EXPECT_FALSE(device2.Calls[0].WithBuffer);
  EXPECT_TRUE(device2.Calls[1].WithBuffer);
  for (const auto& call : device2.Calls) {
    EXPECT_EQ(call.BootPolicy, FALSE);
    EXPECT_EQ(call.Path, below.Bytes());
  }
  EXPECT_EQ(LoadedImageOf(image)->DeviceHandle, handle);
  EXPECT_EQ(PathBytes(LoadedImageOf(image)->FilePath), below.Bytes());

  // LoadPeImage loads as a boot selection: a load-file-2 device is never asked.
  device2.Calls.clear();
  EXPECT_EQ(PeLoaderInstance.Pe.LoadPeImage(&PeLoaderInstance.Pe, OwnImageHandle, path.Path(), nullptr, 0, 0,
                                            nullptr, &image, nullptr, 3),
            EFI_NOT_FOUND);
  EXPECT_TRUE(device2.Calls.empty());
}

// Unlike a load-file-2 device, a load-file device is asked under boot policy TRUE. It gets the
// policy unchanged and only the path below itself.
TEST_F(SourceTest, LoadFileDeviceGetsTheBootPolicyAndTheImagePathIsItsOwn) {
  FakeLoadFile network;
  network.Bytes = image_;
  PathBuilder device;
  device.Vendor(31).End();
  EFI_HANDLE handle = InstallDevice(EFI_LOAD_FILE_PROTOCOL_GUID, &network.Protocol, device);
  PathBuilder path;
  path.Vendor(31).File(u"boot.efi").End();
  PathBuilder below;
  below.File(u"boot.efi").End();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadPath(path.Path(), &image, TRUE), EFI_SUCCESS);
  ASSERT_EQ(network.Calls.size(), 2u);
  EXPECT_EQ(network.Calls[1].BootPolicy, TRUE);
  EXPECT_EQ(network.Calls[1].Path, below.Bytes());
  EXPECT_EQ(LoadedImageOf(image)->DeviceHandle, handle);
  EXPECT_EQ(PathBytes(LoadedImageOf(image)->FilePath), below.Bytes());
  // The device's own path joined with the rest.
  EXPECT_EQ(ImageDevicePath(image), path.Bytes());
}

// The device path of the load-file-2 device is a prefix of the load-file device's, so the path
// leads through both. A boot selection must skip the outer one, and the image's device handle and
// remaining path are then those of the inner device.
TEST_F(SourceTest, BootSelectionPassesOverALoadFile2DeviceToTheLoadFileDeviceBelowIt) {
  FakeLoadFile device2;
  device2.Bytes = {1, 2, 3};
  FakeLoadFile network;
  network.Bytes = image_;
  PathBuilder outer;
  outer.Vendor(33).End();
  InstallDevice(EFI_LOAD_FILE2_PROTOCOL_GUID, &device2.Protocol, outer);
  PathBuilder inner;
  inner.Vendor(33).Vendor(34).End();
  EFI_HANDLE network_handle = InstallDevice(EFI_LOAD_FILE_PROTOCOL_GUID, &network.Protocol, inner);
  PathBuilder path;
  path.Vendor(33).Vendor(34).File(u"boot.efi").End();
  PathBuilder below;
  below.File(u"boot.efi").End();

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadPath(path.Path(), &image, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(device2.Calls.empty());
  EXPECT_EQ(LoadedImageOf(image)->DeviceHandle, network_handle);
  EXPECT_EQ(PathBytes(LoadedImageOf(image)->FilePath), below.Bytes());
}

struct LoadFileFaultCase {
  const char* Name;
  UINTN ReportedSize;
  EFI_STATUS SecondStatus;
};

class LoadFileFaultTest : public SourceTest, public ::testing::WithParamInterface<LoadFileFaultCase> {};

// Both faults end as not found: the device's own error is not passed on. The equal map shows that
// a buffer taken for the second call does not stay behind when that call fails.
TEST_P(LoadFileFaultTest, YieldsNoFile) {
  FakeLoadFile faulty;
  faulty.Bytes = image_;
  faulty.ReportedSize = GetParam().ReportedSize;
  faulty.SecondStatus = GetParam().SecondStatus;
  PathBuilder device;
  device.Vendor(32).End();
  InstallDevice(EFI_LOAD_FILE_PROTOCOL_GUID, &faulty.Protocol, device);
  PathBuilder path;
  path.Vendor(32).End();
  const auto map = MemoryMap();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadPath(path.Path(), &image), EFI_NOT_FOUND);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(MemoryMap(), map);
  ExpectCoreInvariants();
}

// The first case reports 1 << 40 bytes, 1 TiB, for which no buffer can be had. The second fails on
// the call that should deliver the data.
INSTANTIATE_TEST_SUITE_P(Faults, LoadFileFaultTest,
                         ::testing::Values(LoadFileFaultCase{"SizeBeyondMemory", UINTN{1} << 40, EFI_SUCCESS},
                                           LoadFileFaultCase{"SecondCallFails", 0, EFI_DEVICE_ERROR}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SourceTest, NothingIsReadForMissingOutputsOrABrokenPath) {
  UINT64 size = 0;
  UINT32 auth = 0;
  PathBuilder path;
  path.Vendor(40).End();
  // Both outputs are required: with either of them null the call returns no buffer, although the
  // path itself is well formed.
  EXPECT_EQ(ReadImageFromPath(FALSE, path.Path(), nullptr, &auth), nullptr);
  EXPECT_EQ(ReadImageFromPath(FALSE, path.Path(), &size, nullptr), nullptr);
  PathBuilder broken;
  broken.Vendor(40).Node(1, 1, nullptr, 0);
  // This node has the end type but claims 5 bytes where an end node has 4, so the path has no
  // valid end.
  broken.Raw({0x7F, 0xFF, 5, 0});
  EXPECT_EQ(ReadImageFromPath(FALSE, broken.Path(), &size, &auth), nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace image_services_test
