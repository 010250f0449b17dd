// Boot performance stamps: the variable lookup, the cached pointer, the
// table checks and the time-stamp arithmetic.
#include <cstring>
#include <string>

#include "core_env.h"
#include "diag/perf.h"
#include "memory/memory.h"

namespace {

using core_test::BootedCore;

// The platform driver's side: the variable and the records it points at.
struct Platform {
  // GetVariable has the signature of a runtime service and receives no context, so it finds its
  // object through this pointer. The most recently constructed Platform wins, so use one at a
  // time.
  static Platform*& Current() {
    static Platform* current = nullptr;
    return current;
  }
  bool VariableSet = false;
  UINT32 VariableValue = 0;
  // The size the variable claims to have. RejectCase sets it to 8 so that a caller with a 4-byte
  // buffer is told the buffer is too small.
  UINTN VariableSize = 4;
  // Counts calls of GetVariable, failed ones included. Tests use it to show whether a stamp went
  // back to the variable.
  UINT32 Reads = 0;
  PerformancePointerRecord* Pointer = nullptr;
  BootPerformanceTable* Table = nullptr;

  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* guid, UINT32*, UINTN* size, VOID* data) {
    Platform* self = Current();
    self->Reads++;
    if (std::u16string(name) != u"FPDT_Volatile" || !CompareGuid(guid, &kFpdtVariableGuid)) return EFI_NOT_FOUND;
    if (!self->VariableSet) return EFI_NOT_FOUND;
    // Follows the UEFI convention: a short buffer gets the needed size back and no data.
    if (*size < self->VariableSize) {
      *size = self->VariableSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = self->VariableSize;
    std::memcpy(data, &self->VariableValue, 4);
    return EFI_SUCCESS;
  }

  // Needs a booted core, since it allocates from the core's pool and replaces a slot in the
  // runtime table. Both records start cleared, so a stamp of 0 means that nothing was written.
  Platform() {
    Current() = this;
    Pointer = static_cast<PerformancePointerRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(*Pointer)));
    Table = static_cast<BootPerformanceTable*>(AllocateClearedPool(EfiBootServicesData, sizeof(*Table)));
    Table->Signature = kFbptSignature;
    Table->Length = sizeof(*Table);
    Table->PerformanceRecordType = 2;
    Table->RecordLength = 48;
    Pointer->TableAddress = reinterpret_cast<UINT64>(Table);
    // A scale of 1000000 makes a stamp equal to the raw counter: 5000 * 1000000 / 1000000 = 5000.
    Pointer->TimeScale = 1000000;
    // The variable carries a 32-bit address, so the lookup works only if the pool places the
    // record below 4 GiB.
    VariableValue = static_cast<UINT32>(reinterpret_cast<UINT64>(Pointer));
    RuntimeServices->GetVariable = GetVariable;
  }
  // The event number is used directly as an index into four stamps, so it must be 0 to 3.
  UINT64 Field(UINT32 event) const {
    const UINT64 fields[] = {Table->OsLoaderLoadImageStart, Table->OsLoaderStartImageStart,
                             Table->ExitBootServicesEntry, Table->ExitBootServicesExit};
    return fields[event];
  }
};

// With a step of 0 the counter stands still, however often the core reads it, so tests can expect
// exact stamps.
void SetCounter(UINT64 value) {
  g_HostCpu.Tsc = value;
  g_HostCpu.TscStep = 0;
}

// A failed lookup leaves the cached address at 0 and must not be remembered as final: the same
// event succeeds once the variable appears.
TEST_F(BootedCore, NothingIsRecordedUntilTheVariableExists) {
  Platform platform;
  SetCounter(5000);
  RecordBootEvent(kBootEventOsLoaderLoadImageStart);
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 0u);
  EXPECT_EQ(PerformancePointerAddress, 0u);

  platform.VariableSet = true;
  RecordBootEvent(kBootEventOsLoaderLoadImageStart);
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 5000u);
  // The pointer is kept: later stamps do not read the variable again.
  const UINT32 reads = platform.Reads;
  RecordBootEvent(kBootEventExitBootServicesEntry);
  EXPECT_EQ(platform.Reads, reads);
  EXPECT_EQ(platform.Table->ExitBootServicesEntry, 5000u);
}

struct ScaleCase {
  UINT64 Counter;
  UINT64 Scale;
  UINT64 Expected;
};

class Scaling : public BootedCore, public ::testing::WithParamInterface<ScaleCase> {};

