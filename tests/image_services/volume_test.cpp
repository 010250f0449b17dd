// Images loaded through a path into a real firmware volume that fvtool
// builds and the core publishes from the hand-off list.
#include <map>

#include "image_services/fake_sources.h"
#include "tools/fvtool/fvtool.h"

namespace image_services_test {
namespace {

// These four names repeat the GUIDs spelled out in kManifest. The tests look files up by these
// constants, so a GUID changed in one place must be changed in the other.
constexpr EFI_GUID kPlainDriver = MakeGuid("5A3E7C11-2B4D-4F60-8A1B-9C2D3E4F5061");
constexpr EFI_GUID kCompressedApp = MakeGuid("6B4F8D22-3C5E-4071-9B2C-0D3E4F506172");
constexpr EFI_GUID kLzmaRuntime = MakeGuid("7C50903A-4D6F-4182-8C3D-1E4F50617283");
constexpr EFI_GUID kNoImage = MakeGuid("8D61A14B-5E70-4293-9D4E-2F5061728394");

// SetUp fills the ${...} names from its defines. The first three files hold their PE32 section
// bare, inside a compression section and inside an LZMA guided section, so loading them covers
// three ways of reaching an image. The fourth holds only raw text.
const char* const kManifest = R"(
volume {
  file driver 5A3E7C11-2B4D-4F60-8A1B-9C2D3E4F5061 {
    pe32 file "${DRIVER}"
    ui "ProbeDriver"
  }
  file application 6B4F8D22-3C5E-4071-9B2C-0D3E4F506172 {
    compress standard { pe32 file "${APP}" ui "ProbeApp" }
  }
  file driver 7C50903A-4D6F-4182-8C3D-1E4F50617283 {
    guided lzma { pe32 file "${RUNTIME}" }
  }
  file freeform 8D61A14B-5E70-4293-9D4E-2F5061728394 {
    raw text "no image in here"
  }
}
)";

class VolumeSourceTest : public ImageServicesTest {
 protected:
  // The order matters: the volume is built, placed in the machine's memory and entered in the
  // hand-off list before Finish, because bring-up learns of it only from that list. A failed
  // assertion here ends SetUp at once.
  void SetUp() override {
    fvtool::Volume volume;
    std::string error;
    const std::map<std::string, std::string> defines = {
        {"DRIVER", PROBE_DRIVER}, {"APP", PROBE_APP}, {"RUNTIME", PROBE_RUNTIME}};
    ASSERT_TRUE(fvtool::ParseManifest(kManifest, "/", defines, &volume, &error)) << error;
    ASSERT_TRUE(fvtool::BuildVolume(volume, &bytes_, &error)) << error;
    machine_ = std::make_unique<host::Machine>();
    volume_base_ = machine_->Place(bytes_.data(), bytes_.size(), 0x1000);
    machine_->Hobs().AddFv(volume_base_, bytes_.size());
    list_ = machine_->Finish();
    ASSERT_EQ(core_test::RunUntilHalt([&] { CoreStartBringUp(list_); }), "");
    probe_handle_ = core_test::InstallThroughTable(kProbeControlGuid, &control_);

    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    ASSERT_EQ(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                               nullptr, &count, &handles),
              EFI_SUCCESS);
    // With exactly one volume published, handles[0] can only be the one built above, and the tests
    // may compare DeviceHandle with it.
    ASSERT_EQ(count, 1u);
    volume_handle_ = handles[0];
    // LocateHandleBuffer allocates the array from pool and leaves the caller to free it.
    BootServices->FreePool(handles);
    VOID* path = nullptr;
    ASSERT_EQ(BootServices->HandleProtocol(volume_handle_, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &path),
              EFI_SUCCESS);
    volume_path_ = PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
    // FilePathOf cuts four bytes off the end of this path, so a shorter one would put its end
    // iterator before the beginning.
    ASSERT_GE(volume_path_.size(), 4u);
  }

