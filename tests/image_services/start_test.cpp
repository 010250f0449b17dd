// StartImage and Exit: the entry point inside a saved context, Exit from any
// depth, the stack of running images, what stays and what is freed after.
#include "diag/perf.h"
#include "event/tpl.h"
#include "image_services/image_services_env.h"
#include "memory/memory.h"

namespace image_services_test {
namespace {

using StartTest = ImageServicesTest;

// The test behind a probe's callback; one at a time.
struct Scenario {
  // The probe's callback is a plain function pointer with no room for a context, so Run finds its
  // Scenario through this one static pointer. The Scenario has to stay alive for as long as an
  // image may call Run.
  static Scenario*& Current() {
    static Scenario* current = nullptr;
    return current;
  }
  // The body gets the handle of the calling image, which lets one body serve several images and
  // branch on who is asking.
  std::function<EFI_STATUS(EFI_HANDLE, ProbeControl*)> Body;
  static EFI_STATUS EFIAPI Run(EFI_HANDLE image, EFI_SYSTEM_TABLE*, ProbeControl* control) {
    return Current()->Body(image, control);
  }
  // Constructing a Scenario makes it the current one, so a later one takes over from an earlier
  // one.
  explicit Scenario(std::function<EFI_STATUS(EFI_HANDLE, ProbeControl*)> body) : Body(std::move(body)) {
    Current() = this;
  }
};

TEST_F(StartTest, EntryPointGetsItsHandleAndTheSystemTable) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  control_.Action = kProbeReturn;
  control_.ReturnStatus = EFI_SUCCESS;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(control_.Entries, 1u);
  EXPECT_EQ(control_.LastImageHandle, image);
  EXPECT_EQ(control_.LastSystemTable, SystemTable);
  // While the image ran, its own record was the running one; the start has to put the starter's
  // back, here that of the core.
  EXPECT_EQ(RunningImage, &CoreImageRecord);
}

// One row: the probe to load, the status its entry point returns, and whether its handle and
// memory are expected to outlive the start.
struct OutcomeCase {
  const char* Name;
  const char* Path;
  EFI_STATUS Status;
  bool Stays;
};

class StartOutcomeTest : public ImageServicesTest, public ::testing::WithParamInterface<OutcomeCase> {};

// What the entry point returns is what StartImage returns; an application,
// or an image that failed, is unloaded after it.
TEST_P(StartOutcomeTest, DecidesWhetherTheImageStays) {
  const OutcomeCase& c = GetParam();
  EFI_HANDLE image = MustLoad(ReadFileBytes(c.Path));
  // Read before the start, because the loaded-image interface may be gone once StartImage returns.
  const uint64_t base = reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase);
  control_.Action = kProbeReturn;
  control_.ReturnStatus = c.Status;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), c.Status);
  EXPECT_EQ(HandleExists(image), c.Stays);
  // The page at the old base is free memory exactly when the image was to go, so both a leak and
  // an unload too many fail here.
  EXPECT_EQ(MapTypeAt(base) == EfiConventionalMemory, !c.Stays);
  if (c.Stays) {
    LoadedImageRecord* record = RecordFromHandle(image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Started, 1);
    // The saved context is needed only while the image runs; a resident driver keeps its record
    // but no jump buffer.
    EXPECT_EQ(record->JumpBufferRaw, nullptr);
  }
  ExpectCoreInvariants();
}

