// Shared set-up of the core tests: a machine brought up to the point where
// drivers would run, a trap for the core's halts, and recording fakes of the
// protocols that platform drivers install through the boot services table.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "core/service_tables.h"
#include "core/start.h"
#include "diag/status_code.h"
#include "diag/stop.h"
#include "host/machine.h"

namespace core_test {

// Runs `body` until it returns ("" then) or the core halts (the reason).
inline std::string RunUntilHalt(const std::function<void()>& body) {
  static std::jmp_buf exit_point;
  static const char* reason = nullptr;
  reason = nullptr;
  g_HostCpu.HaltHandler = [](const char* why) {
    reason = why;
    std::longjmp(exit_point, 1);
  };
  if (setjmp(exit_point) == 0) body();
  g_HostCpu.HaltHandler = nullptr;
  return reason != nullptr ? reason : "";
}

// A real CRC-32 in the CalculateCrc32 slot, as a platform driver would put there.
inline EFI_STATUS EFIAPI ZlibCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = static_cast<UINT32>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
  return EFI_SUCCESS;
}

// The CRC a header must carry: computed over the table with the field at 0.
inline UINT32 ExpectedCrc(const EFI_TABLE_HEADER* header) {
  std::vector<UINT8> copy(header->HeaderSize);
  std::memcpy(copy.data(), header, header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  return static_cast<UINT32>(crc32(0, copy.data(), static_cast<uInt>(copy.size())));
}

// One code as the status-code protocol received it.
struct ReportedCode {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  EFI_GUID CallerId;
  bool HasData;
  std::vector<UINT8> Data;  // header and data, as many bytes as the header says
};

// The status-code protocol of a platform driver, recording every report.
struct StatusCodeSink {
  EFI_STATUS_CODE_PROTOCOL Protocol{};
  std::vector<ReportedCode> Codes;

  static StatusCodeSink*& Current() {
    static StatusCodeSink* current = nullptr;
    return current;
  }
  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                  const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
    ReportedCode code{type, value, instance, caller ? *caller : EFI_GUID{}, data != nullptr, {}};
    if (data != nullptr) {
      const UINT8* bytes = reinterpret_cast<const UINT8*>(data);
      code.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
    }
    Current()->Codes.push_back(code);
    return EFI_SUCCESS;
  }
  StatusCodeSink() {
    Protocol.ReportStatusCode = Report;
    Current() = this;
  }
  size_t Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
    size_t n = 0;
    for (const ReportedCode& c : Codes) n += (c.Type == type && c.Value == value) ? 1 : 0;
    return n;
  }
};

// Installs an interface on a new handle through the boot services table.
inline EFI_HANDLE InstallThroughTable(const EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE,
                                                   interface),
            EFI_SUCCESS);
  return handle;
}

// The key of the current memory map, as a loader gets it before ExitBootServices.
inline UINTN CurrentMapKey() {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> map(size + 8 * dsize);
  size = map.size();
  EXPECT_EQ(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &dsize,
                                       &version),
            EFI_SUCCESS);
  return key;
}

// Counts the notifications of an event group.
struct GroupCounter {
  EFI_EVENT Event = nullptr;
  UINT32 Count = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) { static_cast<GroupCounter*>(context)->Count++; }
  explicit GroupCounter(const EFI_GUID& group) {
    EXPECT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &group, &Event),
              EFI_SUCCESS);
  }
};

