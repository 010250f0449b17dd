// The dispatcher over real volumes: the order drivers start in (a priori
// files, dependency expressions, BEFORE and AFTER chains), the drivers it
// leaves waiting, Schedule and Trust, volume images, re-entry, failing and
// faulting drivers, and the checks of the start-up steps around it.
#include "dispatcher/dispatch_env.h"

#include <fstream>
#include <iterator>

#include "arch/host/host_cpu.h"
#include "diag/status_code.h"
#include "efi/protocol/firmware_volume_block.h"
#include "fv/section_env.h"
#include "host/host_exceptions.h"

namespace dispatch_test {
namespace {

using Order = std::vector<EFI_GUID>;

Order Files(const char* letters) {
  Order order;
  for (const char* c = letters; *c != '\0'; ++c) order.push_back(File(*c));
  return order;
}

std::string Volume(const std::string& body) { return "volume {\n" + body + "}\n"; }

TEST_F(DispatchTest, AprioriFilesRunFirstInTheirOrderWhateverTheirExpressions) {
  WithVolume(Volume("apriori ${B} ${A} ${B}\n" + DriverFile('A', "FALSE") + DriverFile('B', "PUSH ${P9}") +
                    DriverFile('C', "TRUE")));
  Boot();
  // Queued as the volume arrived, each once although the list names B twice.
  std::vector<DriverRecord*> queued;
  for (LIST_ENTRY* l = ReadyQueue.ForwardLink; l != &ReadyQueue; l = l->ForwardLink) {
    queued.push_back(ListRange<DriverRecord, offsetof(DriverRecord, ReadyLink)>::Owner(l));
  }
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->FileName, File('B'));
  EXPECT_EQ(queued[1]->FileName, File('A'));
  EXPECT_TRUE(queued[0]->Scheduled && !queued[0]->Dependent);

  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("BAC"));
  for (char c : std::string("ABC")) EXPECT_TRUE(RecordOf(File(c))->Initialized) << c;
  EXPECT_TRUE(IsListEmpty(&ReadyQueue));
}

TEST_F(DispatchTest, ExpressionsOrderTheDriversAndOneThatNeverHoldsIsLeftWaiting) {
  WithVolume(Volume(DriverFile('A', "PUSH ${P1}") + DriverFile('B', "PUSH ${P2} AND PUSH ${P1}") +
                    DriverFile('C', "TRUE") + DriverFile('D', "PUSH ${P1}") + DriverFile('E', "PUSH ${P9}")));
  Boot();
  probe_.Actions[File('C')].Install = {Protocol(1)};
  probe_.Actions[File('D')].Install = {Protocol(2)};
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  // C first; then A and D, ready in the same walk, in the volume's order; then B.
  EXPECT_EQ(probe_.Order(), Files("CADB"));
  const DriverRecord* e = RecordOf(File('E'));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Dependent);
  EXPECT_FALSE(e->Scheduled || e->Initialized || e->Untrusted);
  EXPECT_EQ(e->ImageHandle, nullptr) << "a driver that never became ready is never loaded";
  // Nothing more to do: a second call starts nothing.
  EXPECT_EQ(RunDispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(probe_.Starts.size(), 4u);
}

