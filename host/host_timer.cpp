#include "host/host_timer.h"

#include <signal.h>
#include <sys/time.h>

#include "arch/host/host_cpu.h"

namespace host {
namespace {

EFI_TIMER_NOTIFY g_handler = nullptr;
UINT64 g_period = 0;  // 100 ns units; 0 while stopped
bool g_signal_installed = false;
struct sigaction g_previous_action;

// Shared between the signal handler and ordinary code.
UINT64 g_held = 0;          // time of the ticks not yet delivered, 100 ns units
UINT32 g_in_delivery = 0;   // 1 while the tick function runs
UINT64 g_signals = 0, g_deliveries = 0, g_deferred = 0, g_nested = 0;

template <typename T>
T Load(const T* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
template <typename T>
void Store(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
template <typename T>
void Add(T* p, T v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }

// Runs the tick function for the held ticks, as an interrupt would: flag
// cleared on entry, set again on return (it was set when the tick came).
void Deliver() {
  if (__atomic_exchange_n(&g_in_delivery, 1u, __ATOMIC_SEQ_CST) != 0) return;
  for (;;) {
    UINT64 elapsed = __atomic_exchange_n(&g_held, UINT64(0), __ATOMIC_SEQ_CST);
    if (elapsed == 0 || g_handler == nullptr) break;
    g_HostCpu.InterruptsEnabled = false;
    Add(&g_deliveries, UINT64(1));
    g_handler(elapsed);
    g_HostCpu.InterruptsEnabled = true;
  }
  Store(&g_in_delivery, 0u);
  // A signal that came between the last exchange and the store above found
  // a delivery in progress and left its tick held: take it now.
  if (Load(&g_held) != 0 && g_HostCpu.InterruptsEnabled) Deliver();
}

void OnSignal(int) {
  Add(&g_signals, UINT64(1));
  // Each tick counts the period it was taken at, even when the period
  // changes before it is delivered.
  const UINT64 period = Load(&g_period);
  if (period == 0) return;
  Add(&g_held, period);
  if (Load(&g_in_delivery) != 0) {
    Add(&g_nested, UINT64(1));
    return;
  }
  if (!g_HostCpu.InterruptsEnabled) {
    Add(&g_deferred, UINT64(1));
    return;
  }
  Deliver();
}

// Called by the emulated processor whenever the flag is set or it idles.
void OnInterruptWindow() {
  if (Load(&g_held) != 0 && Load(&g_in_delivery) == 0 && g_HostCpu.InterruptsEnabled) Deliver();
}

void Arm(UINT64 period) {
  itimerval value{};
  if (period != 0) {
    UINT64 us = period / 10;
    if (us == 0) us = 1;
    value.it_interval.tv_sec = time_t(us / 1000000);
    value.it_interval.tv_usec = suseconds_t(us % 1000000);
    value.it_value = value.it_interval;
  }
  setitimer(ITIMER_REAL, &value, nullptr);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY NotifyFunction) {
  // As the firmware's timer: a second registration is refused, and so is
  // unregistering when nothing is registered.
  if (NotifyFunction == nullptr && g_handler == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && g_handler != nullptr) return EFI_ALREADY_STARTED;
  g_handler = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 TimerPeriod) {
  if (!g_signal_installed) {
    struct sigaction action{};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &g_previous_action);
    g_signal_installed = true;
  }
  g_HostCpu.InterruptWindow = OnInterruptWindow;
  Store(&g_period, TimerPeriod);
  if (TimerPeriod == 0) Store(&g_held, UINT64(0));
  Arm(TimerPeriod);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* TimerPeriod) {
  if (TimerPeriod == nullptr) return EFI_INVALID_PARAMETER;
  *TimerPeriod = Load(&g_period);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  const UINT64 period = Load(&g_period);
  if (period == 0) return EFI_UNSUPPORTED;
  Add(&g_held, period);
  if (g_HostCpu.InterruptsEnabled) Deliver();
  return EFI_SUCCESS;
}

EFI_TIMER_ARCH_PROTOCOL g_protocol = {RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt};

}  // namespace

EFI_TIMER_ARCH_PROTOCOL* HostTimerProtocol() { return &g_protocol; }

void HostTimerShutdown() {
  Store(&g_period, UINT64(0));
  Arm(0);
  Store(&g_held, UINT64(0));
  if (g_HostCpu.InterruptWindow == OnInterruptWindow) g_HostCpu.InterruptWindow = nullptr;
  if (g_signal_installed) {
    sigaction(SIGALRM, &g_previous_action, nullptr);
    g_signal_installed = false;
  }
  g_handler = nullptr;
}

HostTimerStats HostTimerStatistics() {
  return HostTimerStats{Load(&g_signals), Load(&g_deliveries), Load(&g_deferred), Load(&g_nested)};
}

}  // namespace host
