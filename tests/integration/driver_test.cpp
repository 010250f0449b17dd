// End-to-end runs of compiled boot service drivers: the core is brought up
// on the host machine, each driver image is loaded into boot-services-code
// pages, rebased, and entered with the real system table. The drivers
// record every status they got; the test checks those against what each
// service must answer and against the core's own state afterwards.
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/core_env.h"
#include "event/event_debug.h"
#include "handle/handle_debug.h"
#include "image/pe_loader.h"
#include "integration/images/driver_results.h"
#include "memory/gcd.h"
#include "memory/memory_debug.h"

namespace {

// Marks the handle that stands in for the driver's image handle. A handle exists only while it
// carries a protocol, so something has to be installed on it.
constexpr EFI_GUID kImageMarkerGuid = MakeGuid("3E1D9B7A-4C2F-4A8E-B6D5-9F0A1B2C3D4E");

// One row per step: the index into the driver's Status array, a label for failure messages and the
// status the service must answer.
struct StepExpectation {
  UINT32 Step;
  const char* Name;
  EFI_STATUS Want;
};

// The reason is reset before each check so that a failure can't print text left by the one before.
// EXPECT rather than ASSERT lets all five checks run even when an early one fails.
void ExpectInvariants() {
  const char* why = "";
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckGcdInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
}

// Reads the map in two calls: the first, with size 0, must fail with EFI_BUFFER_TOO_SMALL and
// yields the needed size and the descriptor size; the second fills the buffer. The caller needs
// the returned dsize to walk the result.
std::vector<UINT8> MemoryMap(UINTN* dsize) {
  UINTN size = 0, key = 0;
  UINT32 version = 0;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, dsize, &version), EFI_BUFFER_TOO_SMALL);
  // Room for eight more descriptors than reported, in case the map grows between the two calls.
  std::vector<UINT8> map(size + 8 * *dsize);
  size = map.size();
  EXPECT_EQ(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, dsize,
                                       &version),
            EFI_SUCCESS);
  // Drops the unused slack, so that a walk over the vector meets only descriptors that were
  // written.
  map.resize(size);
  return map;
}

// Type of the map range holding `address`, or ~0u.
UINT32 MapTypeAt(UINT64 address) {
  UINTN dsize = 0;
  const std::vector<UINT8> map = MemoryMap(&dsize);
  // Steps by the reported descriptor size, which may be larger than the structure. The test for
  // zero keeps a failed query from looping for ever.
  for (size_t off = 0; dsize != 0 && off + dsize <= map.size(); off += dsize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + off);
    // The range is half open: two pages at 0x1000 hold 0x2FFF but not 0x3000.
    if (d->PhysicalStart <= address && address < d->PhysicalStart + d->NumberOfPages * 4096) return d->Type;
  }
  return ~0u;
}