TEST_F(DispatchTest, DriverTypesAreTakenInTheirFixedOrderAndTheCoresOwnFileNamesItsImage) {
  WithVolume(Volume(DriverFile('F', "TRUE", "combined-peim-driver") + DriverFile('G', "TRUE") +
                    "file dxe-core D6A2CB7F-6A18-4E2F-B43B-9920A733700A { pe32 file \"${PROBE}\" }\n" +
                    DriverFile('H', "TRUE", "combined-mm-dxe") + DriverFile('I', "TRUE", "application")));
  Boot();
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  // Drivers, then MM/DXE, then PEIM/DXE files; applications are no drivers.
  EXPECT_EQ(probe_.Order(), Files("GHF"));
  EXPECT_EQ(RecordOf(CoreFileGuid), nullptr) << "the core's own file gets no record";
  EXPECT_EQ(CoreImageRecord.Info.DeviceHandle, VolumeHandle(0));
  ASSERT_NE(CoreImageRecord.Info.FilePath, nullptr);
  const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(CoreImageRecord.Info.FilePath);
  EXPECT_EQ(node->Header.SubType, MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(node->FvFileName, CoreFileGuid);
  EXPECT_EQ(MeasureDevicePath(CoreImageRecord.Info.FilePath), 24u);
}

TEST_F(DispatchTest, BeforeAndAfterDriversNestAroundTheDriverTheyName) {
  WithVolume(Volume(DriverFile('X', "PUSH ${P1}") + DriverFile('B', "BEFORE ${X}") + DriverFile('C', "BEFORE ${X}") +
                    DriverFile('D', "AFTER ${X}") + DriverFile('E', "AFTER ${D}") + DriverFile('F', "BEFORE ${B}") +
                    DriverFile('G', "BEFORE ${Z}") + DriverFile('S', "TRUE")));
  Boot();
  probe_.Actions[File('S')].Install = {Protocol(1)};
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  // Two BEFORE X drivers run in the volume's order, each with its own chain.
  EXPECT_EQ(probe_.Order(), Files("SFBCXDE"));
  // A driver placed before one that is never queued never runs.
  EXPECT_TRUE(RecordOf(File('G'))->Dependent);
  EXPECT_FALSE(RecordOf(File('G'))->Initialized);
}

// A volume may arrive while a chain is being placed (a notification that
// runs as the dispatcher lowers its level publishes it; here the watcher
// publishes it as the chain's first driver is queued): a BEFORE driver of
// it that names the driver being placed still goes ahead of that driver.
struct PublishWhileQueued {
  static inline EFI_PHYSICAL_ADDRESS At = 0;
  static inline UINTN Size = 0;
  static inline EFI_GUID When{};
  static VOID Watch(DispatchNote note, const DriverRecord* driver, const EFI_GUID*, EFI_STATUS) {
    if (note != DispatchNote::QueuedBefore || !CompareGuid(&driver->FileName, &When) || Size == 0) return;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(reinterpret_cast<VOID*>(At), Size, &handle), EFI_SUCCESS);
    Size = 0;
  }
};

TEST_F(DispatchTest, ABeforeDriverThatArrivesWhileItsDriverIsPlacedGoesAheadOfIt) {
  WithVolume(Volume(DriverFile('X', "TRUE") + DriverFile('B', "BEFORE ${X}")));
  Boot();
  const Bytes second = BuildVolume(Volume(DriverFile('C', "BEFORE ${X}")));
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, (second.size() + 4095) / 4096, &at), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void*>(at), second.data(), second.size());
  PublishWhileQueued::At = at;
  PublishWhileQueued::Size = second.size();
  PublishWhileQueued::When = File('B');
  DispatchWatcher = &PublishWhileQueued::Watch;
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  DispatchWatcher = nullptr;
  EXPECT_EQ(PublishWhileQueued::Size, 0u) << "the second volume arrived during the placing";
  EXPECT_EQ(probe_.Order(), Files("BCX"));
}

TEST_F(DispatchTest, DriversOfOneNameThatNameEachOtherRunOnceEach) {
  // Volume 0: X (ready), H before X, Y (ready), K after Y. Volume 1 holds a
  // second X that runs before H and a second Y that runs after K: each chain
  // comes back to a driver already being placed.
  WithVolume(Volume(DriverFile('X', "TRUE") + DriverFile('H', "BEFORE ${X}") + DriverFile('Y', "TRUE") +
                    DriverFile('K', "AFTER ${Y}")));
  WithVolume(Volume(DriverFile('X', "BEFORE ${H}") + DriverFile('Y', "AFTER ${K}")));
  Boot();
  std::vector<EFI_HANDLE> devices;
  for (char c : std::string("XHYK")) {
    probe_.Actions[File(c)].Run = [&devices](EFI_HANDLE image) {
      VOID* info = nullptr;
      ASSERT_EQ(HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &info), EFI_SUCCESS);
      devices.push_back(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(info)->DeviceHandle);
    };
  }
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("XHXYKY"));
  const EFI_HANDLE first = VolumeHandle(0);
  const EFI_HANDLE second = VolumeHandle(1);
  EXPECT_EQ(devices, (std::vector<EFI_HANDLE>{second, first, first, first, first, second}));
}

TEST_F(DispatchTest, ScheduleReleasesOnlyDriversThatWaitForIt) {
  WithVolume(Volume(DriverFile('S', "SOR TRUE") + DriverFile('T', "SOR PUSH ${P1}") + DriverFile('U', "TRUE") +
                    DriverFile('V', "TRUE")));
  Boot();
  probe_.Actions[File('U')].Install = {Protocol(1)};
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("UV"));
  EXPECT_TRUE(RecordOf(File('S'))->Unrequested);

  const EFI_HANDLE volume = VolumeHandle(0);
  const EFI_GUID s = File('S'), t = File('T'), v = File('V'), z = File('Z');
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &v), EFI_NOT_FOUND) << "V does not wait for Schedule";
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &z), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable.Schedule(OwnImageHandle, &s), EFI_NOT_FOUND) << "another handle than the volume's";
  EXPECT_EQ(DxeServicesTable.Schedule(volume, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &s), EFI_SUCCESS);
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &s), EFI_NOT_FOUND) << "only once";
  EXPECT_TRUE(RecordOf(s)->Dependent);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("UVS"));
  // T's expression behind its SOR holds once it is scheduled.
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &t), EFI_SUCCESS);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("UVST"));
}

