// ExitBootServices: the key compared on entry, the first-call-only steps,
// the runtime alignment check and what success leaves behind.
#include <cstring>

#include "core_env.h"
#include "event/event.h"
#include "memory/memory_internal.h"

namespace {

using core_test::BootedCore;
using core_test::CurrentMapKey;
using core_test::GroupCounter;
using core_test::InstallThroughTable;

// Fixture for a booted core with fake timer and CPU protocols installed. The base set-up has to
// run first, because the rest of SetUp works through the BootServices table. The installed
// pointers refer to the members below, so these must stay in place until the test is over.
class ExitBoot : public BootedCore {
 protected:
  void SetUp() override {
    BootedCore::SetUp();
    BootServices->CalculateCrc32 = core_test::ZlibCrc32;
    InstallThroughTable(EFI_TIMER_ARCH_PROTOCOL_GUID, &timer_.Protocol);
    InstallThroughTable(EFI_CPU_ARCH_PROTOCOL_GUID, &cpu_.Protocol);
    // Held by pointer so that the counters are constructed here, once the core is up, and not
    // together with the fixture.
    exit_group_ = std::make_unique<GroupCounter>(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    failed_group_ = std::make_unique<GroupCounter>(ExitBootServicesFailedGroup);
  }
  core_test::FakeTimer timer_;
  core_test::FakeCpu cpu_;
  std::unique_ptr<GroupCounter> exit_group_;
  std::unique_ptr<GroupCounter> failed_group_;
};

TEST_F(ExitBoot, StaleKeyFailsAndTheRetryDoesNotSignalTheExitGroupAgain) {
  // Read before the allocation below. The allocation changes the memory map, which is what makes
  // this key stale.
  const UINTN stale = CurrentMapKey();
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);

  // A stale key does not stop the first-call steps: the timer is stopped and the exit group
  // signalled although the call fails. Boot services stay usable, so the caller can fetch a new
  // key and try again.
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, stale), EFI_INVALID_PARAMETER);
  EXPECT_EQ(exit_group_->Count, 1u);
  EXPECT_EQ(failed_group_->Count, 1u);
  EXPECT_EQ(timer_.Periods, std::vector<UINT64>{0});  // stopped on the first call, and stays so
  EXPECT_NE(SystemTable->BootServices, nullptr);
  EXPECT_FALSE(ExitBootServicesDone);

  // The counts do not move on the retry: the exit group stays at 1 and the timer list at one entry
  // because those steps belong to the first call, the failed group because this call succeeds.
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(exit_group_->Count, 1u);
  EXPECT_EQ(failed_group_->Count, 1u);
  EXPECT_EQ(timer_.Periods.size(), 1u);
  EXPECT_EQ(cpu_.DisablesAfterExit, 1u);
}

// The notification allocates a page while the exit is under way, so the map no longer matches the
// key the caller passed. The call still has to succeed, which it can do only if the key is
// compared before the group is signalled.
TEST_F(ExitBoot, KeyIsComparedOnEntryBeforeTheExitNotificationsChangeTheMap) {
  struct Allocator {
    static VOID EFIAPI Notify(EFI_EVENT, VOID*) {
      EFI_PHYSICAL_ADDRESS page = 0;
      (void)AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page);
    }
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Allocator::Notify, nullptr,
                          &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event),
            EFI_SUCCESS);
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
}

TEST_F(ExitBoot, RuntimeRangeNotEndingOnAPageFails) {
  MemoryRangeEntry* runtime = nullptr;
  // The loop keeps the last match; any runtime data range serves the test.
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->Type == EfiRuntimeServicesData) runtime = e;
  }
  ASSERT_NE(runtime, nullptr);
  const UINT64 end = runtime->End;
  // End is the last address inside the range, so a whole-page range ends in 0xFFF. An end of
  // 0x5FFF, for example, becomes 0x57FF.
  runtime->End = end - 0x800;  // the range now stops in the middle of a page
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(failed_group_->Count, 1u);
  // With the old end back the same request succeeds, so an alignment failure is not final either.
  runtime->End = end;
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
}

