// The smaller platform drivers through their images: real-time clock,
// reset, monotonic counter, capsule, CRC-32, status codes and security.
#include <chrono>
#include <ctime>

#include "drivers/platform_env.h"
#include "drivers/security/security_policy.h"
#include "core/service_tables.h"

namespace platform_test {
namespace {

// --- Real-time clock ----------------------------------------------------------

class RtcDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_REALTIMECLOCK);
    rt_ = SystemTable->RuntimeServices;
  }
  // The seconds since 1970 of an EFI_TIME, by the C library's own calendar.
  static int64_t HostSeconds(const EFI_TIME& t) {
    // tm counts years from 1900 and months from 0, so February 2031 becomes 131 and 1. TimeZone
    // and Nanosecond are left out, so results can be compared only between times of the same zone,
    // and to the whole second.
    std::tm tm{};
    tm.tm_year = t.Year - 1900;
    tm.tm_mon = t.Month - 1;
    tm.tm_mday = t.Day;
    tm.tm_hour = t.Hour;
    tm.tm_min = t.Minute;
    tm.tm_sec = t.Second;
    return int64_t(timegm(&tm));
  }
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
};

TEST_F(RtcDriverTest, GetTimeIsTheHostClock) {
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  // The driver's time is bracketed by two host readings. Both bounds are inclusive because these
  // are whole seconds: with 100 before and 101 after, either value is right.
  const int64_t before = int64_t(std::time(nullptr));
  ASSERT_EQ(rt_->GetTime(&now, &caps), EFI_SUCCESS);
  const int64_t after = int64_t(std::time(nullptr));
  EXPECT_GE(HostSeconds(now), before);
  EXPECT_LE(HostSeconds(now), after);
  EXPECT_LT(now.Nanosecond, 1000000000u);
  EXPECT_EQ(now.TimeZone, 0x07FF);  // unspecified until a SetTime says otherwise
  EXPECT_EQ(now.Daylight, 0);
  EXPECT_EQ(caps.Resolution, 1u);
  EXPECT_EQ(rt_->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);  // capabilities are optional
}

TEST_F(RtcDriverTest, SetTimeMovesTheClockWhichKeepsRunning) {
  // Half a second before the end of February in a year without a leap day. The zone is 60 minutes
  // off UTC and the daylight field is set, so both can be seen coming back.
  EFI_TIME set = {2031, 2, 28, 23, 59, 59, 0, 500000000, -60, 1, 0};
  ASSERT_EQ(rt_->SetTime(&set), EFI_SUCCESS);
  EFI_TIME now{};
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2031);
  EXPECT_EQ(now.Month, 2);
  // Both times carry the same zone, so the plain difference is the time elapsed. A difference of 1
  // allows for the second turning over between the calls.
  EXPECT_GE(HostSeconds(now) - HostSeconds(set), 0);
  EXPECT_LE(HostSeconds(now) - HostSeconds(set), 1);
  EXPECT_EQ(now.TimeZone, -60);
  EXPECT_EQ(now.Daylight, 1);
  // Across the end of the month, in real time: half a second was left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  // 600 ms is longer than the 500 ms left in the month, so the clock must have passed midnight
  // into March 1. The steady clock keeps the wait independent of changes to the host's time.
  while (std::chrono::steady_clock::now() < until) {
  }
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Month, 3);
  EXPECT_EQ(now.Day, 1);
  EXPECT_EQ(now.Hour, 0);
}

// Valid is the verdict expected from SetTime and SetWakeupTime alike; Name tells in a failure
// message which row it was.
struct TimeCase {
  const char* Name;
  EFI_TIME Time;
  bool Valid;
};