// A security protocol that refuses some files, by the file node at the end
// of the path it is given, and counts what it is asked.
struct RefusingSecurity {
  EFI_SECURITY_ARCH_PROTOCOL Protocol{Check};
  std::map<EFI_GUID, EFI_STATUS> Verdicts;
  std::map<EFI_GUID, int> Asked;
  static RefusingSecurity*& Current() {
    static RefusingSecurity* current = nullptr;
    return current;
  }
  RefusingSecurity() { Current() = this; }
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL* path) {
    const auto* node = path;
    EFI_GUID file{};
    while (!IsDevicePathEnd(node)) {
      if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP) {
        std::memcpy(&file, &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName, 16);
      }
      node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                              DevicePathNodeLength(node));
    }
    RefusingSecurity* self = Current();
    self->Asked[file]++;
    auto it = self->Verdicts.find(file);
    return it == self->Verdicts.end() ? EFI_SUCCESS : it->second;
  }
};

TEST_F(DispatchTest, TrustStartsADriverTheSecurityProtocolRefusedWithoutLoadingItAgain) {
  WithVolume(Volume(DriverFile('U', "TRUE") + DriverFile('W', "TRUE") + DriverFile('V', "TRUE")));
  Boot();
  RefusingSecurity security;
  security.Verdicts[File('U')] = EFI_SECURITY_VIOLATION;
  security.Verdicts[File('W')] = EFI_ACCESS_DENIED;
  core_test::InstallThroughTable(EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.Protocol);

  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("V"));
  const DriverRecord* u = RecordOf(File('U'));
  EXPECT_TRUE(u->Untrusted);
  EXPECT_FALSE(u->Scheduled || u->Initialized);
  EXPECT_NE(u->ImageHandle, nullptr) << "the refused load leaves its image";
  // A refusal other than a security violation is final.
  const DriverRecord* w = RecordOf(File('W'));
  EXPECT_TRUE(w->Initialized);
  EXPECT_FALSE(w->Untrusted);

  const EFI_HANDLE volume = VolumeHandle(0);
  const EFI_GUID u_name = File('U'), w_name = File('W'), v_name = File('V');
  EXPECT_EQ(DxeServicesTable.Trust(volume, &w_name), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable.Trust(volume, &v_name), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable.Trust(volume, &u_name), EFI_SUCCESS);
  EXPECT_EQ(DxeServicesTable.Trust(volume, &u_name), EFI_NOT_FOUND) << "only once";
  EXPECT_TRUE(u->Scheduled);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("VU"));
  EXPECT_EQ(security.Asked[u_name], 1) << "the image was not loaded again";
  EXPECT_TRUE(u->Initialized);
}

// The image a refused load left can go before Trust releases the driver: a
// driver unloads it, and the handle it had may come back as another image's.
// Trust then neither lifts the other image's refusal nor starts it; the
// driver's own file is loaded again.
TEST_F(DispatchTest, TrustProvesTheImageARefusedLoadLeftBeforeItStartsIt) {
  WithVolume(Volume("apriori ${U} ${B}\n" + DriverFile('U', "TRUE") + DriverFile('B', "TRUE") +
                    DriverFile('X', "FALSE")));
  Boot();
  RefusingSecurity security;
  security.Verdicts[File('U')] = EFI_SECURITY_VIOLATION;
  security.Verdicts[File('X')] = EFI_SECURITY_VIOLATION;
  core_test::InstallThroughTable(EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.Protocol);
  DriverRecord* u = RecordOf(File('U'));
  EFI_HANDLE kept = nullptr, other = nullptr;
  probe_.Actions[File('B')].Run = [&](EFI_HANDLE) {
    kept = u->ImageHandle;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(BootServices->UnloadImage(kept), EFI_SUCCESS);
    EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, RecordOf(File('X'))->DevicePath, nullptr, 0, &other),
              EFI_SECURITY_VIOLATION);
  };
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("B"));
  ASSERT_NE(other, nullptr);

  // The platform now accepts U's file.
  security.Verdicts.erase(File('U'));
  const EFI_GUID u_name = File('U');
  EXPECT_EQ(DxeServicesTable.Trust(VolumeHandle(0), &u_name), EFI_SUCCESS);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("BU")) << "U itself started, nothing else";
  EXPECT_EQ(security.Asked[u_name], 2) << "U's file was loaded again";
  EXPECT_TRUE(u->Initialized);
  EXPECT_EQ(BootServices->StartImage(other, nullptr, nullptr), EFI_SECURITY_VIOLATION)
      << "the other image's refusal stands" << (kept == other ? " (it reused U's old handle)" : "");
}