// Scans the live system table, so it sees tables a driver has installed; returns the first match,
// or null when there is none.
VOID* FindConfigTable(const EFI_GUID& guid) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; i++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// Carries one driver through a run. LoadDriver places the image and sets base_ and pages_,
// MakeImageHandle supplies an agent handle, Run enters the image, and Results finds what the
// driver published and checks it against base_ and pages_. Results therefore needs a LoadDriver
// and a Run before it.
class DriverRunTest : public core_test::BootedCore {
 protected:
  // Loads the image the way image services will: pages of the code type,
  // sections copied, fixups applied for the chosen base.
  EFI_IMAGE_ENTRY_POINT LoadDriver(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The record points into file_, so file_ must stay unchanged until the sections have been
    // copied.
    source_ = ImageFileRecord{kImageFileRecordTag, 0, file_.data(), file_.size()};
    LoaderContext ctx{};
    ctx.ReadImage = &ReadFromImageBuffer;
    ctx.ReadHandle = &source_;
    EXPECT_EQ(QueryImageInfo(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    // Subsystem 11 is the PE value for an EFI boot service driver. The relocations must still be
    // there, because the pages below may come from any address.
    EXPECT_EQ(ctx.SubsystemType, 11);
    EXPECT_EQ(ctx.NoRelocations, 0);
    // Rounds up to whole pages: an image of 0x2001 bytes takes (8193 + 4095) / 4096 = 3 pages.
    pages_ = (ctx.ImageSize + 4095) / 4096;
    EFI_PHYSICAL_ADDRESS base = 0;
    EXPECT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesCode, pages_, &base), EFI_SUCCESS);
    // base keeps its 0 when the allocation fails. The null entry then stops the test at its
    // assertion, before anything is written to address 0.
    if (base == 0) return nullptr;
    base_ = base;
    ctx.LoadAddress = base;
    // Gives the loader the size of the whole allocation, the rounded-up page count, instead of the
    // image's own size.
    ctx.ImageSize = pages_ * 4096;
    // Sections go first because the fixups are applied to the copied bytes. The entry address is
    // read only after both steps and must lie inside the allocated pages.
    EXPECT_EQ(LoadImageSections(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_EQ(ApplyRelocations(&ctx), EFI_SUCCESS) << ctx.Diagnostic;
    EXPECT_GE(ctx.EntryAddress, base);
    EXPECT_LT(ctx.EntryAddress, base + pages_ * 4096);
    return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(ctx.EntryAddress);
  }

  // A handle for the driver to act as agent with, as its image handle would be.
  EFI_HANDLE MakeImageHandle() {
    // A null handle asks the core to create a new one, which comes back through the same variable.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kImageMarkerGuid),
                                                     EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
    return handle;
  }

  // Runs the entry point, failing the test if the core halts on the way.
  EFI_STATUS Run(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE image) {
    // This value survives if the core halts before the entry point returns, so a caller expecting
    // EFI_SUCCESS fails as well.
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_EQ(core_test::RunUntilHalt([&] { status = entry(image, SystemTable); }), "");
    return status;
  }

  // The driver hands its records back by publishing them as a protocol. When the lookup fails,
  // found stays null and is returned as it is, so callers must check it before use.
  const DriverResults* Results() {
    VOID* found = nullptr;
    EXPECT_EQ(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kDriverResultsGuid), nullptr, &found),
              EFI_SUCCESS);
    const auto* results = static_cast<const DriverResults*>(found);
    if (results != nullptr) {
      // The interface lives in the driver's own data, inside the loaded image.
      EXPECT_GE(reinterpret_cast<UINT64>(results), base_);
      EXPECT_LT(reinterpret_cast<UINT64>(results), base_ + pages_ * 4096);
      EXPECT_EQ(results->Signature, kResultsSignature);
    }
    return results;
  }

  // Rows are matched by step number, not by position, so the table may be in any order. The length
  // is compared first, so that a step added to the driver without a row here is noticed. ASSERT_EQ
  // leaves only this helper; the calling test goes on.
  static void ExpectSteps(const DriverResults& r, const StepExpectation* table, size_t count, UINT32 total) {
    ASSERT_EQ(count, total) << "every step needs an expectation";
    EXPECT_EQ(r.StepsRun, total);
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(r.Status[table[i].Step], table[i].Want)
          << table[i].Name << ": got 0x" << std::hex << r.Status[table[i].Step];
    }
    EXPECT_EQ(r.Mismatches, 0u);
  }

  std::vector<UINT8> file_;
  ImageFileRecord source_{};
  UINT64 marker_ = 0;
  // First address and page count of the loaded image. Pointers that must lie inside the driver are
  // checked against base_ up to, but not including, base_ + pages_ * 4096.
  UINT64 base_ = 0;
  UINT64 pages_ = 0;
};