// An application goes even when it succeeds, while a driver goes only on an error. A warning is no
// error, so DriverWarns stays although its status is not EFI_SUCCESS. The TE rows show that the
// format of the file changes nothing in this.
INSTANTIATE_TEST_SUITE_P(
    Images, StartOutcomeTest,
    ::testing::Values(OutcomeCase{"ApplicationSucceeds", PROBE_APP, EFI_SUCCESS, false},
                      OutcomeCase{"ApplicationFails", PROBE_APP, EFI_DEVICE_ERROR, false},
                      OutcomeCase{"DriverSucceeds", PROBE_DRIVER, EFI_SUCCESS, true},
                      OutcomeCase{"DriverWarns", PROBE_DRIVER, EFI_WARN_STALE_DATA, true},
                      OutcomeCase{"DriverFails", PROBE_DRIVER, EFI_NOT_READY, false},
                      OutcomeCase{"TeDriverSucceeds", PROBE_DRIVER_TE, EFI_SUCCESS, true},
                      OutcomeCase{"TeApplicationSucceeds", PROBE_APP_TE, EFI_SUCCESS, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StartTest, ExitFromNestedCallsReturnsItsStatusAndACopyOfItsData) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_APP));
  // Twenty characters and the terminator make 42 bytes; the size given to Exit counts bytes, not
  // characters.
  char16_t data[] = u"stopped at depth six";
  control_.Action = kProbeExit;
  control_.Depth = 6;
  control_.ExitStatus = EFI_ABORTED;
  control_.ExitDataSize = sizeof(data);
  control_.ExitData = data;
  // A preset that differs from any status used here, so a result written over it after Exit would
  // be noticed.
  control_.ExitResult = 0x1234;
  UINTN size = 0;
  CHAR16* exit_data = nullptr;
  EXPECT_EQ(BootServices->StartImage(image, &size, &exit_data), EFI_ABORTED);
  EXPECT_EQ(control_.DeepestDepth, 6u);
  // Exit did not return to the image.
  EXPECT_EQ(control_.ExitResult, 0x1234u);
  ASSERT_NE(exit_data, nullptr);
  // The source array belongs to the test and would still be readable, so only the differing
  // pointer shows that a copy was handed out.
  EXPECT_NE(exit_data, data);
  EXPECT_EQ(size, sizeof(data));
  EXPECT_EQ(std::memcmp(exit_data, data, sizeof(data)), 0);
  // The copy belongs to the caller of StartImage, who gives it back with FreePool; it outlives the
  // image that passed the data.
  EXPECT_EQ(BootServices->FreePool(exit_data), EFI_SUCCESS);
  EXPECT_FALSE(HandleExists(image));
  EXPECT_EQ(RunningImage, &CoreImageRecord);
  ExpectCoreInvariants();
}

TEST_F(StartTest, ExitWithSuccessKeepsADriverResident) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  control_.Action = kProbeExit;
  control_.Depth = 3;
  control_.ExitStatus = EFI_SUCCESS;
  // Exit with success counts like a return with success: the calls still open inside the image are
  // abandoned, but the driver stays loaded.
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(HandleExists(image));
  // Started once and for all.
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Still one entry: the second start was refused before it reached the image.
  EXPECT_EQ(control_.Entries, 1u);
}

TEST_F(StartTest, ExitDataThatTheCallerDoesNotTakeIsFreed) {
  // Exit data of three pages is held in pages of its own, so its release shows in the map.
  std::vector<char16_t> data(3 * 4096 / 2, u'x');
  control_.Action = kProbeExit;
  control_.ExitStatus = EFI_SUCCESS;
  // 3 * 4096 / 2 is 6144 characters of two bytes each, so 12288 bytes or exactly three pages.
  control_.ExitDataSize = data.size() * 2;
  control_.ExitData = data.data();
  CHAR16* exit_data = nullptr;
  // Once with the data taken, to bring the pool to its steady state.
  UINTN size = 0;
  ASSERT_EQ(BootServices->StartImage(MustLoad(ReadFileBytes(PROBE_APP)), &size, &exit_data), EFI_SUCCESS);
  ASSERT_NE(exit_data, nullptr);
  ASSERT_EQ(BootServices->FreePool(exit_data), EFI_SUCCESS);
  exit_data = nullptr;
  // Loaded ahead of the page count, so that what the load allocates is already in the baseline.
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_APP));
  const uint64_t data_pages = PagesOfType(EfiBootServicesData);
  // A pointer for the data without one for its size counts as not taking it: exit_data stays null
  // and StartImage has to free the copy itself.
  EXPECT_EQ(BootServices->StartImage(image, nullptr, &exit_data), EFI_SUCCESS);
  EXPECT_EQ(exit_data, nullptr);
  EXPECT_EQ(PagesOfType(EfiBootServicesData), data_pages);
}