// The handles of every block protocol whose volume starts at a multiple of `alignment`.
size_t VolumesAlignedTo(UINT64 alignment) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  size_t aligned = 0;
  EXPECT_EQ(LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), nullptr,
                               &count, &handles),
            EFI_SUCCESS);
  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
    EFI_PHYSICAL_ADDRESS base = 0;
    if (HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                       reinterpret_cast<VOID**>(&fvb)) == EFI_SUCCESS &&
        fvb->GetPhysicalAddress(fvb, &base) == EFI_SUCCESS && base % alignment == 0) {
      ++aligned;
    }
  }
  (void)FreePool(handles);
  return aligned;
}

TEST_F(DispatchTest, VolumeImagesArePublishedAtOnceOrWhenTheirExpressionHolds) {
  WithVolume(Volume("file fv-image ${I} { volume { " + DriverFile('J', "TRUE") + "} }\n" +
                    "file fv-image ${K} { depex \"PUSH ${P1}\" volume { alignment 0x10000 " + DriverFile('L', "TRUE") +
                    "} }\n" + DriverFile('C', "TRUE")));
  Boot();
  // I has no expression: its volume was published while the outer one arrived.
  EXPECT_EQ(RecordOf(File('I')), nullptr);
  ASSERT_NE(RecordOf(File('J')), nullptr);
  const DriverRecord* k = RecordOf(File('K'));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->IsVolumeImage);
  EXPECT_EQ(RecordOf(File('L')), nullptr);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), 2u);

  probe_.Actions[File('C')].Install = {Protocol(1)};
  const size_t aligned_before = VolumesAlignedTo(0x10000);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("CJL"));
  EXPECT_TRUE(k->Initialized);
  EXPECT_EQ(k->ImageHandle, nullptr) << "a volume image is not loaded";
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), 3u);
  EXPECT_EQ(VolumesAlignedTo(0x10000), aligned_before + 1) << "the 64 KiB volume was copied to a 64 KiB boundary";
}

class HandOffCoverTest : public DispatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HandOffCoverTest, AVolumeImageIsPublishedUnlessTheHandOffListNamesIt) {
  const bool listed = GetParam();
  const EFI_GUID outer_name = MakeGuid("0D15A0E1-3C4B-4A5D-8E6F-708192A3B4C5");
  WithVolume(Volume("name " + fvtool::GuidToString(outer_name) + "\nfile fv-image ${I} { volume { " +
                    DriverFile('J', "TRUE") + "} }\n"));
  // The earlier phase says it published the volume inside file I of the
  // outer volume; a record for another volume's file I changes nothing.
  const EFI_GUID other_name = MakeGuid("0D15A0E1-3C4B-4A5D-8E6F-708192A3B4C7");
  WithHobs([&](host::HobBuilder& hobs) {
    hobs.AddFv2(0x40000000, 0x1000, other_name, File('I'));
    if (listed) hobs.AddFv2(0x40000000, 0x1000, outer_name, File('I'));
  });
  Boot();
  EXPECT_EQ(RecordOf(File('J')) != nullptr, !listed);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), listed ? 1u : 2u);
  EXPECT_EQ(RecordOf(File('I')), nullptr) << "no record either way: the file has no expression";
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOffCoverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Listed") : std::string("NotListed");
                         });

TEST_F(DispatchTest, ASecondVolumeOfAKnownNameAddsNoDriversButUnnamedOnesAlwaysDo) {
  const std::string name = "name 0D15A0E1-3C4B-4A5D-8E6F-708192A3B4C6\n";
  WithVolume(Volume(name + DriverFile('A', "TRUE")));
  WithVolume(Volume(name + DriverFile('B', "TRUE")));
  WithVolume(Volume(DriverFile('C', "TRUE")));
  WithVolume(Volume(DriverFile('D', "TRUE")));
  Boot();
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("ACD"));
  EXPECT_EQ(RecordOf(File('B')), nullptr);
  // All four volumes were seen; the copy was not remembered.
  EXPECT_EQ(CountListEntriesSlow(&KnownVolumeList), 3u);
}

