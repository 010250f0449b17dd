// The sample BDS through its image, with every platform driver started the
// way the dispatcher starts them and the sample application offered by a
// firmware volume: the boot ends in ResetSystem, after ExitBootServices.
#include <unistd.h>

#include "drivers/platform_env.h"
#include "drivers/bds/load_option.h"
#include "drivers/security/security_policy.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/load_file.h"
#include "efi/protocol/loaded_image.h"
#include "efi/protocol/simple_text.h"
#include "efi/variable.h"

namespace platform_test {
namespace {

constexpr EFI_GUID kHelloFile = MakeGuid("2C253DE2-904C-43D0-9DC3-BAB51C41A8BB");

// A firmware volume of one application file, as the file layer shows it.
struct OneFileVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};
  std::vector<uint8_t> Image;
  std::u16string Name;
  struct {
    EFI_DEVICE_PATH_PROTOCOL Vendor;
    EFI_GUID Guid;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {{HARDWARE_DEVICE_PATH, 4, {20, 0}},
            MakeGuid("5A5A5A5A-0000-4000-8000-00000000F00D"),
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  UINT32 Reads = 0;

  static OneFileVolume* Self(const EFI_FIRMWARE_VOLUME2_PROTOCOL* p) {
    return reinterpret_cast<OneFileVolume*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(p));
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID* Key, EFI_FV_FILETYPE* Type,
                                       EFI_GUID* Name, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
    auto* index = static_cast<UINT64*>(Key);
    if (*index != 0 || (*Type != EFI_FV_FILETYPE_ALL && *Type != EFI_FV_FILETYPE_APPLICATION)) return EFI_NOT_FOUND;
    *index = 1;
    *Type = EFI_FV_FILETYPE_APPLICATION;
    *Name = kHelloFile;
    *Attributes = 0;
    *Size = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN Instance, VOID** Buffer, UINTN* Size,
                                       UINT32* Authentication) {
    OneFileVolume* self = Self(This);
    if (!CompareGuid(NameGuid, &kHelloFile) || Instance != 0) return EFI_NOT_FOUND;
    const void* data = nullptr;
    size_t size = 0;
    if (SectionType == EFI_SECTION_PE32) {
      data = self->Image.data();
      size = self->Image.size();
      self->Reads++;
    } else if (SectionType == EFI_SECTION_USER_INTERFACE) {
      data = self->Name.c_str();
      size = (self->Name.size() + 1) * 2;
    } else {
      return EFI_NOT_FOUND;
    }
    if (*Buffer == nullptr && BootServices->AllocatePool(EfiBootServicesData, size, Buffer) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(*Buffer, data, size);
    *Size = size;
    *Authentication = 0;
    return EFI_SUCCESS;
  }
  OneFileVolume() {
    Protocol.GetNextFile = GetNextFile;
    Protocol.ReadSection = ReadSection;
    Protocol.KeySize = sizeof(UINT64);
  }
};
static_assert(offsetof(OneFileVolume, Protocol) == 0);

// The watchdog's periods as the BDS sets them, recorded on the way to the driver.
std::vector<UINT64> g_watchdog_periods;
EFI_WATCHDOG_TIMER_ARCH_PROTOCOL g_watchdog_original{};
EFI_STATUS EFIAPI RecordWatchdogPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64 Period) {
  g_watchdog_periods.push_back(Period);
  return g_watchdog_original.SetTimerPeriod(This, Period);
}

EFI_STATUS EFIAPI ResetThatReturns(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) { return EFI_NOT_AVAILABLE_YET; }

class BdsDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    for (const char* driver :
         {DRIVER_STATUSCODE, DRIVER_CRC32, DRIVER_RUNTIME, DRIVER_SECURITY, DRIVER_CPU, DRIVER_TIMER, DRIVER_WATCHDOG,
          DRIVER_METRONOME, DRIVER_VARIABLE, DRIVER_VARIABLEWRITE, DRIVER_CAPSULE, DRIVER_MONOTONICCOUNTER,
          DRIVER_RESET, DRIVER_REALTIMECLOCK, DRIVER_CONSOLE, DRIVER_BDS}) {
      MustStart(driver);
    }
    bds_ = Locate<EFI_BDS_ARCH_PROTOCOL>(EFI_BDS_ARCH_PROTOCOL_GUID);
    ASSERT_NE(bds_, nullptr);
    if (!WithFakeVolume()) return;
    volume_.Image = ReadFileBytes(DRIVER_HELLO);
    volume_.Name = u"Hello";
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(
                  &handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &volume_.Protocol,
                  const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &volume_.Path, nullptr),
              EFI_SUCCESS);
  }

  // Whether the test offers the application through a volume of its own.
  virtual bool WithFakeVolume() const { return true; }

  // Runs the BDS to the end of the run; returns why the processor stopped.
  std::string Boot() {
    // The core calls Entry at TPL_APPLICATION with interrupts on.
    BootServices->RestoreTPL(BootServices->RaiseTPL(TPL_HIGH_LEVEL));
    EFI_BDS_ARCH_PROTOCOL* bds = bds_;
    return core_test::RunUntilHalt([bds] { bds->Entry(bds); });
  }

  EFI_BDS_ARCH_PROTOCOL* bds_ = nullptr;
  OneFileVolume volume_;
};

