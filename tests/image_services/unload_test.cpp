// UnloadImage: images with and without an Unload function, images that are
// running, and what an unloaded image leaves behind.
#include "efi/event_groups.h"
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

using UnloadTest = ImageServicesTest;

TEST_F(UnloadTest, StartedImageWithoutUnloadFunctionStays) {
  EFI_HANDLE image = StartedDriver(false);
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_UNSUPPORTED);
  EXPECT_TRUE(HandleExists(image));
  EXPECT_NE(RecordFromHandle(image), nullptr);
}

struct UnloadCase {
  const char* Name;
  EFI_STATUS Verdict;
  bool Freed;
};

class UnloadFunctionTest : public ImageServicesTest, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadFunctionTest, DecidesWhetherTheImageGoes) {
  EFI_HANDLE image = StartedDriver(true);
  ASSERT_NE(LoadedImageOf(image)->Unload, nullptr);
  const uint64_t base = reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase);
  control_.UnloadStatus = GetParam().Verdict;
  EXPECT_EQ(BootServices->UnloadImage(image), GetParam().Verdict);
  EXPECT_EQ(control_.UnloadCalls, 1u);
  EXPECT_EQ(HandleExists(image), !GetParam().Freed);
  EXPECT_EQ(MapTypeAt(base) == EfiConventionalMemory, GetParam().Freed);
  if (!GetParam().Freed) {
    // Refused once, it can be asked again.
    control_.UnloadStatus = EFI_SUCCESS;
    EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
    EXPECT_EQ(control_.UnloadCalls, 2u);
    EXPECT_FALSE(HandleExists(image));
  }
  ExpectCoreInvariants();
}

