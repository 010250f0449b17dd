#include "host/handle_dump.h"

#include "efi/protocol/arch.h"
#include "handle/handle.h"
#include "memory/memory.h"

namespace host {

namespace {

struct KnownGuid {
  EFI_GUID Guid;
  const char* Name;
};

const KnownGuid kKnown[] = {
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
    {EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding"},
    {EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID, "PlatformDriverOverride"},
    {EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID, "DriverFamilyOverride"},
    {EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID, "BusSpecificDriverOverride"},
    {EFI_SECURITY_ARCH_PROTOCOL_GUID, "SecurityArch"},
    {EFI_SECURITY2_ARCH_PROTOCOL_GUID, "Security2Arch"},
    {EFI_CPU_ARCH_PROTOCOL_GUID, "CpuArch"},
    {EFI_METRONOME_ARCH_PROTOCOL_GUID, "MetronomeArch"},
    {EFI_TIMER_ARCH_PROTOCOL_GUID, "TimerArch"},
    {EFI_BDS_ARCH_PROTOCOL_GUID, "BdsArch"},
    {EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, "WatchdogTimerArch"},
    {EFI_RUNTIME_ARCH_PROTOCOL_GUID, "RuntimeArch"},
    {EFI_VARIABLE_ARCH_PROTOCOL_GUID, "VariableArch"},
    {EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, "VariableWriteArch"},
    {EFI_CAPSULE_ARCH_PROTOCOL_GUID, "CapsuleArch"},
    {EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, "MonotonicCounterArch"},
    {EFI_RESET_ARCH_PROTOCOL_GUID, "ResetArch"},
    {EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, "RealTimeClockArch"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "SmmBase2"},
};

void PrintGuid(std::FILE* out, const EFI_GUID* g) {
  std::fprintf(out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g->Data1, g->Data2, g->Data3, g->Data4[0],
               g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  for (const KnownGuid& k : kKnown) {
    if (CompareGuid(&k.Guid, g)) {
      std::fprintf(out, " (%s)", k.Name);
      break;
    }
  }
}

}  // namespace

void PrintHandleDatabase(std::FILE* out) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles) != EFI_SUCCESS) {
    std::fprintf(out, "handle database: empty\n");
    return;
  }
  std::fprintf(out, "handle database: %llu handles\n", static_cast<unsigned long long>(count));
  for (UINTN i = 0; i < count; ++i) {
    std::fprintf(out, "  handle %p\n", handles[i]);
    EFI_GUID** guids = nullptr;
    UINTN n = 0;
    if (ProtocolsPerHandle(handles[i], &guids, &n) != EFI_SUCCESS) continue;
    for (UINTN k = 0; k < n; ++k) {
      std::fprintf(out, "    ");
      PrintGuid(out, guids[k]);
      std::fprintf(out, "\n");
    }
    (void)FreePool(guids);
  }
  (void)FreePool(handles);
}

}  // namespace host