TEST_F(StartTest, ExitForAnImageRunningFurtherOutIsRefused) {
  EFI_HANDLE outer = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_HANDLE inner = MustLoad(ReadFileBytes(PROBE_APP));
  EFI_STATUS exit_outer_from_inner = 0;
  LoadedImageRecord* running_in_inner = nullptr;
  LoadedImageRecord* running_after_inner = nullptr;
  // Both images run this same body. The outer one starts the inner one and passes its status on;
  // the inner one tries to exit the outer one while that is still waiting in StartImage.
  Scenario scenario([&](EFI_HANDLE image, ProbeControl*) -> EFI_STATUS {
    if (image == outer) {
      const EFI_STATUS inner_status = BootServices->StartImage(inner, nullptr, nullptr);
      running_after_inner = RunningImage;
      return inner_status;
    }
    running_in_inner = RunningImage;
    exit_outer_from_inner = BootServices->Exit(outer, EFI_SUCCESS, 0, nullptr);
    // Reached because the refused Exit returns to its caller. The warning then travels through the
    // inner start and the outer entry point to the outer start, which shows that both unwound
    // normally.
    return EFI_WARN_WRITE_FAILURE;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Scenario::Run;
  // Looked up before the start so that the pointers noted inside the callback can be compared with
  // it.
  LoadedImageRecord* outer_record = RecordFromHandle(outer);
  EXPECT_EQ(BootServices->StartImage(outer, nullptr, nullptr), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(exit_outer_from_inner, EFI_INVALID_PARAMETER);
  // The inner application and its record are gone by now, so this pointer may be compared but not
  // followed.
  EXPECT_NE(running_in_inner, outer_record);
  EXPECT_NE(running_in_inner, nullptr);
  EXPECT_EQ(running_after_inner, outer_record);
  EXPECT_EQ(RunningImage, &CoreImageRecord);
  EXPECT_EQ(control_.Entries, 2u);
}

TEST_F(StartTest, ExitOfAnInnerImageResumesOnlyThatImagesStart) {
  EFI_HANDLE outer = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_HANDLE inner = MustLoad(ReadFileBytes(PROBE_APP));
  EFI_STATUS inner_status = 0;
  bool outer_went_on = false;
  Scenario scenario([&](EFI_HANDLE image, ProbeControl*) -> EFI_STATUS {
    if (image == outer) {
      // Exit has to come back here, at the innermost start, and not at the outer StartImage that
      // the test called.
      inner_status = BootServices->StartImage(inner, nullptr, nullptr);
      outer_went_on = true;
      return EFI_SUCCESS;
    }
    (void)BootServices->Exit(inner, EFI_TIMEOUT, 0, nullptr);
    // Reached only if Exit returned; inner_status would then be EFI_SUCCESS instead of EFI_TIMEOUT
    // and the test would fail.
    return EFI_SUCCESS;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Scenario::Run;
  EXPECT_EQ(BootServices->StartImage(outer, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(inner_status, EFI_TIMEOUT);
  EXPECT_TRUE(outer_went_on);
  EXPECT_TRUE(HandleExists(outer));
  EXPECT_FALSE(HandleExists(inner));
}

TEST_F(StartTest, ExitOfAnImageNotStartedUnloadsIt) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  const uint64_t base = reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase);
  // With no start to resume, Exit works as an unload and returns to its caller like an ordinary
  // call.
  EXPECT_EQ(BootServices->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(HandleExists(image));
  EXPECT_EQ(MapTypeAt(base), EfiConventionalMemory);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
}

TEST_F(StartTest, ImageWhoseEntryPointLiesOutsideItLoadsButDoesNotStart) {
  PeFile file(PROBE_DRIVER);
  // Moves the entry point to 0x1000 bytes past the end of the image. The load accepts this; the
  // check belongs to the start.
  file.Set<uint32_t>(file.OffEntry(), file.SizeOfImage() + 0x1000);
  EFI_HANDLE image = MustLoad(file.bytes);
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_LOAD_ERROR);
  EXPECT_EQ(control_.Entries, 0u);
  EXPECT_EQ(RunningImage, &CoreImageRecord);
  // The failed start neither unloaded the image nor marked it as started, so it can still be
  // unloaded without an Unload function.
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(StartTest, ExitAndStartRefuseWhatIsNoImage) {
  // This handle exists but carries no image, a different case from the null handle below.
  EXPECT_EQ(BootServices->Exit(probe_handle_, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->StartImage(probe_handle_, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->StartImage(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The core itself is running but has no start to return to.
  EXPECT_EQ(BootServices->Exit(OwnImageHandle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->StartImage(OwnImageHandle, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The refusals must leave the priority level as they found it, too.
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
}

TEST_F(StartTest, PriorityLevelIsRestoredWhateverTheImageLeft) {
  for (EFI_TPL left : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(left);
    EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
    // The body returns without lowering the level again, so the start itself has to bring it back
    // to where it was called.
    Scenario scenario([&](EFI_HANDLE, ProbeControl*) -> EFI_STATUS {
      (void)BootServices->RaiseTPL(left);
      return EFI_SUCCESS;
    });
    control_.Action = kProbeCallback;
    control_.Callback = Scenario::Run;
    EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  }
}

TEST_F(StartTest, ExitAtARaisedLevelReturnsAtTheStartersLevel) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_TPL during_exit_failure = 0;
  Scenario scenario([&](EFI_HANDLE self, ProbeControl*) -> EFI_STATUS {
    (void)BootServices->RaiseTPL(TPL_CALLBACK);
    // A refused Exit comes back at the caller's level.
    (void)BootServices->Exit(OwnImageHandle, EFI_SUCCESS, 0, nullptr);
    // Read between the two calls: the first Exit was refused and must have kept TPL_CALLBACK,
    // while the second one does not come back.
    during_exit_failure = CurrentTpl();
    (void)BootServices->Exit(self, EFI_SUCCESS, 0, nullptr);
    // Should the second Exit return after all, this error would become the result of the start and
    // show up below.
    return EFI_LOAD_ERROR;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Scenario::Run;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(during_exit_failure, TPL_CALLBACK);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
}

TEST_F(StartTest, StartIsReportedAsProgressWithTheImageHandle) {
  core_test::StatusCodeSink sink;
  core_test::InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  control_.Action = kProbeReturn;
  ASSERT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(sink.Count(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN), 1u);
  for (const core_test::ReportedCode& code : sink.Codes) {
    // The sink may hold other reports of the load and the start; only the one made ahead of the
    // entry point is examined.
    if (code.Value != EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN) continue;
    EXPECT_EQ(code.Instance, 0u);
    EXPECT_TRUE(CompareGuid(&code.CallerId, &DXE_SERVICES_TABLE_GUID));
    // The data is a header of 20 bytes (two 16-bit sizes and a 16-byte GUID) followed by the
    // 8-byte handle, 28 bytes in all. The header's Size counts only what follows it.
    ASSERT_EQ(code.Data.size(), sizeof(StatusCodeHandleData));
    StatusCodeHandleData data;
    // Copied out because a vector of bytes promises no alignment for the structure.
    std::memcpy(&data, code.Data.data(), sizeof(data));
    EXPECT_EQ(data.Header.HeaderSize, 20u);
    EXPECT_EQ(data.Header.Size, 8u);
    EXPECT_TRUE(CompareGuid(&data.Header.Type, &EFI_STATUS_CODE_SPECIFIC_DATA_GUID));
    EFI_HANDLE reported = nullptr;
    std::memcpy(&reported, data.Data, sizeof(reported));
    EXPECT_EQ(reported, image);
  }
  // Nothing is reported before the entry point when the start is refused.
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sink.Count(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN), 1u);
}

// A driver binding of the test that takes every controller with a widget.
constexpr EFI_GUID kWidgetGuid = MakeGuid("0B6C7D8E-9F10-4A2B-8C3D-4E5F60718293");

// The core passes back only the address of Binding, and Self casts that to the whole object.
// Binding therefore has to remain the first member, which the assertion below the type enforces.
struct WidgetDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  std::vector<EFI_HANDLE> Started;
  static WidgetDriver* Self(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<WidgetDriver*>(This); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* widget = nullptr;
    // The lookup's own status is the answer: success exactly for a controller that carries the
    // widget.
    return BootServices->HandleProtocol(controller, const_cast<EFI_GUID*>(&kWidgetGuid), &widget);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    // Notes the handle and opens nothing, so Started lists the controllers in the order in which
    // they were connected.
    Self(This)->Started.push_back(controller);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }
  WidgetDriver() {
    Binding.Supported = Supported;
    Binding.Start = Start;
    Binding.Stop = Stop;
    Binding.Version = 1;
  }
};
static_assert(offsetof(WidgetDriver, Binding) == 0);

TEST_F(StartTest, ControllersMadeByTheImageAreConnectedAfterIt) {
  WidgetDriver driver;
  EFI_HANDLE binding_handle = nullptr;
  ASSERT_EQ(BootServices->InstallProtocolInterface(&binding_handle,
                                                   const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID),
                                                   EFI_NATIVE_INTERFACE, &driver.Binding),
            EFI_SUCCESS);
  driver.Binding.ImageHandle = binding_handle;
  driver.Binding.DriverBindingHandle = binding_handle;
  UINT64 widget = 0;
  // A matching controller that is older than the start. It must stay out of Started although
  // Supported would accept it.
  EFI_HANDLE made_before = core_test::InstallThroughTable(kWidgetGuid, &widget);

  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
  EFI_HANDLE made = nullptr;
  size_t started_while_running = 0;
  Scenario scenario([&](EFI_HANDLE, ProbeControl*) -> EFI_STATUS {
    made = core_test::InstallThroughTable(kWidgetGuid, &widget);
    // Sampled inside the entry point to prove that connecting waits until the image has returned.
    started_while_running = driver.Started.size();
    return EFI_SUCCESS;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Scenario::Run;
  ASSERT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(started_while_running, 0u);
  // Only what is newer than the start is connected.
  EXPECT_EQ(driver.Started, std::vector<EFI_HANDLE>{made});
  (void)made_before;
}

// The platform's side of the boot performance stamps.
struct PerformanceTable {
  // GetVariable receives no context either, so it reaches the table through this pointer; the
  // object has to outlive the starts that read the variable.
  static PerformanceTable*& Current() {
    static PerformanceTable* current = nullptr;
    return current;
  }
  PerformancePointerRecord* Pointer = nullptr;
  BootPerformanceTable* Table = nullptr;
  UINT32 Address = 0;
  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* guid, UINT32*, UINTN* size, VOID* data) {
    // Answers for one name and GUID only, and only when the buffer can hold the four bytes of the
    // address.
    if (std::u16string(name) != u"FPDT_Volatile" || !CompareGuid(guid, &kFpdtVariableGuid) || *size < 4) {
      return EFI_NOT_FOUND;
    }
    *size = 4;
    std::memcpy(data, &Current()->Address, 4);
    return EFI_SUCCESS;
  }
  PerformanceTable() {
    Current() = this;
    // Two steps lead to the stamps: the variable gives the address of this pointer record, and the
    // record gives that of the table. Both come cleared, so a stamp of 0 means that none was
    // written.
    Pointer = static_cast<PerformancePointerRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(*Pointer)));
    Table = static_cast<BootPerformanceTable*>(AllocateClearedPool(EfiBootServicesData, sizeof(*Table)));
    Table->Signature = kFbptSignature;
    Table->Length = sizeof(*Table);
    Table->PerformanceRecordType = kFirmwareBasicBootRecordType;
    Pointer->TableAddress = reinterpret_cast<UINT64>(Table);
    Pointer->TimeScale = 1000000;
    // The variable carries 32 bits, so the pointer record has to lie below 4 GiB for the address
    // to survive the cast.
    Address = static_cast<UINT32>(reinterpret_cast<UINT64>(Pointer));
    RuntimeServices->GetVariable = GetVariable;
  }
};

struct OptionsCase {
  const char* Name;
  uint8_t Options[4];
  bool Dropped;
};

class BootSelectionTest : public ImageServicesTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(BootSelectionTest, IsStampedAndLosesOnlyTheEmptyOptionMarker) {
  PerformanceTable platform;
  // With a step of zero the host's counter stays where the test puts it, so the stamps can be
  // compared exactly: 7000 for the load, 9000 for the start.
  g_HostCpu.TscStep = 0;
  g_HostCpu.Tsc = 7000;
  EFI_HANDLE image = nullptr;
  // The last argument marks the load as a boot selection; it stamps the load time and sets
  // BootPolicyLoadSeen, which the next start uses up.
  ASSERT_EQ(LoadBuffer(ReadFileBytes(PROBE_APP), &image, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 7000u);
  EXPECT_EQ(platform.Table->OsLoaderStartImageStart, 0u);
  EXPECT_EQ(BootPolicyLoadSeen, TRUE);

  // The boot manager's options, as it sets them before the start.
  uint8_t options[4];
  std::memcpy(options, GetParam().Options, 4);
  LoadedImageOf(image)->LoadOptions = options;
  LoadedImageOf(image)->LoadOptionsSize = 4;
  // Neither 0 nor 4, so a callback that did not run cannot pass for either outcome.
  UINT32 seen_size = 99;
  VOID* seen_options = nullptr;
  Scenario scenario([&](EFI_HANDLE self, ProbeControl*) -> EFI_STATUS {
    // Read while the image runs, since the application's interface is gone once the start is over.
    seen_size = LoadedImageOf(self)->LoadOptionsSize;
    seen_options = LoadedImageOf(self)->LoadOptions;
    return EFI_SUCCESS;
  });
  control_.Action = kProbeCallback;
  control_.Callback = Scenario::Run;
  g_HostCpu.Tsc = 9000;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.Table->OsLoaderStartImageStart, 9000u);
  EXPECT_EQ(BootPolicyLoadSeen, FALSE);
  EXPECT_EQ(seen_size, GetParam().Dropped ? 0u : 4u);
  // Options that are kept must be the same buffer and not merely equal bytes.
  EXPECT_EQ(seen_options, GetParam().Dropped ? nullptr : static_cast<VOID*>(options));

  // Only the first start after the selection is stamped.
  g_HostCpu.Tsc = 11000;
  // This load goes without the boot policy and the flag is already cleared, so the stamp stays at
  // 9000 although the counter says 11000.
  EXPECT_EQ(BootServices->StartImage(MustLoad(ReadFileBytes(PROBE_APP)), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.Table->OsLoaderStartImageStart, 9000u);
}

// The two rows differ only in the last byte, 0x4F against 0x4E, so a test of the size or of the
// first three bytes alone would fail the second row.
INSTANTIATE_TEST_SUITE_P(Options, BootSelectionTest,
                         ::testing::Values(OptionsCase{"EmptyMarker", {0x00, 0x00, 0x42, 0x4F}, true},
                                           OptionsCase{"OtherFourBytes", {0x00, 0x00, 0x42, 0x4E}, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StartTest, LoadWithoutBootPolicyStampsNothing) {
  PerformanceTable platform;
  // Not zero, so a stamp made by mistake would stand out from the cleared table.
  g_HostCpu.Tsc = 7000;
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_APP));
  EXPECT_EQ(BootPolicyLoadSeen, FALSE);
  control_.Action = kProbeReturn;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 0u);
  EXPECT_EQ(platform.Table->OsLoaderStartImageStart, 0u);
}

}  // namespace
}  // namespace image_services_test