TEST_F(BdsDriverTest, BootsToTheApplicationThenExitsAndResetsThroughRuntimeServices) {
  auto* watchdog = Locate<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL>(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID);
  ASSERT_NE(watchdog, nullptr);
  g_watchdog_original = *watchdog;
  g_watchdog_periods.clear();
  watchdog->SetTimerPeriod = RecordWatchdogPeriod;
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  // The application ran under the five-minute watchdog, taken back after it.
  EXPECT_EQ(g_watchdog_periods, (std::vector<UINT64>{300ull * 10000000, 0}));
  const std::string& out = Console();
  const std::vector<std::string> in_order = {
      "bds: the sample boot-device selection\r\n",
      "bds: memory map, ",
      "  Conventional ",
      "bds: application Hello (2C253DE2-904C-43D0-9DC3-BAB51C41A8BB)\r\n",
      "hello from an application\r\n",
      "bds:   StartImage: Success\r\n",
      "bds: ExitBootServices\r\n",
      "bds: ExitBootServices: Success (the first key was accepted)\r\n",
      "bds: GetTime after ExitBootServices: 20",
      "bds: GetVariable after ExitBootServices: \"left before ExitBootServices\"\r\n",
      "bds: ResetSystem(EfiResetShutdown)\r\n",
  };
  size_t at = 0;
  for (const std::string& line : in_order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n--- output:\n" << out;
    at = found + line.size();
  }
  EXPECT_EQ(volume_.Reads, 1u);
  EXPECT_EQ(host::LastReset().Type, EfiResetShutdown);
  EXPECT_EQ(host::ResetReason(host::LastReset()), "sample boot complete");
  // The boot services are gone, as ExitBootServices leaves them.
  EXPECT_EQ(SystemTable->BootServices, nullptr);
  EXPECT_EQ(SystemTable->ConOut, nullptr);
  EXPECT_EQ(SystemTable->Hdr.CRC32, core_test::ExpectedCrc(&SystemTable->Hdr));
}

TEST_F(BdsDriverTest, TheMemoryMapItPrintsIsTheCoresAndTheAppRunsWithTheConsolesSet) {
  ASSERT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  // Every descriptor line the BDS printed is in the range of the arena.
  const std::string& out = Console();
  size_t lines = 0;
  for (size_t at = out.find("\n  "); at != std::string::npos; at = out.find("\n  ", at + 1)) {
    const size_t dash = out.find('-', at);
    ASSERT_NE(dash, std::string::npos);
    const uint64_t start = std::stoull(out.substr(dash - 16, 16), nullptr, 16);
    EXPECT_GE(start, machine_->Base());
    EXPECT_LT(start, machine_->Top());
    lines++;
  }
  EXPECT_GT(lines, 3u);
  const std::string count = out.substr(out.find("memory map, ") + 12);
  EXPECT_EQ(std::stoul(count), lines);
}

