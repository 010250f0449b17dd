// The whole start-up as far as it is built: bring-up, drivers installing the
// architectural protocols through the boot services table, then the hand-off
// to boot-device selection.
#include "core_env.h"

namespace {

using core_test::InstallThroughTable;
using core_test::RunUntilHalt;
using core_test::StatusCodeSink;

// Holds the fakes for one boot. The caller creates it and passes it to BootWith, so the recorded
// calls and codes can still be read after the machine is gone.
struct Drivers {
  core_test::FakeSecurity Security;
  core_test::FakeCpu Cpu;
  core_test::FakeMetronome Metronome;
  core_test::FakeTimer Timer;
  core_test::FakeBds Bds;
  core_test::FakeWatchdog Watchdog;
  core_test::FakeRuntime Runtime;
  core_test::PresenceOnly Presence[6];
  StatusCodeSink Sink;

  // Installs every required protocol but the ones named in `skip`.
  void InstallAll(const std::vector<const EFI_GUID*>& skip = {}) {
    // The checksum service is in place before the first installation, so that arrivals find it
    // when they have table checksums recomputed.
    BootServices->CalculateCrc32 = core_test::ZlibCrc32;
    // The sink is not part of the list below, so `skip` cannot remove it. It goes in before the
    // architectural protocols and therefore misses codes sent during bring-up.
    InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &Sink.Protocol);
    const std::pair<const EFI_GUID*, VOID*> all[] = {
        {&EFI_SECURITY_ARCH_PROTOCOL_GUID, &Security.Protocol},
        {&EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu.Protocol},
        {&EFI_METRONOME_ARCH_PROTOCOL_GUID, &Metronome.Protocol},
        {&EFI_TIMER_ARCH_PROTOCOL_GUID, &Timer.Protocol},
        {&EFI_BDS_ARCH_PROTOCOL_GUID, &Bds.Protocol},
        {&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &Watchdog.Protocol},
        {&EFI_RUNTIME_ARCH_PROTOCOL_GUID, &Runtime.Protocol},
        {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, &Presence[0]},
        {&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, &Presence[1]},
        {&EFI_CAPSULE_ARCH_PROTOCOL_GUID, &Presence[2]},
        {&EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &Presence[3]},
        {&EFI_RESET_ARCH_PROTOCOL_GUID, &Presence[4]},
        {&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, &Presence[5]},
    };
    for (const auto& [guid, interface] : all) {
      bool skipped = false;
      // GUIDs are compared by value, so a `skip` entry may point at a different copy of the same
      // GUID. An empty `skip` leaves `skipped` false and all 13 protocols go in.
      for (const EFI_GUID* s : skip) skipped |= CompareGuid(s, guid);
      if (!skipped) InstallThroughTable(*guid, interface);
    }
  }
};

// Returns the halt text of the hand-off. The machine is local and ends with this call, so tests
// should judge the result from `drivers` and the returned text, not from core memory.
std::string BootWith(Drivers& drivers, const std::vector<const EFI_GUID*>& skip) {
  host::Machine machine;
  void* list = machine.Finish();
  // Bring-up has to run first: InstallAll writes to and installs through the table behind
  // `BootServices`.
  EXPECT_EQ(RunUntilHalt([&] { CoreStartBringUp(list); }), "");
  drivers.InstallAll(skip);
  return RunUntilHalt([] { CoreStartHandOff(); });
}

// Tests compare the whole type, so class and severity are combined here.
constexpr EFI_STATUS_CODE_TYPE kMajorError = EFI_ERROR_CODE | EFI_ERROR_MAJOR;