// Not every correct answer is success. A second open by the same driver gets EFI_ALREADY_STARTED
// and a second close finds nothing left to close. Uninstalling the only protocol removes the
// handle itself, so a later HandleProtocol on it is an invalid parameter, not an unsupported
// protocol. The monotonic count and the runtime services answer EFI_NOT_AVAILABLE_YET, since
// bring-up alone does not supply what is behind them.
constexpr StepExpectation kGoodSteps[] = {
    {kPoolAllocate, "AllocatePool", EFI_SUCCESS},
    {kPoolFree, "FreePool", EFI_SUCCESS},
    {kPagesAllocate, "AllocatePages", EFI_SUCCESS},
    {kMapSizeQuery, "GetMemoryMap size query", EFI_BUFFER_TOO_SMALL},
    {kMapBufferAllocate, "map buffer AllocatePool", EFI_SUCCESS},
    {kMapRead, "GetMemoryMap", EFI_SUCCESS},
    {kMapBufferFree, "map buffer FreePool", EFI_SUCCESS},
    {kPagesFree, "FreePages", EFI_SUCCESS},
    {kEventCreate, "CreateEvent", EFI_SUCCESS},
    {kEventSignal, "SignalEvent", EFI_SUCCESS},
    {kEventClose, "CloseEvent", EFI_SUCCESS},
    {kGroupCreateFirst, "CreateEventEx first", EFI_SUCCESS},
    {kGroupCreateSecond, "CreateEventEx second", EFI_SUCCESS},
    {kGroupSignal, "SignalEvent group", EFI_SUCCESS},
    {kGroupCloseFirst, "CloseEvent first", EFI_SUCCESS},
    {kGroupCloseSecond, "CloseEvent second", EFI_SUCCESS},
    {kProtocolInstall, "InstallProtocolInterface", EFI_SUCCESS},
    {kProtocolHandle, "HandleProtocol", EFI_SUCCESS},
    {kProtocolLocate, "LocateProtocol", EFI_SUCCESS},
    {kHandleBufferLocate, "LocateHandleBuffer", EFI_SUCCESS},
    {kHandleBufferFree, "FreePool of the handle buffer", EFI_SUCCESS},
    {kProtocolOpen, "OpenProtocol by driver", EFI_SUCCESS},
    {kProtocolOpenAgain, "OpenProtocol by driver again", EFI_ALREADY_STARTED},
    {kProtocolClose, "CloseProtocol", EFI_SUCCESS},
    {kProtocolCloseAgain, "CloseProtocol again", EFI_NOT_FOUND},
    {kProtocolUninstall, "UninstallProtocolInterface", EFI_SUCCESS},
    {kHandleAfterUninstall, "HandleProtocol on the removed handle", EFI_INVALID_PARAMETER},
    {kLocateAfterUninstall, "LocateProtocol after removal", EFI_NOT_FOUND},
    {kConfigTableInstall, "InstallConfigurationTable", EFI_SUCCESS},
    {kSpaceDescriptorGet, "GetMemorySpaceDescriptor", EFI_SUCCESS},
    {kMonotonicCount, "GetNextMonotonicCount", EFI_NOT_AVAILABLE_YET},
    {kRtGetTime, "GetTime", EFI_NOT_AVAILABLE_YET},
    {kRtGetVariable, "GetVariable", EFI_NOT_AVAILABLE_YET},
    {kRtResetSystem, "ResetSystem", EFI_NOT_AVAILABLE_YET},
};