TEST_F(RtcDriverTest, SetTimeAndSetWakeupTimeRefuseImpossibleTimes) {
  // Most rows sit on one side of a limit. 2100 divides by 100 but not by 400, so it has no
  // February 29, while 2000 has one. Years run from 1900 to 9999, and zones up to 1440 minutes
  // either way.
  const TimeCase cases[] = {
      {"leap day of a leap year", {2024, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0}, true},
      {"leap day of a century", {2100, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0}, false},
      {"leap day of year 2000", {2000, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0}, true},
      {"April 31", {2024, 4, 31, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"month 13", {2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"hour 24", {2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, false},
      {"second 60", {2024, 1, 1, 0, 0, 60, 0, 0, 0, 0, 0}, false},
      {"a whole second of nanoseconds", {2024, 1, 1, 0, 0, 0, 0, 1000000000, 0, 0, 0}, false},
      {"year 1899", {1899, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"year 1900", {1900, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"year 9999", {9999, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0}, true},
      {"zone +1440", {2024, 1, 1, 0, 0, 0, 0, 0, 1440, 0, 0}, true},
      {"zone -1441", {2024, 1, 1, 0, 0, 0, 0, 0, -1441, 0, 0}, false},
      {"unknown daylight bit", {2024, 1, 1, 0, 0, 0, 0, 0, 0, 4, 0}, false},
  };
  for (const TimeCase& c : cases) {
    // The services take a pointer to a time that is not const, so each row is copied first.
    EFI_TIME t = c.Time;
    EXPECT_EQ(rt_->SetTime(&t), c.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.Name;
    EXPECT_EQ(rt_->SetWakeupTime(TRUE, &t), c.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.Name;
  }
  EXPECT_EQ(rt_->SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RtcDriverTest, WakeupAlarmIsKeptAndPendingOnceItsTimeHasCome) {
  // Both flags start as TRUE, so reading FALSE below proves that the call wrote them.
  BOOLEAN enabled = TRUE, pending = TRUE;
  EFI_TIME alarm{};
  ASSERT_EQ(rt_->GetWakeupTime(&enabled, &pending, &alarm), EFI_SUCCESS);
  EXPECT_EQ(enabled, FALSE);
  EXPECT_EQ(pending, FALSE);
  EFI_TIME now{};
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
  EFI_TIME later = now;
  later.Year += 1;
  ASSERT_EQ(rt_->SetWakeupTime(TRUE, &later), EFI_SUCCESS);
  ASSERT_EQ(rt_->GetWakeupTime(&enabled, &pending, &alarm), EFI_SUCCESS);
  EXPECT_EQ(enabled, TRUE);
  EXPECT_EQ(pending, FALSE);
  EXPECT_EQ(alarm.Year, later.Year);
  EFI_TIME earlier = now;
  // An alarm in the past is accepted and is pending at once, which tests the pending state without
  // waiting for a real alarm.
  earlier.Year -= 1;
  ASSERT_EQ(rt_->SetWakeupTime(TRUE, &earlier), EFI_SUCCESS);
  ASSERT_EQ(rt_->GetWakeupTime(&enabled, &pending, &alarm), EFI_SUCCESS);
  EXPECT_EQ(pending, TRUE);
  // Disabling needs no time.
  ASSERT_EQ(rt_->SetWakeupTime(FALSE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(rt_->GetWakeupTime(&enabled, &pending, &alarm), EFI_SUCCESS);
  EXPECT_EQ(enabled, FALSE);
  EXPECT_EQ(pending, FALSE);
  // A missing time is refused only when the alarm is being enabled, as the call with FALSE above
  // shows.
  EXPECT_EQ(rt_->SetWakeupTime(TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetWakeupTime(nullptr, &pending, &alarm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetWakeupTime(&enabled, nullptr, &alarm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetWakeupTime(&enabled, &pending, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RtcDriverTest, TheClockWorksAfterExitBootServices) {
  // No virtual address map is set here, so rt_ stays usable at its physical address after the
  // exit.
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
  EFI_TIME set = {2040, 6, 1, 8, 0, 0, 0, 0, 120, 0, 0};
  ASSERT_EQ(rt_->SetTime(&set), EFI_SUCCESS);
  EFI_TIME now{};
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2040);
  EXPECT_EQ(now.TimeZone, 120);
}

// --- Reset ----------------------------------------------------------------------

class ResetDriverTest : public PlatformTest {};

TEST_F(ResetDriverTest, ResetSystemEndsTheRunWithItsTypeStatusAndData) {
  // Before the driver, the core's placeholder answers.
  EXPECT_EQ(SystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), EFI_NOT_AVAILABLE_YET);
  MustStart(DRIVER_RESET);
  EXPECT_NE(Locate<VOID>(EFI_RESET_ARCH_PROTOCOL_GUID), nullptr);
  // Halt is the full text expected of RunUntilHalt, made up of the reset type and the status name.
  // The row with type 7 lies outside the named types and is reported by its number.
  struct Case {
    EFI_RESET_TYPE Type;
    EFI_STATUS Status;
    const char* Halt;
  };
  const Case cases[] = {
      {EfiResetCold, EFI_SUCCESS, "ResetSystem: cold, status Success"},
      {EfiResetWarm, EFI_DEVICE_ERROR, "ResetSystem: warm, status Device Error"},
      {EfiResetShutdown, EFI_SUCCESS, "ResetSystem: shutdown, status Success"},
      {EfiResetPlatformSpecific, EFI_SUCCESS, "ResetSystem: platform-specific, status Success"},
      {7, EFI_SUCCESS, "ResetSystem: type 7, status Success"},
  };
  CHAR16 reason[] = u"going down";
  for (const Case& c : cases) {
    // Forgets the previous round's record, so that Happened below can only come from this reset.
    host::ClearReset();
    // ResetSystem does not come back to its caller. RunUntilHalt regains control at the halt and
    // returns its message.
    EXPECT_EQ(core_test::RunUntilHalt(
                  [&] { SystemTable->RuntimeServices->ResetSystem(c.Type, c.Status, sizeof(reason), reason); }),
              c.Halt);
    ASSERT_TRUE(host::LastReset().Happened);
    EXPECT_EQ(host::LastReset().Type, c.Type);
    EXPECT_EQ(host::LastReset().Status, c.Status);
    // The size counts the terminator: ten characters and a null in CHAR16 make 22 bytes.
    // ResetReason gives the text without it.
    EXPECT_EQ(host::LastReset().DataSize, sizeof(reason));
    EXPECT_EQ(host::ResetReason(host::LastReset()), "going down");
  }
  // No data pointer is no data, whatever the size says.
  host::ClearReset();
  // The recorded size must become 0 here; keeping the 64 would describe data that does not exist.
  core_test::RunUntilHalt([&] { SystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 64, nullptr); });
  EXPECT_EQ(host::LastReset().DataSize, 0u);
  EXPECT_EQ(host::ResetReason(host::LastReset()), "");
}

TEST_F(ResetDriverTest, ResetSystemWorksAfterExitBootServices) {
  MustStart(DRIVER_RESET);
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
  // The reset has to work from the runtime table alone, as boot services are gone by now.
  EXPECT_EQ(core_test::RunUntilHalt(
                [&] { SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr); }),
            "ResetSystem: shutdown, status Success");
  EXPECT_EQ(host::LastReset().Type, EfiResetShutdown);
}

// --- Monotonic counter ----------------------------------------------------------

class MonotonicDriverTest : public PlatformTest {};

TEST_F(MonotonicDriverTest, CountsGoUpAndTheHighHalfCountsBoots) {
  UINT64 count = 0;
  EXPECT_EQ(BootServices->GetNextMonotonicCount(&count), EFI_NOT_AVAILABLE_YET);
  MustStart(DRIVER_MONOTONICCOUNTER);
  EXPECT_NE(Locate<VOID>(EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID), nullptr);
  ASSERT_EQ(BootServices->GetNextMonotonicCount(&count), EFI_SUCCESS);
  // The counter keeps the boot count in its upper 32 bits. On this first start the high half is 1
  // and the low half 0, so the next call gives 0x100000001.
  EXPECT_EQ(count, 1ull << 32);
  UINT64 next = 0;
  ASSERT_EQ(BootServices->GetNextMonotonicCount(&next), EFI_SUCCESS);
  EXPECT_EQ(next, count + 1);
  UINT32 high = 0;
  ASSERT_EQ(SystemTable->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // Asking for the next high half raises it from 1 to 2 and sets the low half back to 0, which is
  // why the following count is exactly 2 << 32.
  EXPECT_EQ(high, 2u);
  ASSERT_EQ(BootServices->GetNextMonotonicCount(&next), EFI_SUCCESS);
  EXPECT_EQ(next, 2ull << 32);
  EXPECT_EQ(BootServices->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SystemTable->RuntimeServices->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  // The boot services table changed: its checksum follows when a CRC service exists.
  MustStart(DRIVER_CRC32);
  EXPECT_EQ(BootServices->Hdr.CRC32, core_test::ExpectedCrc(&BootServices->Hdr));
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(SystemTable->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // 3 follows directly on the 2 from above, so the refused call with a null pointer did not use up
  // a number.
  EXPECT_EQ(high, 3u);
}

// --- Capsule ----------------------------------------------------------------------

class CapsuleDriverTest : public PlatformTest {};

TEST_F(CapsuleDriverTest, WellFormedCapsulesAreUnsupportedAndMalformedOnesRefused) {
  MustStart(DRIVER_CAPSULE);
  EFI_RUNTIME_SERVICES* rt = SystemTable->RuntimeServices;
  EXPECT_NE(Locate<VOID>(EFI_CAPSULE_ARCH_PROTOCOL_GUID), nullptr);
  // A header of 28 bytes: the 16-byte GUID and three UINT32 fields. The whole capsule claims 64
  // bytes, and no flags are set.
  EFI_CAPSULE_HEADER plain = {MakeGuid("6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"), 28, 0, 64};
  EFI_CAPSULE_HEADER persist = plain;
  // A capsule that has to persist across a reset needs a scatter list to be found by afterwards.
  // The same capsule is therefore malformed with address 0 and well formed, though unsupported,
  // with an address.
  persist.Flags = 0x00010000;
  EFI_CAPSULE_HEADER reset_only = plain;
  reset_only.Flags = 0x00040000;  // initiate reset without persisting
  EFI_CAPSULE_HEADER short_header = plain;
  // Less than the 28 bytes of the header itself.
  short_header.HeaderSize = 8;
  EFI_CAPSULE_HEADER* one[] = {&plain};
  // The first entry is good, so the refusal shows that the driver looks past it to the null one.
  EFI_CAPSULE_HEADER* with_null[] = {&plain, nullptr};
  EFI_CAPSULE_HEADER* persisting[] = {&persist};
  EFI_CAPSULE_HEADER* bad_flags[] = {&reset_only};
  EFI_CAPSULE_HEADER* bad_size[] = {&short_header};
  // EFI_UNSUPPORTED is the answer for a capsule that passed the checks. The malformed ones below
  // must give EFI_INVALID_PARAMETER instead, so the two codes tell which path was taken.
  EXPECT_EQ(rt->UpdateCapsule(one, 1, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->UpdateCapsule(persisting, 1, 0), EFI_INVALID_PARAMETER);  // no scatter list
  EXPECT_EQ(rt->UpdateCapsule(persisting, 1, 0x100000), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->UpdateCapsule(bad_flags, 1, 0x100000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->UpdateCapsule(bad_size, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->UpdateCapsule(with_null, 2, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->UpdateCapsule(one, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->UpdateCapsule(nullptr, 1, 0), EFI_INVALID_PARAMETER);
  UINT64 maximum = 0;
  EFI_RESET_TYPE type = 0;
  // The query judges capsules as UpdateCapsule does: unsupported when well formed, invalid for the
  // bad flags. Both output pointers are required.
  EXPECT_EQ(rt->QueryCapsuleCapabilities(one, 1, &maximum, &type), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->QueryCapsuleCapabilities(one, 1, nullptr, &type), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryCapsuleCapabilities(one, 1, &maximum, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryCapsuleCapabilities(bad_flags, 1, &maximum, &type), EFI_INVALID_PARAMETER);
}

// --- CRC-32 -------------------------------------------------------------------------

class Crc32DriverTest : public PlatformTest {};

TEST_F(Crc32DriverTest, CalculateCrc32MatchesZlibAndTheTablesCarryTheirChecksums) {
  UINT32 crc = 0;
  char text[] = "123456789";
  // Before the driver starts, the table entry is there but answers that the service is not
  // available yet.
  EXPECT_EQ(BootServices->CalculateCrc32(text, 9, &crc), EFI_NOT_AVAILABLE_YET);
  MustStart(DRIVER_CRC32);
  ASSERT_EQ(BootServices->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);  // the check value of CRC-32
  std::vector<uint8_t> bytes(100000);
  // i * 7 alone would repeat every 256 bytes; the shifted term varies the pattern over the buffer.
  // For i = 100 this is 700 + 3 = 703, stored as 191.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + (i >> 5));
  ASSERT_EQ(BootServices->CalculateCrc32(bytes.data(), bytes.size(), &crc), EFI_SUCCESS);
  // zlib serves as an independent reference, over a buffer far longer than the check string.
  EXPECT_EQ(crc, uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))));
  EXPECT_EQ(BootServices->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices->CalculateCrc32(text, 9, nullptr), EFI_INVALID_PARAMETER);
  // Starting the driver must fill in the checksums of all four tables. The test against zero
  // catches a header that was never computed.
  for (const EFI_TABLE_HEADER* header :
       {&SystemTable->Hdr, &BootServices->Hdr, &SystemTable->RuntimeServices->Hdr, &DxeServicesTable.Hdr}) {
    EXPECT_NE(header->CRC32, 0u);
    EXPECT_EQ(header->CRC32, core_test::ExpectedCrc(header));
  }
}

// --- Status codes ---------------------------------------------------------------------

class StatusCodeDriverTest : public PlatformTest {};

TEST_F(StatusCodeDriverTest, TheCoresCodesReachTheHostWithTheirData) {
  MustStart(DRIVER_STATUSCODE);
  // Drops what was recorded while the driver started, so the search below sees only codes from
  // this point on.
  StatusCodes().clear();
  // The core reports the start of every image with its handle as data.
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(DRIVER_CAPSULE, &image), EFI_SUCCESS);
  const HostStatusCode* start = nullptr;
  for (const HostStatusCode& code : StatusCodes()) {
    // There is no break, so the last match wins. start points into the recorded list, so nothing
    // may be reported or cleared while it is in use.
    if (code.Type == EFI_PROGRESS_CODE && code.Value == 0x03040002) start = &code;
  }
  ASSERT_NE(start, nullptr);
  // 20 bytes of data header and 8 bytes of image handle.
  ASSERT_EQ(start->Data.size(), 28u);
  EFI_HANDLE reported = nullptr;
  // The handle lies at offset 20, which is not aligned for a pointer, so it is copied out and not
  // read in place.
  std::memcpy(&reported, start->Data.data() + 20, sizeof(reported));
  EXPECT_EQ(reported, image);
  const EFI_GUID dxe_services = DXE_SERVICES_TABLE_GUID;
  EXPECT_TRUE(CompareGuid(&start->Caller, &dxe_services));
}

TEST_F(StatusCodeDriverTest, ReportsPassThroughRawAndMalformedDataIsDropped) {
  MustStart(DRIVER_STATUSCODE);
  auto* protocol = Locate<EFI_STATUS_CODE_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  ASSERT_NE(protocol, nullptr);
  StatusCodes().clear();
  const EFI_GUID caller = MakeGuid("11111111-2222-3333-4444-555555555555");
  // The header is 20 bytes long and the payload follows it without a gap, as the header and size
  // fields of 20 and 5 say.
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT8 Payload[5];
  } data = {{20, 5, MakeGuid("99999999-8888-7777-6666-555555555555")}, {1, 2, 3, 4, 5}};
  ASSERT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, 0x1234, 7, &caller, &data.Header), EFI_SUCCESS);
  // A header size of 4 is below the real 20, and the 100 bytes claimed are not there. The report
  // itself still succeeds and is recorded, but with empty data.
  EFI_STATUS_CODE_DATA claims_less = {4, 100, {}};
  ASSERT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x5678, 0, nullptr, &claims_less),
            EFI_SUCCESS);
  ASSERT_EQ(StatusCodes().size(), 2u);
  const HostStatusCode& first = StatusCodes()[0];
  EXPECT_EQ(first.Type, EFI_DEBUG_CODE);
  EXPECT_EQ(first.Value, 0x1234u);
  EXPECT_EQ(first.Instance, 7u);
  EXPECT_TRUE(CompareGuid(&first.Caller, &caller));
  ASSERT_EQ(first.Data.size(), 25u);
  // The header is passed on together with the payload, so the last payload byte is at index 20 + 5
  // - 1 = 24.
  EXPECT_EQ(first.Data[24], 5);
  EXPECT_TRUE(StatusCodes()[1].Data.empty());
  // And after ExitBootServices, through the table the core no longer uses.
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
  bool exit_reported = false;
  // The exit itself reports a code, and the record of it must have reached the host.
  for (const HostStatusCode& code : StatusCodes()) exit_reported |= code.Value == 0x03101019;
  EXPECT_TRUE(exit_reported);
  StatusCodes().clear();
  // The protocol pointer from before the exit still works. Caller and data may both be null.
  ASSERT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x42, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(StatusCodes().size(), 1u);
  EXPECT_EQ(StatusCodes()[0].Value, 0x42u);
}

// --- Security -------------------------------------------------------------------------

constexpr EFI_GUID kDeniedFile = MakeGuid("C0FFEE00-0000-4000-8000-000000000001");
constexpr EFI_GUID kViolatingFile = MakeGuid("C0FFEE00-0000-4000-8000-000000000002");
constexpr EFI_GUID kOtherFile = MakeGuid("C0FFEE00-0000-4000-8000-000000000003");

// Builds a path of two nodes. The file node is 20 bytes long, 4 of header and 16 of GUID, with the
// length stored low byte first; the end node adds 4, so the path has 24 bytes.
std::vector<UINT8> FilePath(const EFI_GUID& name) {
  std::vector<UINT8> path = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
  const auto* g = reinterpret_cast<const UINT8*>(&name);
  path.insert(path.end(), g, g + 16);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// Lays the record out as the driver reads it: the header, then the rules directly behind it, with
// the count taken from the vector. Two rules therefore give a RuleCount of 2 and a record of the
// header plus two rule sizes.
std::vector<UINT8> Policy(const std::vector<SECURITY_POLICY_RULE>& rules, UINT32 revision = SECURITY_POLICY_REVISION) {
  SECURITY_POLICY header{revision, UINT32(rules.size())};
  std::vector<UINT8> bytes(sizeof(header) + rules.size() * sizeof(SECURITY_POLICY_RULE));
  std::memcpy(bytes.data(), &header, sizeof(header));
  // With no rules there is nothing to copy, and data() of an empty vector may be null, which
  // memcpy must not be given.
  if (!rules.empty()) std::memcpy(bytes.data() + sizeof(header), rules.data(), rules.size() * sizeof(rules[0]));
  return bytes;
}

class SecurityDriverTest : public PlatformTest {
 protected:
  void AddHobs(host::HobBuilder& hobs) override {
    // An empty policy_ adds no HOB at all, which is how the base fixture tests a platform without
    // a policy.
    if (!policy_.empty()) hobs.AddGuid(SECURITY_POLICY_GUID, policy_.data(), policy_.size());
  }
  // Puts the same file to both security protocols and expects one verdict from them, which it
  // returns for the test to check.
  EFI_STATUS Judge(const EFI_GUID& file) {
    auto* security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
    auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    EXPECT_NE(security, nullptr);
    EXPECT_NE(security2, nullptr);
    // The EXPECT lines above record a failure but go on, so this return keeps a missing protocol
    // from being dereferenced.
    if (security == nullptr || security2 == nullptr) return EFI_NOT_FOUND;
    std::vector<UINT8> path = FilePath(file);
    const auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    const EFI_STATUS first = security->FileAuthenticationState(security, 0, dp);
    EXPECT_EQ(security2->FileAuthentication(security2, dp, nullptr, 0, FALSE), first);
    return first;
  }
  // Must be filled before PlatformTest::SetUp runs, since AddHobs reads it. The derived fixtures
  // therefore assign it first and call the base SetUp afterwards.
  std::vector<UINT8> policy_;
};

TEST_F(SecurityDriverTest, WithoutAPolicyEverythingIsAdmitted) {
  MustStart(DRIVER_SECURITY);
  // The name carries no verdict of its own: the same file that a policy rejects further down is
  // admitted here.
  EXPECT_EQ(Judge(kDeniedFile), EFI_SUCCESS);
  auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  // A buffer with no path at all is admitted by the second protocol, which the core asks first.
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, nullptr, 0, FALSE), EFI_SUCCESS);
  // And images keep loading.
  EXPECT_EQ(Start(DRIVER_CAPSULE), EFI_SUCCESS);
}

class SecurityPolicyTest : public SecurityDriverTest {
 protected:
  void SetUp() override {
    // Each rule gives a file name, the status to return for it, and a match-all field, which is 0
    // here so that the name decides.
    policy_ = Policy({{kDeniedFile, EFI_ACCESS_DENIED, 0, 0}, {kViolatingFile, EFI_SECURITY_VIOLATION, 0, 0}});
    SecurityDriverTest::SetUp();
  }
};

TEST_F(SecurityPolicyTest, ThePolicysVerdictsGoByFileName) {
  MustStart(DRIVER_SECURITY);
  EXPECT_EQ(Judge(kDeniedFile), EFI_ACCESS_DENIED);
  EXPECT_EQ(Judge(kViolatingFile), EFI_SECURITY_VIOLATION);
  // No rule names this file, and without a match-all rule it is admitted.
  EXPECT_EQ(Judge(kOtherFile), EFI_SUCCESS);
  // The core acts on them when it loads: a load from a buffer with a file path.
  const std::vector<uint8_t> bytes = ReadFileBytes(DRIVER_CAPSULE);
  std::vector<UINT8> denied = FilePath(kDeniedFile);
  // Starts as a value that is not null, so the check below proves that LoadImage cleared it on
  // denial.
  EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(denied.data()),
                                    const_cast<uint8_t*>(bytes.data()), bytes.size(), &image),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  std::vector<UINT8> violating = FilePath(kViolatingFile);
  EXPECT_EQ(
      BootServices->LoadImage(FALSE, OwnImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(violating.data()),
                              const_cast<uint8_t*>(bytes.data()), bytes.size(), &image),
      EFI_SECURITY_VIOLATION);
  // Unlike a denial, a security violation still loads the image and returns a handle. StartImage
  // then refuses to run it, and the image stays loaded until UnloadImage removes it.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
}

class SecurityDefaultRuleTest : public SecurityDriverTest {
 protected:
  void SetUp() override {
    // The second rule applies through its match-all field, not through its name. Order matters:
    // placed first, it would also deny the file that the other rule admits.
    policy_ = Policy({{kOtherFile, EFI_SUCCESS, 0, 0}, {{}, EFI_ACCESS_DENIED, 1, 0}});
    SecurityDriverTest::SetUp();
  }
};

TEST_F(SecurityDefaultRuleTest, AMatchAllRuleJudgesWhatEarlierRulesDidNotName) {
  MustStart(DRIVER_SECURITY);
  EXPECT_EQ(Judge(kOtherFile), EFI_SUCCESS);
  // This file is in no rule by name, so it falls through to the match-all rule.
  EXPECT_EQ(Judge(kDeniedFile), EFI_ACCESS_DENIED);
}

class SecurityMalformedPolicyTest : public SecurityDriverTest {
 protected:
  void SetUp() override {
    // A verdict that is no verdict: the driver refuses the whole policy and does not start.
    policy_ = Policy({{kDeniedFile, EFI_NOT_FOUND, 0, 0}});
    SecurityDriverTest::SetUp();
  }
};

TEST_F(SecurityMalformedPolicyTest, ADriverWithABrokenPolicyDoesNotStart) {
  EXPECT_EQ(Start(DRIVER_SECURITY), EFI_VOLUME_CORRUPTED);
  // The refusal must come before the protocol is installed, so no half-started security driver is
  // left to answer.
  EXPECT_EQ(Locate<VOID>(EFI_SECURITY_ARCH_PROTOCOL_GUID), nullptr);
}

class SecurityShortPolicyTest : public SecurityDriverTest {
 protected:
  void SetUp() override {
    policy_ = Policy({{kDeniedFile, EFI_ACCESS_DENIED, 0, 0}});
    // Policy() wrote a count of 1 for the single rule. Raising it to 3 leaves the record two rules
    // short, so a reader that trusted the count would run past its end.
    reinterpret_cast<SECURITY_POLICY*>(policy_.data())->RuleCount = 3;  // more rules than the record holds
    SecurityDriverTest::SetUp();
  }
};

TEST_F(SecurityShortPolicyTest, ARuleCountPastTheRecordIsRefused) {
  EXPECT_EQ(Start(DRIVER_SECURITY), EFI_VOLUME_CORRUPTED);
}

}  // namespace
}  // namespace platform_test