// Two files of one name in a volume: the file protocol reads the first for
// either, so a second record would only start the first file's driver again.
// The volume tool refuses such a volume: the copies get names of the same
// byte sum as A's, so that their header checksums still hold once the names
// are written over with A's.
TEST_F(DispatchTest, AFileNameFoundTwiceInAVolumeGetsOneRecord) {
  const EFI_GUID copies[] = {NumberedGuid(0x40, 0xF1), NumberedGuid(0x42, 0xEF)};
  const std::string manifest = Volume(DriverFile('A', "TRUE") + DriverFile('B', "TRUE") +
                                      "file driver " + fvtool::GuidToString(copies[0]) +
                                      " { depex \"TRUE\" pe32 file \"${PROBE}\" }\n" +
                                      "file combined-peim-driver " + fvtool::GuidToString(copies[1]) +
                                      " { pe32 file \"${PROBE}\" }\n");
  Bytes volume = BuildVolume(manifest);
  const EFI_GUID a = File('A');
  for (const EFI_GUID& copy : copies) {
    auto at = std::search(volume.begin(), volume.end(), reinterpret_cast<const uint8_t*>(&copy),
                          reinterpret_cast<const uint8_t*>(&copy) + sizeof(copy));
    ASSERT_NE(at, volume.end());
    std::memcpy(&*at, &a, sizeof(a));
  }
  volumes_.push_back(volume);
  Boot();
  EXPECT_EQ(CountListEntriesSlow(&DriverList), 2u);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("AB"));
}

TEST_F(DispatchTest, DispatchCalledFromADriverIsRefusedAndTheOuterCallGoesOn) {
  WithVolume(Volume(DriverFile('A', "TRUE") + DriverFile('B', "PUSH ${P1}")));
  Boot();
  EFI_STATUS inner = EFI_SUCCESS;
  probe_.Actions[File('A')].Run = [&inner](EFI_HANDLE) { inner = DxeServicesTable.Dispatch(); };
  probe_.Actions[File('A')].Install = {Protocol(1)};
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(inner, EFI_ALREADY_STARTED);
  EXPECT_EQ(probe_.Order(), Files("AB"));
  EXPECT_FALSE(DispatcherRunning);
}

TEST_F(DispatchTest, TheDispatchGroupIsSignalledAfterEachBatchOnlyWhenSomethingStarted) {
  WithVolume(Volume(DriverFile('A', "TRUE") + DriverFile('B', "PUSH ${P1}")));
  Boot();
  core_test::GroupCounter group(EFI_EVENT_GROUP_DXE_DISPATCH);
  UINT32 signals_before_b = 0;
  probe_.Actions[File('A')].Install = {Protocol(1)};
  probe_.Actions[File('B')].Run = [&](EFI_HANDLE) { signals_before_b = group.Count; };
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  // After A's batch, then after B's.
  EXPECT_EQ(signals_before_b, 1u) << "B runs in the second batch, after the first signal";
  EXPECT_EQ(group.Count, 2u);
  EXPECT_EQ(RunDispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(group.Count, 2u) << "a call that starts nothing signals nothing";
}

TEST_F(DispatchTest, ProgressCodesWithTheImageHandleSurroundEveryStart) {
  WithVolume(Volume(DriverFile('A', "TRUE") + DriverFile('B', "TRUE")));
  Boot();
  core_test::StatusCodeSink sink;
  core_test::InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  std::vector<size_t> codes_when_started;
  for (char c : std::string("AB")) {
    probe_.Actions[File(c)].Run = [&](EFI_HANDLE) { codes_when_started.push_back(sink.Codes.size()); };
  }
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  ASSERT_EQ(probe_.Starts.size(), 2u);
  // The dispatcher's own codes (with the core as caller) in order: begin and end for A, then for B.
  std::vector<std::pair<EFI_STATUS_CODE_VALUE, EFI_HANDLE>> seen;
  std::vector<size_t> positions;
  for (size_t i = 0; i < sink.Codes.size(); ++i) {
    const core_test::ReportedCode& code = sink.Codes[i];
    if (!CompareGuid(&code.CallerId, &CoreFileGuid)) continue;
    ASSERT_EQ(code.Type, EFI_PROGRESS_CODE);
    ASSERT_TRUE(code.HasData);
    ASSERT_EQ(code.Data.size(), 28u);
    EFI_HANDLE handle = nullptr;
    std::memcpy(&handle, code.Data.data() + 20, sizeof(handle));
    seen.push_back({code.Value, handle});
    positions.push_back(i);
  }
  const EFI_HANDLE a = probe_.Starts[0].Image, b = probe_.Starts[1].Image;
  EXPECT_EQ(seen, (std::vector<std::pair<EFI_STATUS_CODE_VALUE, EFI_HANDLE>>{{EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, a},
                                                                             {EFI_SOFTWARE_DXE_CORE_PC_INIT_END, a},
                                                                             {EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, b},
                                                                             {EFI_SOFTWARE_DXE_CORE_PC_INIT_END, b}}));
  ASSERT_EQ(positions.size(), 4u);
  ASSERT_EQ(codes_when_started.size(), 2u);
  EXPECT_GT(codes_when_started[0], positions[0]);
  EXPECT_LE(codes_when_started[0], positions[1]);
  EXPECT_GT(codes_when_started[1], positions[2]);
  EXPECT_LE(codes_when_started[1], positions[3]);
}

// The memory map's type of the page at `address`.
UINT32 MemoryTypeAt(EFI_PHYSICAL_ADDRESS address) {
  UINTN map_size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&map_size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> map(map_size + 8 * descriptor_size);
  map_size = map.size();
  EXPECT_EQ(GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptor_size,
                         &version),
            EFI_SUCCESS);
  for (UINTN at = 0; at < map_size; at += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + at);
    if (d->PhysicalStart <= address && address < d->PhysicalStart + d->NumberOfPages * 4096) return d->Type;
  }
  return ~0u;
}