TEST_F(DriverRunTest, WellBehavedDriverGetsEveryServiceThroughTheTables) {
  const EFI_IMAGE_ENTRY_POINT entry = LoadDriver(GOOD_DRIVER_IMAGE);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(MapTypeAt(base_), EfiBootServicesCode);
  const EFI_HANDLE image = MakeImageHandle();
  core_test::StatusCodeSink sink;
  // The sink is installed before the handles are counted, so its own handle is part of the
  // baseline and does not disturb the comparison after the run.
  core_test::InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  const UINTN handles_before = CountHandlesSlow();
  const UINTN tables_before = SystemTable->NumberOfTableEntries;

  EXPECT_EQ(Run(entry, image), EFI_SUCCESS);
  // The ResetSystem placeholder reported its minor error once, as the core file.
  EXPECT_EQ(sink.Count(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC), 1u);
  // Other codes may have been reported during the run; only the one from ResetSystem has to name
  // the core as its caller.
  for (const core_test::ReportedCode& code : sink.Codes) {
    if (code.Value == EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC) {
      EXPECT_TRUE(CompareGuid(&code.CallerId, &CoreFileGuid));
    }
  }
  const DriverResults* r = Results();
  ASSERT_NE(r, nullptr);
  ExpectSteps(*r, kGoodSteps, std::size(kGoodSteps), kGoodStepCount);
  const UINT64* v = r->Value;

  // Memory: pool filled by SetMem, pages seen in the map with their type,
  // and given back afterwards.
  EXPECT_NE(v[kPoolAddress], 0u);
  EXPECT_EQ(v[kPoolAddress] % 8, 0u);
  // Eight bytes of 0xC3 read back as one 64-bit value.
  EXPECT_EQ(v[kPoolPattern], 0xC3C3C3C3C3C3C3C3ull);
  EXPECT_EQ(v[kPageAddress] % 4096, 0u);
  EXPECT_EQ(v[kPageMapType], EfiBootServicesData);
  // One descriptor can also cover neighbouring pages of the same type, so the range may be longer
  // than three pages.
  EXPECT_GE(v[kPageMapPages], 3u);
  EXPECT_GE(v[kMapDescriptorSize], sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_GT(v[kMapEntries], 1u);
  // Looked up after the run: the driver has freed these pages, so their address must be
  // conventional memory again.
  EXPECT_EQ(MapTypeAt(v[kPageAddress]), EfiConventionalMemory);

  // Events: the notification waits while the level is above it, then runs
  // at its own level once the level comes down; a group signal reaches both.
  EXPECT_EQ(v[kOldTpl], TPL_APPLICATION);
  // Zero while the level was raised and one after it was restored: the notification was held back,
  // then ran exactly once.
  EXPECT_EQ(v[kNotifyCountRaised], 0u);
  EXPECT_EQ(v[kNotifyCountRestored], 1u);
  EXPECT_EQ(v[kNotifyTpl], TPL_CALLBACK);
  EXPECT_EQ(v[kGroupFirstCount], 1u);
  EXPECT_EQ(v[kGroupSecondCount], 1u);

  // Protocols: every lookup found the driver's interface on its handle.
  EXPECT_NE(v[kOwnHandle], 0u);
  // The driver installed its protocol on a new handle, not on the image handle it was given.
  EXPECT_NE(v[kOwnHandle], reinterpret_cast<UINT64>(image));
  // The second open is refused with EFI_ALREADY_STARTED, yet the interface recorded for it must
  // still be the driver's own.
  for (UINT32 index : {kHandleInterface, kLocateInterface, kOpenInterface, kOpenAgainInterface}) {
    EXPECT_EQ(v[index], v[kOwnInterface]) << "value " << index;
  }
  EXPECT_EQ(v[kHandleBufferCount], 1u);
  EXPECT_EQ(v[kHandleBufferFirst], v[kOwnHandle]);
  VOID* gone = nullptr;
  EXPECT_EQ(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kDriverOwnProtocolGuid), nullptr, &gone),
            EFI_NOT_FOUND);
  // The driver's own handle went away; only the results handle remains.
  EXPECT_EQ(CountHandlesSlow(), handles_before + 1);

  // Tables: the new configuration table is in the system table the test
  // sees, and the DXE services table is the core's.
  EXPECT_EQ(v[kTableFound], v[kTableAddress]);
  EXPECT_EQ(FindConfigTable(kDriverTableGuid), reinterpret_cast<VOID*>(v[kTableAddress]));
  EXPECT_EQ(SystemTable->NumberOfTableEntries, tables_before + 1);
  // Compares addresses, so a copy of the services table with equal contents would not pass.
  EXPECT_EQ(v[kDxeServices], reinterpret_cast<UINT64>(&DxeServicesTable));
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // The test asks about the same address itself and compares the driver's answer with its own. The
  // probed address lies inside the driver's image, hence the system memory type expected below.
  ASSERT_EQ(GetMemorySpaceDescriptor(v[kSpaceProbe], &d), EFI_SUCCESS);
  EXPECT_GE(v[kSpaceProbe], base_);
  EXPECT_LT(v[kSpaceProbe], base_ + pages_ * 4096);
  EXPECT_EQ(v[kSpaceBase], d.BaseAddress);
  EXPECT_EQ(v[kSpaceLength], d.Length);
  EXPECT_EQ(v[kSpaceType], EfiGcdMemoryTypeSystemMemory);
  EXPECT_LE(v[kSpaceBase], v[kSpaceProbe]);
  // Base plus length is the first address after the range, so it must be strictly greater than the
  // probed one.
  EXPECT_GT(v[kSpaceBase] + v[kSpaceLength], v[kSpaceProbe]);

  // CopyMem of overlapping ranges behaves as memmove.
  UINT8 bytes[16];
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<UINT8>(i + 1);
  // Moves eight bytes up by two within one buffer. Starting from 1, 2, 3 and so on, the first
  // eight bytes become 1 2 1 2 3 4 5 6, or 0x0605040302010201 as a little-endian value. A plain
  // forward byte copy would read bytes it had already overwritten and give 1 2 1 2 1 2 1 2.
  std::memmove(bytes + 2, bytes, 8);
  UINT64 expected = 0;
  std::memcpy(&expected, bytes, 8);
  EXPECT_EQ(v[kCopyResult], expected);

  ExpectInvariants();
}