struct AlignmentCase {
  const char* Name;
  EFI_MEMORY_TYPE Type;
  UINT64 StartShift;  // added to the range's first address
  UINT64 EndShift;    // taken from its last address
  EFI_STATUS Expected;
};

class RangeAlignment : public ExitBoot, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(RangeAlignment, OnlyRuntimeRangesMustStartAndEndOnPages) {
  const AlignmentCase& c = GetParam();
  EFI_PHYSICAL_ADDRESS base = 0;
  // Four pages, so that the case which takes a page from each end still leaves at least two.
  ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, c.Type, 4, &base), EFI_SUCCESS);
  MemoryRangeEntry* range = nullptr;
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    // Looks for the entry that contains base, not one that starts there, because the pages may be
    // part of a larger range. Both bounds are inclusive.
    if (e->Start <= base && base <= e->End) range = e;
  }
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(range->Type, c.Type);
  // The entry is changed in place, past the allocator, which hands out whole pages. A StartShift
  // of 0x10 makes the start end in 0x010; an EndShift of 0x10 turns a last address ending in 0xFFF
  // into 0xFEF.
  range->Start += c.StartShift;
  range->End -= c.EndShift;
  EXPECT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), c.Expected);
  EXPECT_EQ(failed_group_->Count, c.Expected == EFI_SUCCESS ? 0u : 1u);
}

