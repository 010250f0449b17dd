// The sample platform booted whole, from the core's entry point: the
// dispatcher starts every driver of the sample volume, the core hands off
// to the sample BDS, which runs the application, exits boot services and
// resets the machine. Checked from outside: the console, the status codes
// the status-code driver received, and the memory map the exit left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "core/service_tables.h"
#include "diag/status_code.h"
#include "diag/stop.h"
#include "efi/memory_attributes_table.h"
#include "dispatcher/dispatcher.h"
#include "host/dispatch_dump.h"
#include "host/host_services.h"
#include "host/host_timer.h"
#include "host/machine.h"
#include "host/volume_dump.h"
#include "memory/memory.h"

namespace {

// A copy of one status code with its caller, so the tests can read it after the run without the
// pointers the sink was given.
struct Code {
  uint32_t Type;
  uint32_t Value;
  EFI_GUID Caller;
  uint64_t Data;  // the 8 bytes behind the header, when there are 8
};

// What the hooks below collect while the core runs. It is global because they are plain functions
// with no context argument, and SetUp replaces it before each boot.
struct Capture {
  std::string Console;
  std::vector<Code> Codes;
  std::vector<std::string> Started;  // the drivers' names, in start order
  std::vector<EFI_STATUS> ExitResults;
};
Capture g_capture;

// The bytes come with a length and no promise of a terminator, hence append with both.
void OnConsole(const uint8_t* bytes, size_t length) { g_capture.Console.append(reinterpret_cast<const char*>(bytes), length); }

void OnStatusCode(uint32_t type, uint32_t value, uint32_t, const EFI_GUID* caller, const void* data, size_t size) {
  // A missing caller becomes an all-zero GUID, and Data stays 0 unless a payload of the right
  // shape follows.
  Code code{type, value, caller != nullptr ? *caller : EFI_GUID{}, 0};
  const auto* header = static_cast<const EFI_STATUS_CODE_DATA*>(data);
  // Both sizes have to agree that exactly 8 bytes follow the header. The begin and end codes of
  // the dispatcher carry the driver's handle there. memcpy reads it without needing an aligned
  // address.
  if (header != nullptr && size == sizeof(EFI_STATUS_CODE_DATA) + 8 && header->Size == 8) {
    std::memcpy(&code.Data, static_cast<const uint8_t*>(data) + header->HeaderSize, 8);
  }
  g_capture.Codes.push_back(code);
}

VOID OnDispatch(DispatchNote note, const DriverRecord* driver, const EFI_GUID*, EFI_STATUS) {
  // Notes are taken for the start alone, and the name is looked up from the driver's file in its
  // volume at that moment.
  if (note == DispatchNote::Starting) g_capture.Started.push_back(host::FileUiName(driver->VolumeHandle, driver->FileName));
}

// The core's ExitBootServices, counted: every call the BDS makes and what it returned.
EFI_EXIT_BOOT_SERVICES g_real_exit = nullptr;
// Passes the call on unchanged and records failures as well as success, so a retry with a new key
// would leave two entries.
EFI_STATUS EFIAPI CountedExit(EFI_HANDLE image, UINTN key) {
  const EFI_STATUS status = g_real_exit(image, key);
  g_capture.ExitResults.push_back(status);
  return status;
}

// SetUp runs the entire boot, and the tests then examine what it left behind. Each test has its
// own boot.
class SampleBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything from here to the exit hook has to be in place before EnterCore, because the whole
    // run happens inside that call.
    g_capture = Capture{};
    host::SetConsoleOutput(&OnConsole);
    host::SetConsoleInputFd(-1);
    host::SetStatusCodeSink(&OnStatusCode);
    host::ClearReset();
    // Fixing the clock makes the GetTime line on the console a constant text that can be compared.
    host::FixWallClock(1700000000);  // 2023-11-14 22:13:20
    DispatchWatcher = &OnDispatch;
    g_real_exit = BootServicesTable.ExitBootServices;
    // Replaced in the table before the core is entered, so the call the BDS makes goes through
    // CountedExit.
    BootServicesTable.ExitBootServices = &CountedExit;

