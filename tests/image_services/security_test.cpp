// The verdicts of the security protocols on a load.
#include "image_services/fake_sources.h"

namespace image_services_test {
namespace {

using SecurityTest = ImageServicesTest;

// Status and outcome are separate columns because they can disagree: a security violation makes
// LoadImage return an error and still leaves a loaded image, while the other two errors leave
// none.
struct VerdictCase {
  const char* Name;
  EFI_STATUS Verdict;
  EFI_STATUS LoadStatus;
  bool Loaded;
};

class VerdictTest : public ImageServicesTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, DecidesTheLoadAndTheStart) {
  const VerdictCase& c = GetParam();
  FakeSecurity2 security;
  security.Verdict = c.Verdict;
  security.Install();
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  // A first load warms the pool up, so that the map afterwards is comparable.
  security.Verdict = EFI_SUCCESS;
  ASSERT_EQ(BootServices->UnloadImage(MustLoad(bytes)), EFI_SUCCESS);
  security.Verdict = c.Verdict;
  // Drops the call made for the warm-up load, so that the count of 1 below stands for the judged
  // load alone.
  security.Calls.clear();
  const auto map = MemoryMap();
  const auto handles = AllHandlesNow();

  // A non-null junk value: on access denied the handle must come back null, and this shows that
  // LoadImage wrote it.
  EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(LoadBuffer(bytes, &image, nullptr, TRUE), c.LoadStatus);
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].Buffer, bytes.data());
  EXPECT_EQ(security.Calls[0].Size, bytes.size());
  EXPECT_EQ(security.Calls[0].BootPolicy, TRUE);
  EXPECT_TRUE(security.Calls[0].Path.empty());
  if (!c.Loaded) {
    if (c.Verdict == EFI_ACCESS_DENIED) {
      EXPECT_EQ(image, nullptr);
    }
    EXPECT_EQ(AllHandlesNow(), handles);
    EXPECT_EQ(MemoryMap(), map);
    return;
  }
  ASSERT_NE(LoadedImageOf(image), nullptr);
  control_.Action = kProbeReturn;
  control_.ReturnStatus = EFI_SUCCESS;
  const EFI_STATUS start = BootServices->StartImage(image, nullptr, nullptr);
  if (c.Verdict == EFI_SECURITY_VIOLATION) {
    // Loaded, but never started; it stays loaded until unloaded.
    EXPECT_EQ(start, EFI_SECURITY_VIOLATION);
    EXPECT_EQ(control_.Entries, 0u);
    EXPECT_NE(LoadedImageOf(image), nullptr);
    EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
    EXPECT_EQ(MemoryMap(), map);
  } else {
    EXPECT_EQ(start, EFI_SUCCESS);
    EXPECT_EQ(control_.Entries, 1u);
  }
}

// A warning does not count as an error: the image loads, LoadImage reports plain success and the
// image starts, just as with EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerdictTest,
    ::testing::Values(VerdictCase{"Success", EFI_SUCCESS, EFI_SUCCESS, true},
                      VerdictCase{"Warning", EFI_WARN_STALE_DATA, EFI_SUCCESS, true},
                      VerdictCase{"SecurityViolation", EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, true},
                      VerdictCase{"AccessDenied", EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false},
                      VerdictCase{"OtherError", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// On its own, the older protocol is asked only when there is a path. The buffer without one loads
// although the verdict is a refusal; the same buffer with a path is denied.
TEST_F(SecurityTest, SecurityProtocolAloneJudgesOnlyFilesWithAPath) {
  FakeSecurity security;
  security.Verdict = EFI_ACCESS_DENIED;
  security.Install();
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(bytes, &image), EFI_SUCCESS);
  EXPECT_TRUE(security.Calls.empty());

  PathBuilder path;
  path.Vendor(5).File(u"judged.efi").End();
  EXPECT_EQ(LoadBuffer(bytes, &image, path.Path()), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].Authentication, 0u);
  EXPECT_EQ(security.Calls[0].Path, path.Bytes());
}

// Puts the two protocols side by side. For a buffer only the newer one is asked, even with a path;
// for a file read from a volume both are, and the newer one decides first.
TEST_F(SecurityTest, WithSecurity2TheOlderProtocolJudgesOnlyVolumeFiles) {
  FakeSecurity security;
  FakeSecurity2 security2;
  security.Install();
  security2.Install();
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  PathBuilder path;
  path.Vendor(5).File(u"judged.efi").End();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(bytes, &image, path.Path()), EFI_SUCCESS);
  EXPECT_EQ(security2.Calls.size(), 1u);
  EXPECT_TRUE(security.Calls.empty());

  // A file from a volume is judged by both, the older one with the
  // volume's authentication status.
  FakeVolume volume;
  constexpr EFI_GUID name = MakeGuid("5E1B0C2D-3A4F-4E6B-8C7D-9E0F1A2B3C4D");
  volume.AddPe32(name, bytes);
  // Differs from the 0 that goes with a buffer load, so finding it in the older protocol's call
  // shows that the status came from the volume.
  volume.SectionAuthentication = 0x12;
  PathBuilder device;
  device.Vendor(6).End();
  InstallDevice(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol, device);
  PathBuilder file;
  file.Vendor(6).FirmwareFile(name).End();
  // No buffer is passed, so the image has to be read from the volume through the path.
  ASSERT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, file.Path(), nullptr, 0, &image), EFI_SUCCESS);
  ASSERT_EQ(security2.Calls.size(), 2u);
  EXPECT_EQ(security2.Calls[1].Path, file.Bytes());
  EXPECT_EQ(security2.Calls[1].Size, bytes.size());
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].Authentication, 0x12u);
  EXPECT_EQ(security.Calls[0].Path, file.Bytes());

  // When the newer protocol refuses, the older one is not asked.
  security2.Verdict = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, file.Path(), nullptr, 0, &image), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(security.Calls.size(), 1u);
  // The handle from the earlier load would not give this status, so it also shows that the refused
  // load stored the handle of the new, blocked image.
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace image_services_test