// What the test saw as the failed driver's start returned, before the next
// driver is loaded (into the same pages, most likely).
struct AfterFailedStart {
  static inline EFI_GUID File{};
  static inline EFI_PHYSICAL_ADDRESS Base = 0;
  static inline UINT32 TypeThen = 0;
  static inline size_t ImagesThen = 0;
  static inline EFI_STATUS Status = EFI_SUCCESS;
  static VOID Watch(DispatchNote note, const DriverRecord* driver, const EFI_GUID*, EFI_STATUS status) {
    if (note != DispatchNote::Started || !CompareGuid(&driver->FileName, &File)) return;
    Status = status;
    TypeThen = MemoryTypeAt(Base);
    ImagesThen = HandlesWith(EFI_LOADED_IMAGE_PROTOCOL_GUID);
  }
};

TEST_F(DispatchTest, ADriverThatFailsIsUnloadedAndTheOthersStillRun) {
  WithVolume(Volume(DriverFile('A', "TRUE") + DriverFile('B', "TRUE")));
  Boot();
  probe_.Actions[File('A')].Result = EFI_DEVICE_ERROR;
  probe_.Actions[File('A')].Install = {Protocol(1)};
  size_t images_while_running = 0;
  probe_.Actions[File('A')].Run = [&](EFI_HANDLE image) {
    VOID* info = nullptr;
    ASSERT_EQ(HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &info), EFI_SUCCESS);
    AfterFailedStart::Base =
        reinterpret_cast<EFI_PHYSICAL_ADDRESS>(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(info)->ImageBase);
    EXPECT_EQ(MemoryTypeAt(AfterFailedStart::Base), UINT32(EfiBootServicesCode));
    images_while_running = HandlesWith(EFI_LOADED_IMAGE_PROTOCOL_GUID);
  };
  AfterFailedStart::File = File('A');
  DispatchWatcher = &AfterFailedStart::Watch;
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  DispatchWatcher = nullptr;
  EXPECT_EQ(probe_.Order(), Files("AB"));
  EXPECT_EQ(AfterFailedStart::Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(AfterFailedStart::TypeThen, UINT32(EfiConventionalMemory)) << "its pages went back";
  EXPECT_EQ(AfterFailedStart::ImagesThen, images_while_running - 1) << "its image record and handle went";
  // The record stays, marked as done; a protocol the driver installed stays too.
  const DriverRecord* a = RecordOf(File('A'));
  EXPECT_EQ(a->Signature, kDriverRecordTag);
  EXPECT_TRUE(a->Initialized);
  EXPECT_FALSE(a->Scheduled || a->Dependent);
}

class FaultingDispatchTest : public DispatchTest {
 protected:
  void TearDown() override { host::DisableHostExceptions(); }
};

TEST_F(FaultingDispatchTest, ADriverThatFaultsIsReportedByNameAndTheBootStops) {
  WithVolume(Volume(DriverFile('A', "TRUE") + DriverFile('B', "TRUE")));
  Boot();
  probe_.Actions[File('A')].Fault = true;
  g_HostCpu.Com1Length = 0;
  host::EnableHostExceptions();
  EXPECT_EQ(core_test::RunUntilHalt([] { (void)DxeServicesTable.Dispatch(); }), "processor exception");
  const std::string out(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length);
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  EXPECT_NE(out.find("!!!! Find PE image dispatch_probe.pdb (ImageBase="), std::string::npos) << out;
  EXPECT_EQ(probe_.Order(), Files("A")) << "nothing runs after the fault";
}