// Fakes of the architectural protocols, each recording what the core calls.
struct FakeTimer {
  EFI_TIMER_ARCH_PROTOCOL Protocol{};
  std::vector<EFI_TIMER_NOTIFY> Registered;
  std::vector<UINT64> Periods;
  static FakeTimer* Self(EFI_TIMER_ARCH_PROTOCOL* p) { return reinterpret_cast<FakeTimer*>(p); }
  static EFI_STATUS EFIAPI Register(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY fn) {
    Self(This)->Registered.push_back(fn);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPeriod(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Self(This)->Periods.push_back(period);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
    *period = 0;
    return EFI_SUCCESS;
  }
  FakeTimer() {
    Protocol.RegisterHandler = Register;
    Protocol.SetTimerPeriod = SetPeriod;
    Protocol.GetTimerPeriod = GetPeriod;
  }
};
static_assert(offsetof(FakeTimer, Protocol) == 0);

struct FakeCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  // Priority levels mask interrupts through this protocol all the time; only
  // the calls made once boot services are over are counted.
  UINT32 DisablesAfterExit = 0;
  static EFI_STATUS EFIAPI Enable(EFI_CPU_ARCH_PROTOCOL*) {
    ArchEnableInterrupts();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Disable(EFI_CPU_ARCH_PROTOCOL* This) {
    if (ExitBootServicesDone) reinterpret_cast<FakeCpu*>(This)->DisablesAfterExit++;
    ArchDisableInterrupts();
    return EFI_SUCCESS;
  }
  FakeCpu() {
    Protocol.EnableInterrupt = Enable;
    Protocol.DisableInterrupt = Disable;
  }
};
static_assert(offsetof(FakeCpu, Protocol) == 0);

struct FakeMetronome {
  EFI_METRONOME_ARCH_PROTOCOL Protocol{};
  static EFI_STATUS EFIAPI Wait(EFI_METRONOME_ARCH_PROTOCOL*, UINT32) { return EFI_SUCCESS; }
  FakeMetronome() {
    Protocol.WaitForTick = Wait;
    Protocol.TickPeriod = 10;
  }
};

struct FakeWatchdog {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Protocol{};
  static EFI_STATUS EFIAPI Register(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI GetPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64* p) {
    *p = 0;
    return EFI_SUCCESS;
  }
  FakeWatchdog() {
    Protocol.RegisterHandler = Register;
    Protocol.SetTimerPeriod = SetPeriod;
    Protocol.GetTimerPeriod = GetPeriod;
  }
};

struct FakeSecurity {
  EFI_SECURITY_ARCH_PROTOCOL Protocol{};
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_SUCCESS;
  }
  FakeSecurity() { Protocol.FileAuthenticationState = Check; }
};

struct FakeRuntime {
  EFI_RUNTIME_ARCH_PROTOCOL Protocol{};
  FakeRuntime() {
    InitializeListHead(&Protocol.ImageHead);
    InitializeListHead(&Protocol.EventHead);
    Protocol.MemoryDescriptorSize = 48;
    Protocol.MemoryDescriptorVersion = 1;
  }
};

// The BDS protocol: records what it found when the core called it.
struct FakeBds {
  EFI_BDS_ARCH_PROTOCOL Protocol{};
  UINT32 Calls = 0;
  EFI_BDS_ARCH_PROTOCOL* This = nullptr;
  bool SystemTableComplete = false;
  static FakeBds*& Current() {
    static FakeBds* current = nullptr;
    return current;
  }
  static VOID EFIAPI Entry(EFI_BDS_ARCH_PROTOCOL* This) {
    FakeBds* self = Current();
    self->Calls++;
    self->This = This;
    const EFI_SYSTEM_TABLE* st = SystemTable;
    self->SystemTableComplete = st != nullptr && st->BootServices == &BootServicesTable &&
                                st->RuntimeServices == RuntimeServices && st->NumberOfTableEntries >= 3 &&
                                st->ConfigurationTable != nullptr && st->Hdr.CRC32 == ExpectedCrc(&st->Hdr) &&
                                st->BootServices->Hdr.CRC32 == ExpectedCrc(&st->BootServices->Hdr) &&
                                st->RuntimeServices->Hdr.CRC32 == ExpectedCrc(&st->RuntimeServices->Hdr);
  }
  FakeBds() {
    Protocol.Entry = Entry;
    Current() = this;
  }
};

// An interface for the protocols the core only needs to see present.
struct PresenceOnly {
  UINT64 Unused = 0;
};

// A machine brought up to where drivers would run.
class BootedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<host::Machine>();
    list_ = machine_->Finish();
    ASSERT_EQ(RunUntilHalt([&] { CoreStartBringUp(list_); }), "");
    ASSERT_NE(SystemTable, nullptr);
    ASSERT_NE(BootServices, nullptr);
  }

  std::unique_ptr<host::Machine> machine_;
  void* list_ = nullptr;
};

}  // namespace core_test