// One misplaced end is enough to fail a runtime or PAL code range. Shifts of 0x1000 pass because
// both ends are still on page bounds, and boot data and ACPI reclaim ranges pass with both ends
// inside a page.
INSTANTIATE_TEST_SUITE_P(
    Core, RangeAlignment,
    ::testing::Values(
        AlignmentCase{"RuntimeCodeStartInsideAPage", EfiRuntimeServicesCode, 0x10, 0, EFI_INVALID_PARAMETER},
        AlignmentCase{"RuntimeCodeEndInsideAPage", EfiRuntimeServicesCode, 0, 0x10, EFI_INVALID_PARAMETER},
        AlignmentCase{"RuntimeDataStartInsideAPage", EfiRuntimeServicesData, 0x800, 0, EFI_INVALID_PARAMETER},
        AlignmentCase{"PalCodeEndInsideAPage", EfiPalCode, 0, 0x800, EFI_INVALID_PARAMETER},
        AlignmentCase{"RuntimeDataWholePagesShorter", EfiRuntimeServicesData, 0x1000, 0x1000, EFI_SUCCESS},
        AlignmentCase{"BootDataInsideAPage", EfiBootServicesData, 0x10, 0x10, EFI_SUCCESS},
        AlignmentCase{"AcpiReclaimInsideAPage", EfiACPIReclaimMemory, 0x10, 0x10, EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ExitBoot, SuccessClearsBootServicesAndLeavesAValidSystemTable) {
  int console = 0;
  // Any non-null address will do here; the test needs to see these fields change to null.
  SystemTable->ConIn = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(&console);
  SystemTable->ConOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(&console);
  SystemTable->StdErr = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(&console);
  SystemTable->ConsoleInHandle = &console;
  SystemTable->ConsoleOutHandle = &console;
  SystemTable->StandardErrorHandle = &console;
  // Turned on first, so that the check at the end shows the call itself turned them off.
  ArchEnableInterrupts();
  EFI_BOOT_SERVICES* bs = BootServices;

  ASSERT_EQ(bs->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(SystemTable->BootServices, nullptr);
  EXPECT_EQ(SystemTable->ConIn, nullptr);
  EXPECT_EQ(SystemTable->ConOut, nullptr);
  EXPECT_EQ(SystemTable->StdErr, nullptr);
  EXPECT_EQ(SystemTable->ConsoleInHandle, nullptr);
  EXPECT_EQ(SystemTable->ConsoleOutHandle, nullptr);
  EXPECT_EQ(SystemTable->StandardErrorHandle, nullptr);
  EXPECT_NE(SystemTable->Hdr.CRC32, 0u);
  // The checksum is recomputed over the table as it stands now, so the core must have calculated
  // it after clearing the fields above.
  EXPECT_EQ(SystemTable->Hdr.CRC32, core_test::ExpectedCrc(&SystemTable->Hdr));
  const std::vector<UINT8> zeros(sizeof(EFI_BOOT_SERVICES), 0);
  EXPECT_EQ(std::memcmp(&BootServicesTable, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(BootServices, nullptr);
  EXPECT_TRUE(ExitBootServicesDone);
  EXPECT_TRUE(RuntimeArch->AtRuntime);
  EXPECT_FALSE(ArchInterruptsEnabled());
  EXPECT_EQ(cpu_.DisablesAfterExit, 1u);
}

// What each step saw of the others when it ran.
struct StepLog {
  // The defaults are the opposite of what the test expects, so a step that never runs fails its
  // check: 99 is not 1, and DisabledBeforeProgressCode starts out true.
  size_t TimerStopsAtExitGroup = 99;
  bool DoneAtProgressCode = false;
  bool TablesIntactAtProgressCode = false;
  bool DisabledBeforeProgressCode = true;
  bool TablesIntactAtDisable = false;
  UINT32 Disables = 0;
};
StepLog g_steps;
// Must be set before the exit call, since SeeExitGroup reads through it.
core_test::FakeTimer* g_timer = nullptr;

VOID EFIAPI SeeExitGroup(EFI_EVENT, VOID*) { g_steps.TimerStopsAtExitGroup = g_timer->Periods.size(); }
EFI_STATUS EFIAPI SeeProgress(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                              EFI_STATUS_CODE_DATA*) {
  // Other progress codes are accepted but leave the log alone.
  if (value == EFI_SOFTWARE_BS_PC_EXIT_BOOT_SERVICES) {
    g_steps.DoneAtProgressCode = ExitBootServicesDone;
    g_steps.TablesIntactAtProgressCode = SystemTable->BootServices != nullptr && BootServicesTable.Hdr.Signature != 0;
    g_steps.DisabledBeforeProgressCode = g_steps.Disables != 0;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SeeDisable(EFI_CPU_ARCH_PROTOCOL*) {
  // Interrupts may also be disabled before the exit is marked done; those calls are not counted.
  if (ExitBootServicesDone) {
    ++g_steps.Disables;
    g_steps.TablesIntactAtDisable = SystemTable->BootServices != nullptr && BootServicesTable.Hdr.Signature != 0;
  }
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}

TEST_F(ExitBoot, StepsSeeTheStateTheirPlaceInTheOrderGives) {
  g_timer = &timer_;
  // Replaces the function inside the structure SetUp has already installed.
  cpu_.Protocol.DisableInterrupt = SeeDisable;
  EFI_STATUS_CODE_PROTOCOL sink{SeeProgress};
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SeeExitGroup, nullptr,
                          &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event),
            EFI_SUCCESS);
  // The log proves this order: timer stopped, exit group signalled, done flag set, progress code
  // reported, interrupts disabled, tables cleared.
  ASSERT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(g_steps.TimerStopsAtExitGroup, 1u);  // the timer is stopped before the group runs
  EXPECT_TRUE(g_steps.DoneAtProgressCode);
  EXPECT_TRUE(g_steps.TablesIntactAtProgressCode);
  EXPECT_FALSE(g_steps.DisabledBeforeProgressCode);
  EXPECT_EQ(g_steps.Disables, 1u);
  EXPECT_TRUE(g_steps.TablesIntactAtDisable);  // the tables are cleared after interrupts are off
}

// Uses BootedCore directly, so the fake CPU protocol and CRC routine of ExitBoot are absent.
TEST_F(BootedCore, ExitWithoutCpuProtocolStillMasksInterrupts) {
  ArchEnableInterrupts();
  ASSERT_EQ(BootServices->ExitBootServices(nullptr, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_FALSE(ArchInterruptsEnabled());
  // No CRC service was ever provided: the checksum stays 0.
  EXPECT_EQ(SystemTable->Hdr.CRC32, 0u);
}

}  // namespace