TEST_F(DispatchTest, AnExpressionBehindAMissingDecoderIsReadAgainOnceTheDecoderArrives) {
  WithVolume(Volume("file driver ${E} { guided " + fvtool::GuidToString(section_test::PassThroughDecoder::kGuid) +
                    " attributes 1 { depex \"TRUE\" } pe32 file \"${PROBE}\" }\n"));
  Boot();
  DriverRecord* e = RecordOf(File('E'));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->DepexDeferred);
  EXPECT_FALSE(e->Dependent);
  EXPECT_EQ(RunDispatch(), EFI_NOT_FOUND);
  EXPECT_TRUE(e->DepexDeferred) << "read again at each walk, still without its decoder";

  section_test::PassThroughDecoder decoder;
  decoder.Publish();
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("E"));
  EXPECT_FALSE(e->DepexDeferred);
  ASSERT_NE(e->DepexCopy, nullptr);
  EXPECT_EQ(e->DepexLength, 2u);
}

// A volume image whose expression cannot be read yet has one all the same:
// it waits for it like any driver instead of being published at once.
TEST_F(DispatchTest, AVolumeImageWhoseExpressionIsBehindAMissingDecoderWaitsForIt) {
  WithVolume(Volume("file fv-image ${K} { guided " + fvtool::GuidToString(section_test::PassThroughDecoder::kGuid) +
                    " attributes 1 { depex \"PUSH ${P1}\" } volume { " + DriverFile('L', "TRUE") + "} }\n" +
                    DriverFile('C', "TRUE")));
  Boot();
  EXPECT_EQ(RecordOf(File('L')), nullptr) << "the inner volume was not published at arrival";
  DriverRecord* k = RecordOf(File('K'));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->IsVolumeImage);
  EXPECT_TRUE(k->DepexDeferred);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("C"));
  EXPECT_EQ(RecordOf(File('L')), nullptr) << "still waiting for its decoder";

  // With the decoder its expression is read and does not hold until P1 is there.
  section_test::PassThroughDecoder decoder;
  decoder.Publish();
  EXPECT_EQ(RunDispatch(), EFI_NOT_FOUND);
  EXPECT_FALSE(k->DepexDeferred);
  EXPECT_TRUE(k->Dependent);
  core_test::InstallThroughTable(Protocol(1), &decoder);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("CL"));
}

// Behind the decoder there may be no expression at all: the image is then
// published as soon as that is known, as one without an expression is.
TEST_F(DispatchTest, AVolumeImageBehindAMissingDecoderWithoutAnExpressionIsPublishedOnceItIsRead) {
  WithVolume(Volume("file fv-image ${K} { guided " + fvtool::GuidToString(section_test::PassThroughDecoder::kGuid) +
                    " attributes 1 { volume { " + DriverFile('L', "TRUE") + "} } }\n"));
  Boot();
  DriverRecord* k = RecordOf(File('K'));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->DepexDeferred);
  section_test::PassThroughDecoder decoder;
  decoder.Publish();
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_TRUE(k->Initialized);
  EXPECT_EQ(probe_.Order(), Files("L")) << "published without waiting for the architectural protocols";
}

// A file protocol of a platform driver's own, over two files: C, which holds
// the probe and whose expression is TRUE, and D, whose expression lies
// behind a decoder that never comes. The driver may take its volume away
// again, and its protocol with it.
struct ForeignVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};  // first: the interface is the record
  struct {
    EFI_DEVICE_PATH_PROTOCOL Vendor;
    EFI_GUID Guid;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};
  Bytes Image;
  EFI_HANDLE Handle = nullptr;

  ForeignVolume() {
    std::ifstream in(PROBE_DRIVER, std::ios::binary);
    Image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Protocol.ReadSection = ReadSection;
    Protocol.GetNextFile = GetNextFile;
    Protocol.KeySize = sizeof(UINT64);
    Path.Vendor = {HARDWARE_DEVICE_PATH, 0x04, {20, 0}};
    Path.Guid = MakeGuid("0D15A0E1-3C4B-4A5D-8E6F-708192A3B4C9");
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  }
  void Install() {
    ASSERT_EQ(InstallMultipleProtocolInterfaces(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path,
                                                &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Protocol, nullptr),
              EFI_SUCCESS);
  }
  void Uninstall() {
    ASSERT_EQ(UninstallMultipleProtocolInterfaces(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path,
                                                  &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Protocol, nullptr),
              EFI_SUCCESS);
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID* Key, EFI_FV_FILETYPE* Type,
                                       EFI_GUID* Name, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
    UINT64 at = 0;
    std::memcpy(&at, Key, sizeof(at));
    if (at >= 2 || (*Type != EFI_FV_FILETYPE_ALL && *Type != EFI_FV_FILETYPE_DRIVER)) return EFI_NOT_FOUND;
    *Type = EFI_FV_FILETYPE_DRIVER;
    *Name = File(at == 0 ? 'C' : 'D');
    *Attributes = 0;
    *Size = 0;
    ++at;
    std::memcpy(Key, &at, sizeof(at));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* Name,
                                       EFI_SECTION_TYPE Type, UINTN Instance, VOID** Buffer, UINTN* Size,
                                       UINT32* Authentication) {
    const auto* self = reinterpret_cast<const ForeignVolume*>(This);
    *Authentication = 0;
    if (Instance != 0 || *Buffer != nullptr) return EFI_NOT_FOUND;
    const EFI_GUID c = File('C'), d = File('D');
    if (CompareGuid(Name, &d)) return EFI_PROTOCOL_ERROR;
    if (!CompareGuid(Name, &c)) return EFI_NOT_FOUND;
    static const UINT8 kTrue[] = {EFI_DEP_TRUE, EFI_DEP_END};
    const UINT8* data = Type == EFI_SECTION_PE32 ? self->Image.data() : kTrue;
    const UINTN size = Type == EFI_SECTION_PE32 ? self->Image.size() : sizeof(kTrue);
    if (Type != EFI_SECTION_PE32 && Type != EFI_SECTION_DXE_DEPEX) return EFI_NOT_FOUND;
    *Buffer = AllocateBootPool(size);
    std::memcpy(*Buffer, data, size);
    *Size = size;
    return EFI_SUCCESS;
  }
};

