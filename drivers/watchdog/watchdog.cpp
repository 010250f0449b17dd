// The watchdog timer architectural protocol, on a timer event of the core.
//
// When the period runs out without being renewed, the handler registered
// with RegisterHandler is called with the period; without one, the platform
// is reset through the ResetSystem runtime service, cold and with the status
// EFI_TIMEOUT, after an error code that says why.
#include "drivers/lib/driver.h"
#include "efi/protocol/arch.h"
#include "efi/protocol/status_code.h"

namespace {

// EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_TIMER_EXPIRED
inline constexpr EFI_STATUS_CODE_VALUE kTimerExpiredCode = 0x00011003;
inline constexpr EFI_GUID kWatchdogCallerId = MakeGuid("003F1C8E-A050-4233-A2D2-C17B4738B211");

constinit EFI_WATCHDOG_TIMER_NOTIFY g_notify = nullptr;
constinit UINT64 g_period = 0;
constinit EFI_EVENT g_timer_event = nullptr;

// The text of the reset data: why the platform resets.
constinit CHAR16 g_reset_reason[] = u"watchdog timer expired";

VOID EFIAPI OnExpiry(EFI_EVENT, VOID*) {
  if (EFI_WATCHDOG_TIMER_NOTIFY notify = g_notify) {
    notify(g_period);
    return;
  }
  EFI_STATUS_CODE_PROTOCOL* status_code = nullptr;
  if (!EFI_ERROR(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), nullptr,
                                              reinterpret_cast<VOID**>(&status_code)))) {
    status_code->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, kTimerExpiredCode, 0, &kWatchdogCallerId, nullptr);
  }
  RuntimeServices->ResetSystem(EfiResetCold, EFI_TIMEOUT, sizeof(g_reset_reason), g_reset_reason);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY NotifyFunction) {
  if (NotifyFunction == nullptr && g_notify == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && g_notify != nullptr) return EFI_ALREADY_STARTED;
  g_notify = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64 TimerPeriod) {
  const EFI_STATUS status =
      BootServices->SetTimer(g_timer_event, TimerPeriod == 0 ? TimerCancel : TimerRelative, TimerPeriod);
  if (EFI_ERROR(status)) return status;
  g_period = TimerPeriod;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64* TimerPeriod) {
  if (TimerPeriod == nullptr) return EFI_INVALID_PARAMETER;
  *TimerPeriod = g_period;
  return EFI_SUCCESS;
}

constinit EFI_WATCHDOG_TIMER_ARCH_PROTOCOL g_watchdog = {RegisterHandler, SetTimerPeriod, GetTimerPeriod};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status =
      BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExpiry, nullptr, &g_timer_event);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &g_watchdog);
  if (EFI_ERROR(status)) BootServices->CloseEvent(g_timer_event);
  return status;
}
