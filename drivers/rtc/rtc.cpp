// The real-time clock architectural protocol and the time runtime services:
// GetTime, SetTime, GetWakeupTime and SetWakeupTime.
//
// The clock holds local time; the time zone and daylight fields that SetTime
// gives are kept beside it (unspecified until a SetTime). The wakeup alarm is
// kept and reported pending once its time has come; no machine here is
// woken by it.
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/lib/time.h"
#include "drivers/rtc/rtc_backend.h"
#include "efi/protocol/arch.h"

namespace {

constinit INT16 g_time_zone = EFI_UNSPECIFIED_TIMEZONE;
constinit UINT8 g_daylight = 0;
constinit bool g_wakeup_enabled = false;
constinit EFI_TIME g_wakeup = {2000, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};

EFI_STATUS ReadClock(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  const EFI_STATUS status = RtcBackEndRead(time, capabilities);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  time->TimeZone = g_time_zone;
  time->Daylight = g_daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  return ReadClock(Time, Capabilities);
}

EFI_STATUS EFIAPI SetTime(EFI_TIME* Time) {
  if (Time == nullptr || !IsValidTime(*Time)) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  if (EFI_ERROR(RtcBackEndWrite(*Time))) return EFI_DEVICE_ERROR;
  g_time_zone = Time->TimeZone;
  g_daylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  EFI_TIME now{};
  if (g_wakeup_enabled && EFI_ERROR(ReadClock(&now, nullptr))) return EFI_DEVICE_ERROR;
  *Enabled = g_wakeup_enabled ? TRUE : FALSE;
  *Pending = g_wakeup_enabled && SecondsFromTime(now) >= SecondsFromTime(g_wakeup) ? TRUE : FALSE;
  *Time = g_wakeup;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN Enable, EFI_TIME* Time) {
  if (Enable && (Time == nullptr || !IsValidTime(*Time))) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  g_wakeup_enabled = Enable != FALSE;
  if (Enable) g_wakeup = *Time;
  return EFI_SUCCESS;
}

// Presence only: the protocol has no members.
constinit UINT64 g_rtc_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = RtcBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, &g_rtc_arch);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->GetTime = GetTime;
  RuntimeServices->SetTime = SetTime;
  RuntimeServices->GetWakeupTime = GetWakeupTime;
  RuntimeServices->SetWakeupTime = SetWakeupTime;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