INSTANTIATE_TEST_SUITE_P(Verdicts, UnloadFunctionTest,
                         ::testing::Values(UnloadCase{"Success", EFI_SUCCESS, true},
                                           UnloadCase{"Warning", EFI_WARN_DELETE_FAILURE, true},
                                           UnloadCase{"AccessDenied", EFI_ACCESS_DENIED, false},
                                           UnloadCase{"DeviceError", EFI_DEVICE_ERROR, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct Callback {
  static Callback*& Current() {
    static Callback* current = nullptr;
    return current;
  }
  std::function<EFI_STATUS(EFI_HANDLE)> Body;
  static EFI_STATUS EFIAPI Run(EFI_HANDLE image, EFI_SYSTEM_TABLE*, ProbeControl*) { return Current()->Body(image); }
  explicit Callback(std::function<EFI_STATUS(EFI_HANDLE)> body) : Body(std::move(body)) { Current() = this; }
};

TEST_F(UnloadTest, RunningImageIsNotUnloaded) {
  EFI_HANDLE outer = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_HANDLE inner = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_STATUS self_unload = 0;
  EFI_STATUS outer_from_inner = 0;
  Callback callback([&](EFI_HANDLE image) -> EFI_STATUS {
    if (image == outer) {
      self_unload = BootServices->UnloadImage(outer);
      return BootServices->StartImage(inner, nullptr, nullptr);
    }
    outer_from_inner = BootServices->UnloadImage(outer);
    return EFI_SUCCESS;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Callback::Run;
  control_.SetUnload = 1;
  control_.UnloadStatus = EFI_SUCCESS;
  EXPECT_EQ(BootServices->StartImage(outer, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(self_unload, EFI_ACCESS_DENIED);
  EXPECT_EQ(outer_from_inner, EFI_ACCESS_DENIED);
  // Its Unload function was never asked while it ran.
  EXPECT_EQ(control_.UnloadCalls, 0u);
  EXPECT_TRUE(HandleExists(outer));
  // Once it has returned it can go.
  EXPECT_EQ(BootServices->UnloadImage(outer), EFI_SUCCESS);
  EXPECT_EQ(control_.UnloadCalls, 1u);
  EXPECT_FALSE(HandleExists(outer));
}

// Unloads the image being started from code that StartImage runs before the
// entry point (the variable service that the boot stamps read) and after it
// (a notification of the memory map change that freeing the exit data
// makes). StartImage holds the record as running from before the first of
// these to after the last: it is refused, and the start goes on with a
// record that is still there.
struct UnloadDuringStart {
  static UnloadDuringStart*& Current() {
    static UnloadDuringStart* current = nullptr;
    return current;
  }
  EFI_HANDLE Image = nullptr;
  ProbeControl* Control = nullptr;
  bool Armed = false;
  std::vector<EFI_STATUS> Statuses;
  UnloadDuringStart() { Current() = this; }
  void Unload() { Statuses.push_back(BootServices->UnloadImage(Image)); }

  static EFI_STATUS EFIAPI GetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
    if (Current()->Armed) Current()->Unload();
    return EFI_NOT_FOUND;
  }
  // Acts once the image has exited and its start is winding down.
  static VOID EFIAPI OnMapChange(EFI_EVENT, VOID*) {
    if (Current()->Control->Entries != 0 && RunningImage == &CoreImageRecord) Current()->Unload();
  }
};

TEST_F(UnloadTest, ImageIsNotUnloadedByTheVariableServiceBeforeItsEntryPoint) {
  UnloadDuringStart during;
  during.Control = &control_;
  RuntimeServices->GetVariable = UnloadDuringStart::GetVariable;
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_DRIVER);
  // A boot selection: its start stamps the boot performance table, which
  // reads the table's address from a variable.
  ASSERT_EQ(LoadBuffer(bytes, &during.Image, nullptr, TRUE), EFI_SUCCESS);
  during.Armed = true;
  control_.Action = kProbeReturn;
  control_.ReturnStatus = EFI_SUCCESS;
  EXPECT_EQ(BootServices->StartImage(during.Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(during.Statuses, std::vector<EFI_STATUS>{EFI_ACCESS_DENIED});
  EXPECT_EQ(control_.Entries, 1u);
  EXPECT_TRUE(HandleExists(during.Image));
  ExpectCoreInvariants();
}

TEST_F(UnloadTest, ImageIsNotUnloadedByANotificationWhileItsStartWindsDown) {
  UnloadDuringStart during;
  during.Control = &control_;
  during.Image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_EVENT watch = nullptr;
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UnloadDuringStart::OnMapChange, nullptr,
                                        &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &watch),
            EFI_SUCCESS);
  // Exit data of three pages, which the caller does not take: StartImage
  // frees them, and the map changes.
  std::vector<char16_t> data(3 * 4096 / 2, u'x');
  control_.Action = kProbeExit;
  control_.ExitStatus = EFI_ABORTED;
  control_.ExitDataSize = data.size() * 2;
  control_.ExitData = data.data();
  control_.SetUnload = 1;
  control_.UnloadStatus = EFI_SUCCESS;
  EXPECT_EQ(BootServices->StartImage(during.Image, nullptr, nullptr), EFI_ABORTED);
  ASSERT_EQ(BootServices->CloseEvent(watch), EFI_SUCCESS);
  ASSERT_FALSE(during.Statuses.empty());
  EXPECT_EQ(during.Statuses[0], EFI_ACCESS_DENIED);
  // The failed image was unloaded by its start alone, never by its Unload.
  for (EFI_STATUS status : during.Statuses) EXPECT_NE(status, EFI_SUCCESS);
  EXPECT_EQ(control_.UnloadCalls, 0u);
  EXPECT_FALSE(HandleExists(during.Image));
  ExpectCoreInvariants();
}

// An Unload function of the test's own, which unloads its image again.
struct Reentrant {
  static EFI_HANDLE& Image() {
    static EFI_HANDLE image = nullptr;
    return image;
  }
  static EFI_STATUS& Inner() {
    static EFI_STATUS inner = 0;
    return inner;
  }
  static EFI_STATUS EFIAPI Unload(EFI_HANDLE image) {
    Inner() = BootServices->UnloadImage(image);
    return EFI_SUCCESS;
  }
};

TEST_F(UnloadTest, UnloadFunctionThatUnloadsAgainIsRefusedInside) {
  EFI_HANDLE image = StartedDriver(false);
  LoadedImageOf(image)->Unload = Reentrant::Unload;
  Reentrant::Image() = image;
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Reentrant::Inner(), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(HandleExists(image));
  ExpectCoreInvariants();
}

constexpr EFI_GUID kGadgetGuid = MakeGuid("71B0E3D2-5A4C-4F6E-8D9B-0A1C2E3F4A5B");

TEST_F(UnloadTest, OpensMadeByTheImageAreClosed) {
  UINT64 gadget = 0;
  EFI_HANDLE device = core_test::InstallThroughTable(kGadgetGuid, &gadget);
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_HANDLE controller = core_test::InstallThroughTable(kProbeControlGuid, &gadget);
  Callback callback([&](EFI_HANDLE self) -> EFI_STATUS {
    VOID* interface = nullptr;
    EXPECT_EQ(BootServices->OpenProtocol(device, const_cast<EFI_GUID*>(&kGadgetGuid), &interface, self, nullptr,
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    EXPECT_EQ(BootServices->OpenProtocol(device, const_cast<EFI_GUID*>(&kGadgetGuid), &interface, self, controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    return EFI_SUCCESS;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Callback::Run;
  control_.SetUnload = 1;
  control_.UnloadStatus = EFI_SUCCESS;
  ASSERT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);

  auto agents = [&] {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(BootServices->OpenProtocolInformation(device, const_cast<EFI_GUID*>(&kGadgetGuid), &entries, &count),
              EFI_SUCCESS);
    std::vector<EFI_HANDLE> list;
    for (UINTN i = 0; i < count; ++i) list.push_back(entries[i].AgentHandle);
    BootServices->FreePool(entries);
    return list;
  };
  EXPECT_EQ(agents(), (std::vector<EFI_HANDLE>{image, image}));
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(agents(), std::vector<EFI_HANDLE>{});
  ExpectCoreInvariants();
}

TEST_F(UnloadTest, WhatIsNoImageIsRefused) {
  EXPECT_EQ(BootServices->UnloadImage(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->UnloadImage(probe_handle_), EFI_INVALID_PARAMETER);
  // The core's own image is started and has no Unload function.
  EXPECT_EQ(BootServices->UnloadImage(OwnImageHandle), EFI_UNSUPPORTED);
  EXPECT_TRUE(HandleExists(OwnImageHandle));
  // A loaded-image interface that is not one of the core's records.
  EFI_LOADED_IMAGE_PROTOCOL foreign{};
  EFI_HANDLE impostor = core_test::InstallThroughTable(EFI_LOADED_IMAGE_PROTOCOL_GUID, &foreign);
  EXPECT_EQ(BootServices->UnloadImage(impostor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->StartImage(impostor, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->Exit(impostor, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(UnloadTest, UnloadedHandleIsNoImageAnyMore) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace image_services_test