// The sample volume itself, as the earlier phase hands it over: the BDS
// finds the application there, packed with UEFI compression.
class BdsSampleVolumeTest : public BdsDriverTest {
 protected:
  void AddHobs(host::HobBuilder& hobs) override {
    const std::vector<uint8_t> volume = ReadFileBytes(SAMPLE_VOLUME);
    hobs.AddFv(machine_->Place(volume.data(), volume.size()), volume.size());
  }
  bool WithFakeVolume() const override { return false; }
};

TEST_F(BdsSampleVolumeTest, RunsTheApplicationOfTheSampleVolume) {
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  const std::string& out = Console();
  const size_t app = out.find("bds: application Hello (2C253DE2-904C-43D0-9DC3-BAB51C41A8BB)\r\n");
  ASSERT_NE(app, std::string::npos) << out;
  const size_t hello = out.find("hello from an application\r\nbds:   StartImage: Success\r\n", app);
  EXPECT_NE(hello, std::string::npos) << out;
  EXPECT_NE(out.find("bds: ExitBootServices: Success (the first key was accepted)", hello), std::string::npos);
}

// The platform's security policy gives the application the verdict `Verdict`
// by its file name.
template <EFI_STATUS Verdict>
class BdsJudgedApplicationTest : public BdsSampleVolumeTest {
 protected:
  void AddHobs(host::HobBuilder& hobs) override {
    BdsSampleVolumeTest::AddHobs(hobs);
    struct {
      SECURITY_POLICY Header;
      SECURITY_POLICY_RULE Rule;
    } policy = {{SECURITY_POLICY_REVISION, 1}, {kHelloFile, Verdict, 0, 0}};
    hobs.AddGuid(SECURITY_POLICY_GUID, &policy, sizeof(policy));
  }
};

// The load through the volume is denied and the boot goes on without it.
using BdsDeniedApplicationTest = BdsJudgedApplicationTest<EFI_ACCESS_DENIED>;

TEST_F(BdsDeniedApplicationTest, ADeniedApplicationIsNotStartedAndTheBootGoesOn) {
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  const std::string& out = Console();
  EXPECT_NE(
      out.find("bds: application Hello (2C253DE2-904C-43D0-9DC3-BAB51C41A8BB)\r\nbds:   LoadImage: Access Denied"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("hello from an application"), std::string::npos);
  EXPECT_NE(out.find("bds: ExitBootServices: Success"), std::string::npos);
}

// The loaded images at the moment the BDS calls ExitBootServices, counted on
// the way to the core's service.
UINTN g_images_at_exit = 0;
EFI_EXIT_BOOT_SERVICES g_exit_original = nullptr;
// Into a buffer of its own: an allocation here would change the map key.
UINTN LoadedImageCount() {
  static EFI_HANDLE handles[128];
  UINTN size = sizeof(handles);
  if (BootServices->LocateHandle(ByProtocol, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), nullptr, &size,
                                 handles) != EFI_SUCCESS) {
    return 0;
  }
  return size / sizeof(EFI_HANDLE);
}
EFI_STATUS EFIAPI CountImagesThenExit(EFI_HANDLE image, UINTN key) {
  g_images_at_exit = LoadedImageCount();
  return g_exit_original(image, key);
}

// The policy rates the application a security violation: the core loads it
// but refuses to start it. The BDS must unload what it cannot start.
using BdsUntrustedApplicationTest = BdsJudgedApplicationTest<EFI_SECURITY_VIOLATION>;