    // Empties the captured serial output, so the first test's check for silence covers this run
    // alone.
    g_HostCpu.Com1Length = 0;
    machine_ = std::make_unique<host::Machine>();
    // The HOB and the volume have to be added before Finish(), whose result is what the core is
    // entered with.
    host::AddHostServicesHob(machine_->Hobs());
    std::string error;
    ASSERT_TRUE(host::PlaceVolumeFiles(*machine_, {SAMPLE_VOLUME}, &error)) << error;
    // Returns when the machine stops, with the text of the reason. For a good run that is the
    // shutdown the BDS asks for.
    reason_ = host::EnterCore(machine_->Finish());
  }
  void TearDown() override {
    // The periodic signal is stopped first, before the hooks are removed and before `machine_` is
    // freed with the fixture.
    host::HostTimerShutdown();
    host::SetConsoleOutput(nullptr);
    host::SetStatusCodeSink(nullptr);
    DispatchWatcher = nullptr;
  }

  // The memory map as the core holds it now, after the exit, one record
  // per descriptor (the descriptors are 48 bytes apart).
  static std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // The first call has no buffer and returns the bytes needed along with the distance between
    // descriptors.
    EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_GE(descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));
    // Room for eight descriptors more than reported, in case the map has grown by the second call.
    std::vector<UINT8> bytes(size + 8 * descriptor_size);
    size = bytes.size();
    EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes.data()), &key, &descriptor_size,
                           &version),
              EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // Steps by the distance the core reported and not by sizeof, which is smaller; an array index
    // would drift from the second descriptor on. The test against 0 keeps the loop from running
    // without end when no distance was returned.
    for (UINTN at = 0; descriptor_size != 0 && at + descriptor_size <= size; at += descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, bytes.data() + at, sizeof(d));
      map.push_back(d);
    }
    return map;
  }

  // A member, so the machine lives on after SetUp while the tests read the core's lists and
  // tables.
  std::unique_ptr<host::Machine> machine_;
  std::string reason_;
};

// Positions of each text in order, each after the one before; npos when missing.
size_t InOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  // Moves past each match, so one piece of text cannot satisfy two parts, and other text may lie
  // between them. An empty list gives 0, and `missing` is written only on failure.
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      *missing = part;
      return std::string::npos;
    }
    at = found + part.size();
  }
  return at;
}

TEST_F(SampleBoot, EveryDriverStartsAndTheBdsEndsTheRunWithAReset) {
  EXPECT_EQ(reason_, "ResetSystem: shutdown, status Success");
  EXPECT_TRUE(host::LastReset().Happened);
  EXPECT_EQ(host::LastReset().Type, uint32_t(EfiResetShutdown));
  EXPECT_EQ(host::ResetReason(host::LastReset()), "sample boot complete");

  // The a priori drivers, then the others in the walks their expressions allow.
  const std::vector<std::string> order = {"StatusCode", "Crc32",  "Runtime",   "Security",         "Cpu",
                                          "Metronome",  "Variable", "Capsule", "MonotonicCounter", "Reset",
                                          "RealTimeClock", "Disk", "DiskIo", "Rng", "UnicodeCollation", "Console",
                                          "Timer", "VariableWrite", "Watchdog", "Bds"};
  // The exact sequence is compared, so a driver that is added, dropped or moved by a changed
  // dependency shows up here.
  EXPECT_EQ(g_capture.Started, order);
  for (const DriverRecord* d : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    EXPECT_TRUE(d->Initialized) << host::FileUiName(d->VolumeHandle, d->FileName);
  }
  // Null means that no architectural protocol is missing.
  EXPECT_EQ(FirstMissingArchProtocol(), nullptr);
  // The core's serial line stays quiet: no exception report, no stop.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length), "");
}

TEST_F(SampleBoot, TheConsoleShowsTheBdsTheApplicationAndTheRuntimeServicesAfterTheExit) {
  std::string missing;
  // The memory map's line is split into two parts so that the number of descriptors between them
  // stays open. The date is the fixed clock's 1700000000 written out.
  EXPECT_NE(InOrder(g_capture.Console,
                    {"bds: the sample boot-device selection\r\n", "bds: memory map, ", " descriptors:\r\n",
                     "bds: application Hello (2C253DE2-904C-43D0-9DC3-BAB51C41A8BB)\r\n",
                     "hello from an application\r\n", "bds:   StartImage: Success\r\n",
                     "bds: ExitBootServices: Success (the first key was accepted)\r\n",
                     "bds: GetTime after ExitBootServices: 2023-11-14 22:13:20\r\n",
                     "bds: GetVariable after ExitBootServices: \"left before ExitBootServices\"\r\n",
                     "bds: ResetSystem(EfiResetShutdown)\r\n"},
                    &missing),
            std::string::npos)
      << "missing or out of order: " << missing << "\n" << g_capture.Console;
}

