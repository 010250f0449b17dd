// The timer interrupt of the host: the runner's periodic signal.
#include "drivers/host/host_client.h"
#include "drivers/timer/timer_backend.h"

namespace {

// Null until initialization succeeds; a tick that comes earlier is dropped.
constinit TimerTickFunction g_tick = nullptr;

VOID EFIAPI OnHostTick(UINT64 elapsed, VOID*) {
  // Read once, so that the null test and the call use the same pointer.
  if (TimerTickFunction tick = g_tick) tick(elapsed);
}

}  // namespace

EFI_STATUS TimerBackEndInitialize(TimerTickFunction tick) {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  // Both entries are checked here because start and stop call them untested.
  if (Host().TimerStart == nullptr || Host().TimerStop == nullptr) return EFI_UNSUPPORTED;
  g_tick = tick;
  return EFI_SUCCESS;
}

EFI_STATUS TimerBackEndStart(UINT64 period, UINT64* actual) {
  return Host().TimerStart(period, OnHostTick, nullptr, actual);
}

EFI_STATUS TimerBackEndStop() { return Host().TimerStop(); }