TEST_F(BdsUntrustedApplicationTest, AnApplicationThatMayNotStartIsUnloadedAgain) {
  const UINTN before = LoadedImageCount();
  ASSERT_GT(before, 0u);
  g_exit_original = BootServices->ExitBootServices;
  BootServices->ExitBootServices = CountImagesThenExit;
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  const std::string& out = Console();
  EXPECT_NE(out.find("bds: application Hello (2C253DE2-904C-43D0-9DC3-BAB51C41A8BB)\r\nbds:   LoadImage: Security "
                     "Violation"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("hello from an application"), std::string::npos);
  EXPECT_EQ(g_images_at_exit, before) << "the image that could not start stayed loaded";
}

// What the applications the BDS starts find of the initial RAM disk,
// looked at on the way to the core's StartImage.
struct InitrdCall {
  const char* Name;
  EFI_STATUS Status;
  UINTN Size;
};
std::vector<InitrdCall> g_initrd_calls;
std::vector<uint8_t> g_initrd_read;
bool g_initrd_tail_untouched = false;
EFI_IMAGE_START g_start_original = nullptr;

EFI_STATUS EFIAPI LookAtTheInitrdThenStart(EFI_HANDLE image, UINTN* exit_size, CHAR16** exit_data) {
  struct {
    EFI_DEVICE_PATH_PROTOCOL Vendor;
    EFI_GUID Guid;
    EFI_DEVICE_PATH_PROTOCOL End;
  } path = {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
            LINUX_EFI_INITRD_MEDIA_GUID,
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  EFI_DEVICE_PATH_PROTOCOL* rest = &path.Vendor;
  EFI_HANDLE device = nullptr;
  EFI_LOAD_FILE2_PROTOCOL* file = nullptr;
  if (BootServices->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID), &rest, &device) !=
          EFI_SUCCESS ||
      BootServices->HandleProtocol(device, const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID),
                                   reinterpret_cast<VOID**>(&file)) != EFI_SUCCESS) {
    g_initrd_calls.push_back({"located", EFI_NOT_FOUND, 0});
    return g_start_original(image, exit_size, exit_data);
  }
  // A path past the device's own: a file of it, which it does not have.
  struct {
    EFI_DEVICE_PATH_PROTOCOL Node;
    CHAR16 Name[3];
    EFI_DEVICE_PATH_PROTOCOL End;
  } __attribute__((packed)) other = {{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {10, 0}},
                                     {u'\\', u'x', 0},
                                     {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  std::vector<uint8_t> buffer(8192, 0xEE);
  UINTN size = 0;
  auto call = [&](const char* name, EFI_DEVICE_PATH_PROTOCOL* at, BOOLEAN boot_policy, UINTN* size_pointer,
                  VOID* into) {
    const EFI_STATUS status = file->LoadFile(file, at, boot_policy, size_pointer, into);
    g_initrd_calls.push_back({name, status, size_pointer != nullptr ? *size_pointer : 0});
  };
  call("no size", rest, FALSE, nullptr, buffer.data());
  size = buffer.size();
  call("boot policy", rest, TRUE, &size, buffer.data());
  size = buffer.size();
  call("another file", &other.Node, FALSE, &size, buffer.data());
  size = 0;
  call("the size", rest, FALSE, &size, nullptr);
  size = 2999;
  call("one byte short", rest, FALSE, &size, buffer.data());
  size = buffer.size();
  call("the bytes", rest, FALSE, &size, buffer.data());
  g_initrd_read.assign(buffer.begin(), buffer.begin() + 3000);
  g_initrd_tail_untouched = std::all_of(buffer.begin() + 3000, buffer.end(), [](uint8_t b) { return b == 0xEE; });
  return g_start_original(image, exit_size, exit_data);
}

// An initial RAM disk among the boot files, served to the application the
// way a kernel's stub looks for it.
class BdsInitrdTest : public BdsDriverTest {
 protected:
  void SetUp() override {
    host::RemoveBootFiles();
    path_ = "/tmp/dxe-bds-initrd-" + std::to_string(getpid());
    for (size_t i = 0; i < 3000; i++) bytes_.push_back(uint8_t(i * 7 + 3));
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), 3000);
    std::string error;
    ASSERT_GE(host::AddBootFile(path_, 2, &error), 0) << error;
    BdsDriverTest::SetUp();
  }
  void TearDown() override {
    BdsDriverTest::TearDown();
    host::RemoveBootFiles();
    ::unlink(path_.c_str());
  }
  std::string path_;
  std::vector<uint8_t> bytes_;
};