TEST_F(SampleBoot, StatusCodesFrameEveryStartThenTheHandOffAndTheExit) {
  const std::vector<Code>& codes = g_capture.Codes;
  // Every code the status-code driver received: no error among them.
  for (const Code& c : codes) {
    // The mask keeps the class of the code and drops the severity bits, so an error of any
    // severity is caught.
    EXPECT_NE(c.Type & EFI_STATUS_CODE_TYPE_MASK, EFI_ERROR_CODE) << std::hex << c.Value;
  }
  // The dispatcher's begin and end of each start pair up by handle, with the
  // core as caller; the status-code driver's own begin came before it existed.
  std::vector<uint64_t> begun, ended;
  // The positions start at 0, which is also a valid index. The counts checked below are what show
  // that the hand-off and the exit were really found.
  size_t last_end = 0, handoff = 0, exit = 0, handoffs = 0, exits = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    const Code& c = codes[i];
    if (c.Type != EFI_PROGRESS_CODE) continue;
    const bool core = CompareGuid(&c.Caller, &CoreFileGuid);
    if (core && c.Value == EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN) begun.push_back(c.Data);
    if (core && c.Value == EFI_SOFTWARE_DXE_CORE_PC_INIT_END) {
      ended.push_back(c.Data);
      // Overwritten at each end code, so it finishes as the position of the last one.
      last_end = i;
    }
    if (c.Value == EFI_SOFTWARE_DXE_CORE_PC_HANDOFF_TO_NEXT) {
      handoff = i;
      ++handoffs;
    }
    if (c.Value == 0x03101019) {  // EFI_SW_BS_PC_EXIT_BOOT_SERVICES
      exit = i;
      ++exits;
    }
  }
  ASSERT_EQ(ended.size(), 20u);
  ASSERT_EQ(begun.size(), 19u);
  // The first end belongs to the status-code driver, whose begin was not received, so it is
  // skipped. The remaining 19 have to match in order, which also shows that no start ran inside
  // another: nested starts would end in reverse.
  EXPECT_EQ(std::vector<uint64_t>(ended.begin() + 1, ended.end()), begun);
  EXPECT_EQ(handoffs, 1u);
  EXPECT_EQ(exits, 1u);
  // Positions in the capture are order in time: the last driver's end, then the hand-off, then the
  // exit.
  EXPECT_LT(last_end, handoff);
  EXPECT_LT(handoff, exit);
}

TEST_F(SampleBoot, TheExitTookTheFirstKeyAndLeftOnlyRuntimeMemoryMarkedForRuntime) {
  EXPECT_EQ(g_capture.ExitResults, std::vector<EFI_STATUS>{EFI_SUCCESS}) << "one call, the first key accepted";
  EXPECT_TRUE(ExitBootServicesDone);

  const std::vector<EFI_MEMORY_DESCRIPTOR> map = MemoryMap();
  ASSERT_FALSE(map.empty());
  UINT64 runtime_pages = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR& d = map[i];
    const bool runtime_type = d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData;
    const bool marked = (d.Attribute & EFI_MEMORY_RUNTIME) != 0;
    // Compares in both directions: runtime memory must carry the mark, and no other memory may.
    EXPECT_EQ(marked, runtime_type) << "descriptor " << i << " of type " << d.Type << " at 0x" << std::hex
                                    << d.PhysicalStart;
    if (runtime_type) runtime_pages += d.NumberOfPages;
    if (i > 0) {
      // The end of the previous range may touch the next start but not pass it. One page at 0x1000
      // ends at 0x2000, so the next may begin at 0x2000 or later.
      EXPECT_LE(map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * 4096, d.PhysicalStart) << "sorted, apart";
    }
  }
  // Without this, a map with no runtime memory at all would pass the loop above.
  EXPECT_GT(runtime_pages, 0u);

  // What the runtime drivers and the OS keep using lies in runtime memory.
  auto type_of = [&](UINT64 address, UINT64 length) -> UINT32 {
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
      // The whole range has to lie in one descriptor. A range that crosses a border yields ~0u,
      // which equals neither of the types expected below.
      if (d.PhysicalStart <= address && address + length <= d.PhysicalStart + d.NumberOfPages * 4096) return d.Type;
    }
    return ~0u;
  };
  EXPECT_EQ(type_of(reinterpret_cast<UINT64>(SystemTable), sizeof(EFI_SYSTEM_TABLE)), UINT32(EfiRuntimeServicesData));
  EXPECT_EQ(type_of(reinterpret_cast<UINT64>(RuntimeServices), sizeof(EFI_RUNTIME_SERVICES)),
            UINT32(EfiRuntimeServicesData));
  // RuntimeArch points at the core's template until the runtime driver's protocol replaces it, and
  // the image list walked below is that protocol's.
  ASSERT_NE(RuntimeArch, &RuntimeArchTemplate) << "the runtime driver arrived";
  size_t images = 0;
  // The list is circular, so the walk ends on returning to the head, which is no entry itself.
  for (LIST_ENTRY* l = RuntimeArch->ImageHead.ForwardLink; l != &RuntimeArch->ImageHead; l = l->ForwardLink) {
    // The link lies inside the entry; subtracting its offset gives the entry's start.
    const auto* entry = reinterpret_cast<const EFI_RUNTIME_IMAGE_ENTRY*>(reinterpret_cast<const UINT8*>(l) -
                                                                         offsetof(EFI_RUNTIME_IMAGE_ENTRY, Link));
    EXPECT_EQ(type_of(reinterpret_cast<UINT64>(entry->ImageBase), entry->ImageSize), UINT32(EfiRuntimeServicesCode));
    EXPECT_EQ(type_of(reinterpret_cast<UINT64>(entry), sizeof(*entry)), UINT32(EfiRuntimeServicesData));
    ++images;
  }
  // Runtime, Variable, Capsule, MonotonicCounter, Reset, RealTimeClock, StatusCode.
  EXPECT_EQ(images, 7u);
}