// The dispatcher keeps each record's file protocol; a driver may take that
// volume away before the record is read again. The protocol, gone from its
// handle, is then not called.
TEST_F(DispatchTest, ARecordWhoseVolumeWentIsNotReadThroughItsOldFileProtocol) {
  Boot();
  auto volume = std::make_unique<ForeignVolume>();
  volume->Install();
  ASSERT_NE(RecordOf(File('D')), nullptr);
  EXPECT_TRUE(RecordOf(File('D'))->DepexDeferred);
  probe_.Actions[File('C')].Run = [&](EFI_HANDLE) {
    volume->Uninstall();
    volume.reset();
  };
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("C"));
  EXPECT_EQ(volume, nullptr);
  const DriverRecord* d = RecordOf(File('D'));
  EXPECT_FALSE(d->Scheduled || d->Initialized);
}

TEST_F(DispatchTest, ADriverWithoutAnExpressionWaitsForEveryArchitecturalProtocol) {
  WithVolume(Volume(DriverFile('N') + DriverFile('A', "TRUE")));
  Boot();
  ArchFakes arch;
  arch.InstallAllBut({EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID});
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("A"));
  EXPECT_TRUE(RecordOf(File('N'))->Dependent);
  core_test::PresenceOnly clock;
  core_test::InstallThroughTable(EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, &clock);
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(probe_.Order(), Files("AN"));
}

// The check after dispatch: an error code for the first required protocol
// that never arrived, once, ahead of the hand-off code; none when all did.
class ArchCheckTest : public DispatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchCheckTest, MissingArchitecturalProtocolsAreReportedOnceBeforeTheHandOff) {
  const bool all = GetParam();
  WithVolume(Volume(DriverFile('A', "TRUE")));
  Boot();
  core_test::StatusCodeSink sink;
  core_test::InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  ArchFakes arch;
  if (all) {
    arch.InstallAllBut({});
  } else {
    arch.InstallAllBut({EFI_RESET_ARCH_PROTOCOL_GUID, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID});
  }
  EXPECT_EQ(RunDispatch(), EFI_SUCCESS);
  EXPECT_EQ(core_test::RunUntilHalt([] { CoreStartHandOff(); }), "boot-device selection returned");
  std::vector<size_t> no_arch;
  size_t handoff_at = 0;
  for (size_t i = 0; i < sink.Codes.size(); ++i) {
    const core_test::ReportedCode& c = sink.Codes[i];
    if (c.Type == (EFI_ERROR_CODE | EFI_ERROR_MAJOR) && c.Value == EFI_SOFTWARE_DXE_CORE_EC_NO_ARCH) {
      no_arch.push_back(i);
      EXPECT_EQ(c.CallerId, CoreFileGuid);
    }
    if (c.Type == EFI_PROGRESS_CODE && c.Value == EFI_SOFTWARE_DXE_CORE_PC_HANDOFF_TO_NEXT) handoff_at = i;
  }
  ASSERT_NE(handoff_at, 0u);
  if (all) {
    EXPECT_TRUE(no_arch.empty());
  } else {
    ASSERT_EQ(no_arch.size(), 1u) << "two protocols are missing, the code comes once";
    EXPECT_LT(no_arch[0], handoff_at);
  }
  EXPECT_EQ(arch.Bds.Calls, 1u) << "the hand-off goes on either way";
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchCheckTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("AllArrived") : std::string("TwoMissing");
});

}  // namespace
}  // namespace dispatch_test