TEST(HandOff, AllRequiredProtocolsReachBdsWithACompleteSystemTable) {
  Drivers d;
  // The fake boot-device selection returns to its caller. The core treats that as a halt, which
  // gives this text even on the successful path.
  EXPECT_EQ(BootWith(d, {}), "boot-device selection returned");
  EXPECT_EQ(d.Bds.Calls, 1u);
  EXPECT_EQ(d.Bds.This, &d.Bds.Protocol);
  EXPECT_TRUE(d.Bds.SystemTableComplete);
  EXPECT_EQ(d.Timer.Registered.size(), 1u);
  // Exactly the hand-off progress code: nothing for the optional protocols
  // that never arrived, no missing-protocol error.
  ASSERT_EQ(d.Sink.Codes.size(), 1u);
  EXPECT_EQ(d.Sink.Codes[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(d.Sink.Codes[0].Value, 0x03041001u);
  EXPECT_TRUE(CompareGuid(&d.Sink.Codes[0].CallerId, &CoreFileGuid));
}

TEST(HandOff, MissingWatchdogIsReportedOnceAndBdsStillRuns) {
  Drivers d;
  EXPECT_EQ(BootWith(d, {&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID}), "boot-device selection returned");
  EXPECT_EQ(d.Bds.Calls, 1u);
  // The type has to be matched along with the value, because 0x03041000 is also the value of the
  // progress code for published services.
  EXPECT_EQ(d.Sink.Count(kMajorError, 0x03041000), 1u);
  ASSERT_EQ(d.Sink.Codes.size(), 2u);
  EXPECT_EQ(d.Sink.Codes[0].Type, kMajorError);  // the check comes before the hand-off code
  EXPECT_EQ(d.Sink.Codes[1].Value, 0x03041001u);
}

// Two protocols are left out but one error is expected: the report covers the check as a whole,
// not each absent protocol.
TEST(HandOff, SeveralMissingProtocolsAreStillReportedOnce) {
  Drivers d;
  EXPECT_EQ(BootWith(d, {&EFI_SECURITY_ARCH_PROTOCOL_GUID, &EFI_RESET_ARCH_PROTOCOL_GUID}),
            "boot-device selection returned");
  EXPECT_EQ(d.Sink.Count(kMajorError, 0x03041000), 1u);
}

// Boot-device selection counts as a required protocol too, so its absence first gives the
// missing-protocol error. The hand-off code is still sent, and then the unrecovered error comes
// last, just before the halt.
TEST(HandOff, WithoutBdsTheCoreReportsAndHalts) {
  Drivers d;
  EXPECT_EQ(BootWith(d, {&EFI_BDS_ARCH_PROTOCOL_GUID}), "no boot-device selection protocol arrived");
  EXPECT_EQ(d.Bds.Calls, 0u);
  EXPECT_EQ(d.Sink.Count(kMajorError, 0x03041000), 1u);
  EXPECT_EQ(d.Sink.Count(EFI_PROGRESS_CODE, 0x03041001), 1u);
  EXPECT_EQ(d.Sink.Count(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, kStartupStoppedCode), 1u);
  EXPECT_EQ(d.Sink.Codes.back().Type, EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED);
}

TEST(HandOff, EntryPointRunsTheWholeSequence) {
  host::Machine machine;
  void* list = machine.Finish();
  // No driver runs yet, so no BDS protocol can arrive.
  EXPECT_EQ(host::EnterCore(list), "no boot-device selection protocol arrived");
  ASSERT_NE(SystemTable, nullptr);
  EXPECT_GE(SystemTable->NumberOfTableEntries, 3u);
  // With no driver to supply a reset service, the slot must still hold the core's placeholder.
  EXPECT_EQ(RuntimeServices->ResetSystem, &ResetSystemPlaceholder);
}

}  // namespace

namespace {

struct Observed {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
};
// The list lives as long as the process and is not cleared here. The size check below expects the
// codes of one run, so another test that uses Observe has to empty it first.
std::vector<Observed>& ObservedCodes() {
  static std::vector<Observed> codes;
  return codes;
}
void Observe(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* caller,
             const EFI_STATUS_CODE_DATA*) {
  EXPECT_TRUE(CompareGuid(caller, &CoreFileGuid));
  ObservedCodes().push_back({type, value});
}

TEST(HandOff, SequenceReportsItsCodesInOrder) {
  // The watcher is set before the core starts because no status code protocol is ever installed in
  // this run. A sink would receive nothing, while the watcher still sees each code.
  StatusCodeWatcher = Observe;
  host::Machine machine;
  EXPECT_EQ(host::EnterCore(machine.Finish()), "no boot-device selection protocol arrived");
  // Unhooked before the first ASSERT, which may leave the test early, so that codes from later
  // tests do not reach the list.
  StatusCodeWatcher = nullptr;
  const std::vector<std::pair<UINT32, UINT32>> expected = {
      {EFI_PROGRESS_CODE, 0x03041000},                      // services published
      {EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03041000},       // architectural protocols missing
      {EFI_PROGRESS_CODE, 0x03041001},                      // hand-off
      {EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x03040007}  // nothing to hand off to
  };
  // A wrong count ends the test here, which keeps the loop from indexing past the end of the
  // observed codes.
  ASSERT_EQ(ObservedCodes().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ObservedCodes()[i].Type, expected[i].first) << i;
    EXPECT_EQ(ObservedCodes()[i].Value, expected[i].second) << i;
  }
}

}  // namespace