// The BDS signals ready-to-boot before it starts the applications: the core
// publishes the memory attributes table then. Every runtime image is covered
// by its entries, each page either read-only code or no-execute data.
TEST_F(SampleBoot, ReadyToBootPublishedTheAttributesOfEveryRuntimeImage) {
  const EFI_MEMORY_ATTRIBUTES_TABLE* table = nullptr;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = SystemTable->ConfigurationTable[i];
    // Configuration tables are identified by GUID and may stand at any index.
    if (std::memcmp(&entry.VendorGuid, &EFI_MEMORY_ATTRIBUTES_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
      table = static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(entry.VendorTable);
    }
  }
  ASSERT_NE(table, nullptr) << "no memory attributes table was published";
  EXPECT_EQ(table->Version, EFI_MEMORY_ATTRIBUTES_TABLE_VERSION);
  ASSERT_GE(table->DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  std::vector<EFI_MEMORY_DESCRIPTOR> entries(table->NumberOfEntries);
  for (UINT32 i = 0; i < table->NumberOfEntries; ++i) {
    // The entries begin directly behind the header and are DescriptorSize apart, which may be more
    // than the structure's size. The cast makes the product 64 bits wide.
    std::memcpy(&entries[i], reinterpret_cast<const UINT8*>(table + 1) + UINT64(i) * table->DescriptorSize,
                sizeof(EFI_MEMORY_DESCRIPTOR));
    const EFI_MEMORY_DESCRIPTOR& d = entries[i];
    EXPECT_TRUE(d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) << "entry " << i;
    EXPECT_NE(d.Attribute & EFI_MEMORY_RUNTIME, 0u) << "entry " << i;
    // Each comparison counts as 0 or 1, so the sum is 1 when exactly one of the two is set. Both
    // set would give 2 and neither 0.
    EXPECT_EQ(((d.Attribute & EFI_MEMORY_RO) != 0) + ((d.Attribute & EFI_MEMORY_XP) != 0), 1) << "entry " << i;
  }
  ASSERT_NE(RuntimeArch, &RuntimeArchTemplate);
  size_t images = 0;
  for (LIST_ENTRY* l = RuntimeArch->ImageHead.ForwardLink; l != &RuntimeArch->ImageHead; l = l->ForwardLink) {
    const auto* image = reinterpret_cast<const EFI_RUNTIME_IMAGE_ENTRY*>(reinterpret_cast<const UINT8*>(l) -
                                                                         offsetof(EFI_RUNTIME_IMAGE_ENTRY, Link));
    const UINT64 base = reinterpret_cast<UINT64>(image->ImageBase);
    bool has_code = false;
    // Goes page by page, because one image may be covered by several entries, code and data apart.
    // An image of 0x2800 bytes is checked at offsets 0, 0x1000 and 0x2000, so a partly used last
    // page counts too.
    for (UINT64 page = base; page < base + image->ImageSize; page += 4096) {
      const auto covering = std::find_if(entries.begin(), entries.end(), [&](const EFI_MEMORY_DESCRIPTOR& d) {
        return d.PhysicalStart <= page && page < d.PhysicalStart + d.NumberOfPages * 4096;
      });
      ASSERT_NE(covering, entries.end()) << "page 0x" << std::hex << page << " of a runtime image";
      // One read-only page is enough, and once found it is kept over the pages that follow.
      has_code = has_code || (covering->Attribute & EFI_MEMORY_RO) != 0;
    }
    EXPECT_TRUE(has_code) << "the image at 0x" << std::hex << base << " has a read-only code piece";
    ++images;
  }
  // The same seven images as in the test before; an empty list would otherwise pass the loop
  // unchecked.
  EXPECT_EQ(images, 7u);
}

}  // namespace
