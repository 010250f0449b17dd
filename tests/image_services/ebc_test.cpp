// EBC images: handed to the interpreter's protocol, which supplies the entry.
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

// Loads, starts and unloads an image marked with the EBC machine type, and checks what the core
// asks of a fake interpreter along the way. A FakeEbc has to be installed before the load, because
// loading is when CreateThunk is called. The thunk it hands out then becomes what StartImage runs,
// and it just logs the call and returns RunStatus, so no byte code is interpreted. Failures are
// chosen through ThunkStatus, and the logs are read back after the calls.
struct FakeEbc {
  EFI_EBC_PROTOCOL Protocol{};
  std::vector<std::pair<EFI_HANDLE, VOID*>> Thunks;  // image, byte-code entry
  std::vector<EFI_HANDLE> Unloaded;
  EBC_ICACHE_FLUSH Flush = nullptr;
  EFI_STATUS ThunkStatus = EFI_SUCCESS;
  std::vector<std::pair<EFI_HANDLE, EFI_SYSTEM_TABLE*>> Runs;
  EFI_STATUS RunStatus = EFI_SUCCESS;

  // The thunk has the signature of a plain image entry and receives no This, so it finds its fake
  // through this static slot. The constructor overwrites the slot, so of two fakes the later one
  // gets the runs.
  static FakeEbc*& Current() {
    static FakeEbc* current = nullptr;
    return current;
  }
  static FakeEbc* Self(EFI_EBC_PROTOCOL* This) { return reinterpret_cast<FakeEbc*>(This); }
  static EFI_STATUS EFIAPI Thunk(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    Current()->Runs.push_back({image, system});
    return Current()->RunStatus;
  }
  static EFI_STATUS EFIAPI CreateThunk(EFI_EBC_PROTOCOL* This, EFI_HANDLE image, VOID* entry, VOID** thunk) {
    // Logged before the status check, so a refused thunk still leaves the image handle behind for
    // the failure test.
    Self(This)->Thunks.push_back({image, entry});
    if (EFI_ERROR(Self(This)->ThunkStatus)) return Self(This)->ThunkStatus;
    *thunk = reinterpret_cast<VOID*>(&Thunk);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_EBC_PROTOCOL* This, EFI_HANDLE image) {
    Self(This)->Unloaded.push_back(image);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RegisterICacheFlush(EFI_EBC_PROTOCOL* This, EBC_ICACHE_FLUSH flush) {
    Self(This)->Flush = flush;
    return EFI_SUCCESS;
  }
  FakeEbc() {
    Protocol.CreateThunk = CreateThunk;
    Protocol.UnloadImage = UnloadImage;
    Protocol.RegisterICacheFlush = RegisterICacheFlush;
    Current() = this;
  }
};
// Self casts the protocol's address straight to FakeEbc, which holds only while Protocol is the
// first member.
static_assert(offsetof(FakeEbc, Protocol) == 0);

class EbcTest : public ImageServicesTest {
 protected:
  void SetUp() override {
    ImageServicesTest::SetUp();
    // Just the Machine field changes. The code in the file stays native, so an entry counted in
    // control_ would mean the core had bypassed the thunk.
    file_.Set<uint16_t>(file_.OffMachine(), IMAGE_FILE_MACHINE_EBC);
  }
  PeFile file_{PROBE_DRIVER};
};

TEST_F(EbcTest, EntryIsTheInterpretersThunkForTheImagesByteCode) {
  FakeEbc ebc;
  core_test::InstallThroughTable(EFI_EBC_PROTOCOL_GUID, &ebc.Protocol);
  EFI_HANDLE image = MustLoad(file_.bytes);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  // AddressOfEntryPoint is relative to the load address: a base of 0x10000 and an entry of 0x1000
  // give 0x11000.
  const uint64_t byte_code = reinterpret_cast<uint64_t>(info->ImageBase) + file_.Get<uint32_t>(file_.OffEntry());
  ASSERT_EQ(ebc.Thunks.size(), 1u);
  EXPECT_EQ(ebc.Thunks[0].first, image);
  EXPECT_EQ(reinterpret_cast<uint64_t>(ebc.Thunks[0].second), byte_code);
  // The flush the interpreter is given does no work and reports its start.
  ASSERT_NE(ebc.Flush, nullptr);
  EXPECT_EQ(ebc.Flush(0x123000, 64), 0x123000u);

  // A warning is neither success nor an error, so getting it back shows that StartImage passes on
  // the thunk's own status.
  ebc.RunStatus = EFI_WARN_UNKNOWN_GLYPH;
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_WARN_UNKNOWN_GLYPH);
  ASSERT_EQ(ebc.Runs.size(), 1u);
  EXPECT_EQ(ebc.Runs[0].first, image);
  EXPECT_EQ(ebc.Runs[0].second, SystemTable);
  // The byte code itself never ran natively.
  EXPECT_EQ(control_.Entries, 0u);
  EXPECT_TRUE(ebc.Unloaded.empty());
}

TEST_F(EbcTest, UnloadTellsTheInterpreter) {
  FakeEbc ebc;
  core_test::InstallThroughTable(EFI_EBC_PROTOCOL_GUID, &ebc.Protocol);
  EFI_HANDLE image = MustLoad(file_.bytes);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(ebc.Unloaded, std::vector<EFI_HANDLE>{image});
}

TEST_F(EbcTest, LoadPeImageReportsTheByteCodeEntryNotTheThunk) {
  FakeEbc ebc;
  core_test::InstallThroughTable(EFI_EBC_PROTOCOL_GUID, &ebc.Protocol);
  EFI_HANDLE image = nullptr;
  EFI_PHYSICAL_ADDRESS entry = 0;
  // Goes through the loader's own protocol because LoadImage has no output for the entry address.
  ASSERT_EQ(PeLoaderInstance.Pe.LoadPeImage(&PeLoaderInstance.Pe, OwnImageHandle, nullptr, file_.bytes.data(),
                                            file_.bytes.size(), 0, nullptr, &image, &entry, 3),
            EFI_SUCCESS);
  ASSERT_EQ(ebc.Thunks.size(), 1u);
  EXPECT_EQ(entry, reinterpret_cast<uint64_t>(ebc.Thunks[0].second));
  EXPECT_NE(entry, reinterpret_cast<uint64_t>(&FakeEbc::Thunk));
}

TEST_F(EbcTest, WithoutInterpreterOrThunkTheLoadFailsCleanly) {
  const auto handles = AllHandlesNow();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadBuffer(file_.bytes, &image), EFI_NOT_FOUND);
  EXPECT_EQ(AllHandlesNow(), handles);

  FakeEbc ebc;
  ebc.ThunkStatus = EFI_OUT_OF_RESOURCES;
  EFI_HANDLE ebc_handle = core_test::InstallThroughTable(EFI_EBC_PROTOCOL_GUID, &ebc.Protocol);
  // Taken again because installing the fake added a handle of its own.
  const auto with_ebc = AllHandlesNow();
  EXPECT_EQ(LoadBuffer(file_.bytes, &image), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllHandlesNow(), with_ebc);
  // The interpreter forgets the image it was told about.
  ASSERT_EQ(ebc.Thunks.size(), 1u);
  EXPECT_EQ(ebc.Unloaded, std::vector<EFI_HANDLE>{ebc.Thunks[0].first});
  (void)ebc_handle;
  ExpectCoreInvariants();
}

}  // namespace
}  // namespace image_services_test