// The two rows expecting EFI_SUCCESS are valid calls that frame the unaligned free: it needs a
// real range to point into, and the free after it shows that the refusal left the range allocated.
// EFI_NOT_FOUND marks lookups and removals that have no match, including LocateProtocol without a
// GUID. A GUID missing from a valid handle gives EFI_UNSUPPORTED instead.
constexpr StepExpectation kBadSteps[] = {
    {kBadPoolType, "AllocatePool of conventional memory", EFI_INVALID_PARAMETER},
    {kBadPoolReservedType, "AllocatePool of type 15", EFI_INVALID_PARAMETER},
    {kBadPoolNullBuffer, "AllocatePool with no out pointer", EFI_INVALID_PARAMETER},
    {kBadFreePoolNull, "FreePool(NULL)", EFI_INVALID_PARAMETER},
    {kBadFreePoolForeign, "FreePool of memory that is no pool block", EFI_INVALID_PARAMETER},
    {kBadPagesAllocType, "AllocatePages allocation type 3", EFI_INVALID_PARAMETER},
    {kBadPagesMemoryType, "AllocatePages of type 15", EFI_INVALID_PARAMETER},
    {kBadPagesNull, "AllocatePages with no out pointer", EFI_INVALID_PARAMETER},
    {kBadPagesGood, "AllocatePages", EFI_SUCCESS},
    {kBadFreePagesUnaligned, "FreePages unaligned inside a range", EFI_INVALID_PARAMETER},
    {kBadFreePagesGood, "FreePages", EFI_SUCCESS},
    {kBadFreePagesNowhere, "FreePages outside every range", EFI_NOT_FOUND},
    {kBadMapNullSize, "GetMemoryMap with no size", EFI_INVALID_PARAMETER},
    {kBadMapNullBuffer, "GetMemoryMap with a size and no buffer", EFI_INVALID_PARAMETER},
    {kBadEventNullOut, "CreateEvent with no out pointer", EFI_INVALID_PARAMETER},
    {kBadEventType, "CreateEvent of an unknown type", EFI_INVALID_PARAMETER},
    {kBadEventTpl, "CreateEvent at level 5", EFI_INVALID_PARAMETER},
    {kBadEventNullNotify, "CreateEvent with no notify function", EFI_INVALID_PARAMETER},
    {kBadSignalBogus, "SignalEvent of a non-event", EFI_INVALID_PARAMETER},
    {kBadCloseBogus, "CloseEvent of a non-event", EFI_INVALID_PARAMETER},
    {kBadCheckNull, "CheckEvent(NULL)", EFI_INVALID_PARAMETER},
    {kBadInstallNullHandle, "InstallProtocolInterface with no handle pointer", EFI_INVALID_PARAMETER},
    {kBadInstallNullGuid, "InstallProtocolInterface with no GUID", EFI_INVALID_PARAMETER},
    {kBadInstallType, "InstallProtocolInterface of a non-native type", EFI_INVALID_PARAMETER},
    {kBadInstallOnBogus, "InstallProtocolInterface on a non-handle", EFI_INVALID_PARAMETER},
    {kBadHandleBogus, "HandleProtocol of a non-handle", EFI_INVALID_PARAMETER},
    {kBadHandleNullOut, "HandleProtocol with no out pointer", EFI_INVALID_PARAMETER},
    {kBadHandleUnknownGuid, "HandleProtocol of a GUID not on the handle", EFI_UNSUPPORTED},
    {kBadLocateNullOut, "LocateProtocol with no out pointer", EFI_INVALID_PARAMETER},
    {kBadLocateNullGuid, "LocateProtocol with no GUID", EFI_NOT_FOUND},
    {kBadLocateUnknown, "LocateProtocol of an unknown GUID", EFI_NOT_FOUND},
    {kBadHandleBufferNullCount, "LocateHandleBuffer with no count", EFI_INVALID_PARAMETER},
    {kBadHandleBufferUnknown, "LocateHandleBuffer of an unknown GUID", EFI_NOT_FOUND},
    {kBadOpenBogus, "OpenProtocol of a non-handle", EFI_INVALID_PARAMETER},
    {kBadOpenZeroAttributes, "OpenProtocol with attributes 0", EFI_INVALID_PARAMETER},
    {kBadOpenByDriverNoAgent, "OpenProtocol by driver with no agent", EFI_INVALID_PARAMETER},
    {kBadCloseProtocolBogus, "CloseProtocol with a non-handle agent", EFI_INVALID_PARAMETER},
    {kBadUninstallBogus, "UninstallProtocolInterface of a non-handle", EFI_INVALID_PARAMETER},
    {kBadUninstallNotThere, "UninstallProtocolInterface of an interface not installed", EFI_NOT_FOUND},
    {kBadConfigNullGuid, "InstallConfigurationTable with no GUID", EFI_INVALID_PARAMETER},
    {kBadConfigRemoveMissing, "InstallConfigurationTable removing a missing table", EFI_NOT_FOUND},
    {kBadSpaceNullDescriptor, "GetMemorySpaceDescriptor with no descriptor", EFI_INVALID_PARAMETER},
};