TEST_F(BdsInitrdTest, LoadFile2GivesTheSizeThenTheBytesAndRefusesWhatItCannotServe) {
  g_initrd_calls.clear();
  g_start_original = BootServices->StartImage;
  BootServices->StartImage = LookAtTheInitrdThenStart;
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  EXPECT_NE(Console().find("bds: initial RAM disk of 3000 bytes offered"), std::string::npos) << Console();
  struct Expected {
    const char* Name;
    EFI_STATUS Status;
    UINTN Size;
  };
  const Expected expected[] = {
      {"no size", EFI_INVALID_PARAMETER, 0},        {"boot policy", EFI_UNSUPPORTED, 8192},
      {"another file", EFI_NOT_FOUND, 8192},        {"the size", EFI_BUFFER_TOO_SMALL, 3000},
      {"one byte short", EFI_BUFFER_TOO_SMALL, 3000}, {"the bytes", EFI_SUCCESS, 3000},
  };
  ASSERT_EQ(g_initrd_calls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_STREQ(g_initrd_calls[i].Name, expected[i].Name);
    EXPECT_EQ(g_initrd_calls[i].Status, expected[i].Status) << expected[i].Name;
    EXPECT_EQ(g_initrd_calls[i].Size, expected[i].Size) << expected[i].Name;
  }
  EXPECT_EQ(g_initrd_read, bytes_);
  EXPECT_TRUE(g_initrd_tail_untouched);
}

// The load options an image holds when its StartImage returns, and what
// the BDS frees after it.
struct HeldOptions {
  VOID* Pointer = nullptr;
  std::vector<uint8_t> Bytes;
};
std::vector<HeldOptions> g_held_options;
std::vector<VOID*> g_freed;
EFI_FREE_POOL g_free_original = nullptr;

EFI_STATUS EFIAPI StartThenLookAtTheOptions(EFI_HANDLE image, UINTN* exit_size, CHAR16** exit_data) {
  const EFI_STATUS status = g_start_original(image, exit_size, exit_data);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                   reinterpret_cast<VOID**>(&loaded)) == EFI_SUCCESS &&
      loaded->LoadOptions != nullptr) {
    const auto* p = static_cast<const uint8_t*>(loaded->LoadOptions);
    g_held_options.push_back({loaded->LoadOptions, std::vector<uint8_t>(p, p + loaded->LoadOptionsSize)});
  }
  return status;
}
EFI_STATUS EFIAPI RecordFree(VOID* buffer) {
  g_freed.push_back(buffer);
  return g_free_original(buffer);
}

// A driver given as an application stays loaded once it returns success:
// its load options must stay with it.
class BdsResidentApplicationTest : public BdsDriverTest {
 protected:
  void SetUp() override {
    host::RemoveBootFiles();
    std::string error;
    const int file = host::AddBootFile(DRIVER_RNG, 1, &error);
    ASSERT_GE(file, 0) << error;
    ASSERT_TRUE(host::SetBootFileOptions(file, "seed=42", &error)) << error;
    BdsDriverTest::SetUp();
  }
  void TearDown() override {
    BdsDriverTest::TearDown();
    host::RemoveBootFiles();
  }
};

TEST_F(BdsResidentApplicationTest, TheLoadOptionsOfAnImageThatStaysLoadedStayAllocated) {
  g_held_options.clear();
  g_freed.clear();
  g_start_original = BootServices->StartImage;
  BootServices->StartImage = StartThenLookAtTheOptions;
  g_free_original = BootServices->FreePool;
  BootServices->FreePool = RecordFree;
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  EXPECT_NE(Console().find("bds:   StartImage: Success"), std::string::npos) << Console();
  ASSERT_EQ(g_held_options.size(), 1u) << "the driver stays loaded with its options";
  const std::u16string text = u"seed=42";
  const std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(text.c_str()),
                                      reinterpret_cast<const uint8_t*>(text.c_str() + text.size() + 1));
  EXPECT_EQ(g_held_options[0].Bytes, expected);
  EXPECT_EQ(std::count(g_freed.begin(), g_freed.end(), g_held_options[0].Pointer), 0)
      << "the options of a loaded image were freed";
}