  // The volume's own path, then the firmware-file node, then the end.
  PathBuilder FilePathOf(const EFI_GUID& name) {
    PathBuilder path;
    // The last four bytes are the volume path's end node. If they stayed, the path would end
    // before the file node was reached.
    path.Raw(std::vector<uint8_t>(volume_path_.begin(), volume_path_.end() - 4)).FirmwareFile(name).End();
    return path;
  }

  std::vector<uint8_t> bytes_;
  uint64_t volume_base_ = 0;
  EFI_HANDLE volume_handle_ = nullptr;
  std::vector<uint8_t> volume_path_;
};

struct VolumeFileCase {
  const char* Name;
  EFI_GUID File;
  // The memory type expected for the image's code, as reported in ImageCodeType.
  uint32_t Code;
};

class VolumeFileTest : public VolumeSourceTest, public ::testing::WithParamInterface<VolumeFileCase> {};

TEST_P(VolumeFileTest, LoadsFromThePe32SectionAndStarts) {
  PathBuilder path = FilePathOf(GetParam().File);
  PathBuilder below;
  // The part of the path left once the volume's own nodes are taken off. FilePath must hold just
  // this part, while the loaded image device path protocol must hold the full path.
  below.FirmwareFile(GetParam().File).End();
  FakeSecurity security;
  // Installed before LoadImage so that the single check made during the load is recorded.
  security.Install();

  EFI_HANDLE image = nullptr;
  // No source buffer is passed, so the image must be read through the path.
  ASSERT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, path.Path(), nullptr, 0, &image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->DeviceHandle, volume_handle_);
  EXPECT_EQ(PathBytes(info->FilePath), below.Bytes());
  EXPECT_EQ(info->ImageCodeType, GetParam().Code);
  VOID* image_path = nullptr;
  ASSERT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
                                         &image_path),
            EFI_SUCCESS);
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(image_path)), path.Bytes());
  // A volume in memory reports no authentication of its own.
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].Authentication, 0u);
  EXPECT_EQ(security.Calls[0].Path, path.Bytes());
  EXPECT_TRUE(StartsOnce(image));
  ExpectCoreInvariants();
}

// The expected code type follows the kind of image: boot service driver, application, runtime
// driver. The lambda makes Name the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Files, VolumeFileTest,
                         ::testing::Values(VolumeFileCase{"Plain", kPlainDriver, EfiBootServicesCode},
                                           VolumeFileCase{"Compressed", kCompressedApp, EfiLoaderCode},
                                           VolumeFileCase{"Lzma", kLzmaRuntime, EfiRuntimeServicesCode}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(VolumeSourceTest, FileWithoutImageIsReadWholeAndRefusedByTheLoader) {
  PathBuilder path = FilePathOf(kNoImage);
  UINT64 size = 0;
  UINT32 auth = 7;
  VOID* file = ReadImageFromPath(FALSE, path.Path(), &size, &auth);
  ASSERT_NE(file, nullptr);
  // The whole file: its one raw section, header and text.
  const std::string text = "no image in here";
  // A section header of 4 bytes and 16 characters of text make 20 bytes.
  ASSERT_EQ(size, 4 + text.size());
  // The common section header is a 3-byte size followed by the type, so the type is at index 3.
  EXPECT_EQ(static_cast<const uint8_t*>(file)[3], EFI_SECTION_RAW);
  EXPECT_EQ(std::string(static_cast<const char*>(file) + 4, text.size()), text);
  EXPECT_EQ(BootServices->FreePool(file), EFI_SUCCESS);
  EFI_HANDLE image = nullptr;
  // The read above succeeded on this same path, so the refusal concerns the content:
  // EFI_UNSUPPORTED, not the EFI_NOT_FOUND of an absent file.
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, path.Path(), nullptr, 0, &image), EFI_UNSUPPORTED);
}

TEST_F(VolumeSourceTest, FileTheVolumeDoesNotHoldIsNotFound) {
  // The volume part of this path is valid and only the file name is absent from the manifest, so
  // the search has to fail inside the volume.
  PathBuilder path = FilePathOf(MakeGuid("9E72B25C-6F81-43A4-8E5F-306172839405"));
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, path.Path(), nullptr, 0, &image), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace image_services_test