// The product is taken modulo 2^64 before the division. 3000 * 333333 = 999999000 gives 999. (2^62
// + 1000000) * 4 = 2^64 + 4000000 wraps to 4000000 and gives 4.
TEST_P(Scaling, StampIsCounterTimesScaleOverAMillion) {
  Platform platform;
  platform.VariableSet = true;
  platform.Pointer->TimeScale = GetParam().Scale;
  SetCounter(GetParam().Counter);
  RecordBootEvent(kBootEventOsLoaderStartImageStart);
  EXPECT_EQ(platform.Table->OsLoaderStartImageStart, GetParam().Expected);
  // Only the stamp of the event changes.
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 0u);
  EXPECT_EQ(platform.Table->ExitBootServicesEntry, 0u);
  EXPECT_EQ(platform.Table->ExitBootServicesExit, 0u);
  EXPECT_EQ(platform.Table->ResetEnd, 0u);
}

INSTANTIATE_TEST_SUITE_P(Core, Scaling,
                         ::testing::Values(ScaleCase{123456789, 1000000, 123456789},  // raw counter
                                           ScaleCase{3000, 333333, 999},              // truncating division
                                           ScaleCase{1ull << 62, 8, 0},               // product wraps to 0
                                           ScaleCase{(1ull << 62) + 1000000, 4, 4}),  // wraps, then divides
                         [](const ::testing::TestParamInfo<ScaleCase>& info) {
                           return "Counter" + std::to_string(info.param.Counter) + "Scale" +
                                  std::to_string(info.param.Scale);
                         });

// Each case breaks one property of a Platform that is otherwise valid, so a rejection can be
// traced to that property. `Spoil` is a plain function pointer, which is why the lambdas capture
// nothing.
struct RejectCase {
  const char* Name;
  void (*Spoil)(Platform&);
};

class Rejected : public BootedCore, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejected, TableIsLeftUntouched) {
  Platform platform;
  platform.VariableSet = true;
  // Spoiling has to come before the first event, because the pointer is cached once it is found.
  GetParam().Spoil(platform);
  // The counter is not 0, so with the normal scale a wrongly accepted table would show stamps of
  // 777.
  SetCounter(777);
  for (UINT32 event = 0; event < 4; ++event) RecordBootEvent(event);
  for (UINT32 event = 0; event < 4; ++event) EXPECT_EQ(platform.Field(event), 0u) << event;
}

INSTANTIATE_TEST_SUITE_P(
    Core, Rejected,
    ::testing::Values(RejectCase{"RecordType3", [](Platform& p) { p.Table->PerformanceRecordType = 3; }},
                      RejectCase{"BadSignature", [](Platform& p) { p.Table->Signature = 0x54504241; }},
                      RejectCase{"ZeroScale", [](Platform& p) { p.Pointer->TimeScale = 0; }},
                      RejectCase{"ZeroTable", [](Platform& p) { p.Pointer->TableAddress = 0; }},
                      RejectCase{"ZeroAddress", [](Platform& p) { p.VariableValue = 0; }},
                      RejectCase{"VariableTooLarge", [](Platform& p) { p.VariableSize = 8; }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(BootedCore, UnknownEventsWriteNothing) {
  Platform platform;
  platform.VariableSet = true;
  SetCounter(42);
  RecordBootEvent(4);
  RecordBootEvent(0xFFFFFFFF);
  for (UINT32 event = 0; event < 4; ++event) EXPECT_EQ(platform.Field(event), 0u);
  // No reads at all means the event number is checked before the variable is looked up.
  EXPECT_EQ(platform.Reads, 0u);
}

// The counter moves by 10 on each read, so the exit stamp must be strictly greater than the entry
// stamp. The entry is checked only as at least 1000, which allows for earlier reads of the
// counter.
TEST_F(BootedCore, ExitBootServicesStampsEntryAndExit) {
  Platform platform;
  platform.VariableSet = true;
  g_HostCpu.Tsc = 1000;
  g_HostCpu.TscStep = 10;
  // The map key is fetched in the call itself, because a change to the memory map would make an
  // older key stale.
  ASSERT_EQ(BootServices->ExitBootServices(nullptr, core_test::CurrentMapKey()), EFI_SUCCESS);
  EXPECT_GE(platform.Table->ExitBootServicesEntry, 1000u);
  EXPECT_GT(platform.Table->ExitBootServicesExit, platform.Table->ExitBootServicesEntry);
  EXPECT_EQ(platform.Table->OsLoaderLoadImageStart, 0u);
}

}  // namespace
