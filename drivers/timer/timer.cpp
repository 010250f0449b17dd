// The timer architectural protocol: a periodic interrupt that reports the
// time passed to the core's tick function.
//
// Rules: the tick function runs at TPL_HIGH_LEVEL, raised here around the
// call, so that the notifications the tick makes due run when the level
// comes back down to that of the interrupted code.
#include "drivers/lib/driver.h"
#include "drivers/timer/timer_backend.h"
#include "efi/protocol/arch.h"

namespace {

// The period the timer starts with: 10 ms.
constexpr UINT64 kDefaultTimerPeriod = 100000;

constinit EFI_TIMER_NOTIFY g_notify = nullptr;
constinit UINT64 g_period = 0;

VOID OnTick(UINT64 elapsed) {
  EFI_TIMER_NOTIFY notify = g_notify;
  if (notify == nullptr) return;
  const EFI_TPL old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  notify(elapsed);
  BootServices->RestoreTPL(old);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY NotifyFunction) {
  if (NotifyFunction == nullptr && g_notify == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && g_notify != nullptr) return EFI_ALREADY_STARTED;
  g_notify = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 TimerPeriod) {
  if (TimerPeriod == 0) {
    const EFI_STATUS status = TimerBackEndStop();
    if (!EFI_ERROR(status)) g_period = 0;
    return status;
  }
  UINT64 actual = TimerPeriod;
  const EFI_STATUS status = TimerBackEndStart(TimerPeriod, &actual);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  g_period = actual;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* TimerPeriod) {
  if (TimerPeriod == nullptr) return EFI_INVALID_PARAMETER;
  *TimerPeriod = g_period;
  return EFI_SUCCESS;
}

// A tick now, as if the interrupt had come: one period of time passes.
EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  if (g_period == 0) return EFI_UNSUPPORTED;
  OnTick(g_period);
  return EFI_SUCCESS;
}

constinit EFI_TIMER_ARCH_PROTOCOL g_timer = {RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = TimerBackEndInitialize(OnTick);
  if (EFI_ERROR(status)) return status;
  status = SetTimerPeriod(&g_timer, kDefaultTimerPeriod);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_TIMER_ARCH_PROTOCOL_GUID, &g_timer);
  if (EFI_ERROR(status)) TimerBackEndStop();
  return status;
}