TEST_F(DriverRunTest, BadArgumentsAreRefusedWithoutHarm) {
  const EFI_IMAGE_ENTRY_POINT entry = LoadDriver(BAD_ARGS_DRIVER_IMAGE);
  ASSERT_NE(entry, nullptr);
  const EFI_HANDLE image = MakeImageHandle();
  // The baselines are taken after the image and its handle exist, so any difference later comes
  // from the driver's run alone.
  const UINTN handles_before = CountHandlesSlow();
  const UINTN interfaces_before = CountInterfacesSlow();
  const UINTN tables_before = SystemTable->NumberOfTableEntries;
  const UINT64 map_bytes_before = MemoryMapBytes();
  // RaiseTPL returns the level it replaces, so raising and restoring at once reads the current
  // level without changing it.
  const EFI_TPL tpl_before = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(tpl_before);

  EXPECT_EQ(Run(entry, image), EFI_SUCCESS);
  const DriverResults* r = Results();
  ASSERT_NE(r, nullptr);
  // Checks the statuses first; the comparisons below then show whether a refused call still left
  // something behind.
  ExpectSteps(*r, kBadSteps, std::size(kBadSteps), kBadStepCount);

  // Nothing was added but the results interface on its own handle; the image
  // handle still carries just its marker; no table, no level, no map change.
  EXPECT_EQ(CountHandlesSlow(), handles_before + 1);
  // One more interface and one more handle: the results protocol accounts for both. An interface
  // wrongly added to an existing handle would show up only in this count.
  EXPECT_EQ(CountInterfacesSlow(), interfaces_before + 1);
  EXPECT_EQ(SystemTable->NumberOfTableEntries, tables_before);
  EXPECT_EQ(MemoryMapBytes(), map_bytes_before);
  const EFI_TPL tpl_after = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(tpl_after);
  // A service that raised the level and returned its error without restoring it would be caught
  // here.
  EXPECT_EQ(tpl_after, tpl_before);
  VOID* marker = nullptr;
  EXPECT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&kImageMarkerGuid), &marker), EFI_SUCCESS);
  // The pointer must be the fixture's own marker, so a replaced interface would fail even though
  // the lookup succeeds.
  EXPECT_EQ(marker, &marker_);
  ExpectInvariants();

  // The services still work for the next caller.
  VOID* pool = nullptr;
  // A refused request could leave a service unusable without changing any count, so pool and
  // events are each taken through a full cycle.
  EXPECT_EQ(BootServices->AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
  EXPECT_EQ(BootServices->FreePool(pool), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  // An event of type 0 has no notification, so the missing function and level 0 are accepted here,
  // unlike in the refused calls above.
  EXPECT_EQ(BootServices->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_EQ(BootServices->SignalEvent(event), EFI_SUCCESS);
  // The event was signalled just before, so the check succeeds at once; an unsignalled event would
  // give EFI_NOT_READY.
  EXPECT_EQ(BootServices->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(BootServices->CloseEvent(event), EFI_SUCCESS);
  // Checked again because the calls above changed the pool and event structures after the previous
  // check.
  ExpectInvariants();
}

}  // namespace