// Boot#### variables are anyone's to write: the BDS boots, in BootOrder's
// order, only the active options that hold together.
class BdsBootOptionTest : public BdsDriverTest {
 protected:
  using Bytes = std::vector<uint8_t>;
  static void Put(Bytes& b, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + n);
  }
  // The fake volume's path, then FvFile(Hello), then the end.
  Bytes HelloPath() const {
    Bytes p;
    Put(p, &volume_.Path.Vendor, sizeof(volume_.Path.Vendor) + sizeof(volume_.Path.Guid));
    const uint8_t file[4] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
    Put(p, file, 4);
    Put(p, &kHelloFile, sizeof(kHelloFile));
    const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    Put(p, end, 4);
    return p;
  }
  static Bytes Option(UINT32 attributes, const std::u16string& description, bool with_nul, UINT16 list_length,
                      const Bytes& list, const Bytes& data) {
    Bytes b;
    Put(b, &attributes, 4);
    Put(b, &list_length, 2);
    Put(b, description.c_str(), (description.size() + (with_nul ? 1 : 0)) * 2);
    b.insert(b.end(), list.begin(), list.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
  void SetGlobal(const std::u16string& name, const Bytes& value) {
    ASSERT_EQ(SystemTable->RuntimeServices->SetVariable(
                  const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name.c_str())),
                  const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  value.size(), const_cast<uint8_t*>(value.data())),
              EFI_SUCCESS)
        << std::string(name.begin(), name.end());
  }
};

TEST_F(BdsBootOptionTest, OnlyActiveOptionsThatHoldTogetherAreBootedInBootOrdersOrder) {
  const Bytes path = HelloPath();
  const UINT16 list = UINT16(path.size());
  const std::u16string arguments = u"from the option";
  Bytes data;
  Put(data, arguments.c_str(), (arguments.size() + 1) * 2);
  Bytes zero_node = path;
  zero_node[2] = 0;  // the first node's length
  zero_node[3] = 0;
  SetGlobal(u"Boot0000", Option(LOAD_OPTION_ACTIVE, u"no end", false, list, {}, {}));
  SetGlobal(u"Boot0001", Option(LOAD_OPTION_ACTIVE, u"list past the end", true, UINT16(list + 1), path, {}));
  SetGlobal(u"Boot000A", Option(LOAD_OPTION_ACTIVE, u"zero-length node", true, list, zero_node, {}));
  SetGlobal(u"Boot0003", Option(LOAD_OPTION_ACTIVE, u"Hello option", true, list, path, data));
  SetGlobal(u"Boot0004", Option(0, u"inactive", true, list, path, data));
  // 0005 does not exist; the odd byte at the end is half an entry. The names
  // have upper-case hexadecimal digits, and so have the BDS's lines.
  SetGlobal(u"BootOrder", Bytes{0, 0, 1, 0, 0xA, 0, 5, 0, 4, 0, 3, 0, 7});
  EXPECT_EQ(Boot(), "ResetSystem: shutdown, status Success");
  const std::string& out = Console();
  size_t at = 0;
  for (const char* line : {"bds: Boot0000 does not hold together; skipped\r\n",
                           "bds: Boot0001 does not hold together; skipped\r\n",
                           "bds: Boot000A does not hold together; skipped\r\n", "bds: Boot0003 \"Hello option\"\r\n",
                           "hello from an application\r\n", "bds:   StartImage: Success\r\n",
                           "bds: ExitBootServices: Success"}) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n--- output:\n" << out;
    at = found + std::strlen(line);
  }
  EXPECT_EQ(out.find("inactive"), std::string::npos);
  EXPECT_EQ(out.find("Boot0005"), std::string::npos);
  EXPECT_EQ(volume_.Reads, 1u) << "only the one option was loaded";
  // BootCurrent names the option booted, a volatile variable as UEFI has it.
  UINT16 current = 0xFFFF;
  UINTN size = sizeof(current);
  UINT32 attributes = 0;
  ASSERT_EQ(SystemTable->RuntimeServices->GetVariable(const_cast<CHAR16*>(u"BootCurrent"),
                                                      const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), &attributes, &size,
                                                      &current),
            EFI_SUCCESS);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
}

TEST_F(BdsDriverTest, WithoutAResetDriverTheBdsStillEndsTheRun) {
  // A second machine would be needed to leave out the reset driver; taking
  // its slot back gives the same picture: ResetSystem answers and returns.
  SystemTable->RuntimeServices->ResetSystem = ResetThatReturns;
  EXPECT_EQ(Boot().rfind("ResetSystem: shutdown, status ", 0), 0u);
  EXPECT_NE(Console().find("bds: ResetSystem returned"), std::string::npos);
}

}  // namespace
}  // namespace platform_test
