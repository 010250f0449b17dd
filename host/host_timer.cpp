#include "host/host_timer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "arch/host/host_cpu.h"

namespace {

template <typename T>
T Load(const T* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
template <typename T>
void Store(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
template <typename T>
T Add(T* p, T v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }

// Set by ordinary code, read by the signal handler.
HOST_TICK_HANDLER g_handler = nullptr;
VOID* g_handler_context = nullptr;
UINT64 g_period = 0;  // 100 ns units; 0 while stopped

timer_t g_timer;
bool g_timer_created = false;
bool g_signal_installed = false;
struct sigaction g_previous_action;

// Shared between the signal handler, nested deliveries and ordinary code.
UINT32 g_pending = 0;   // 1: a tick waits for the flag (an interrupt controller's request bit)
UINT64 g_origin = 0;    // monotonic time, in 100 ns units, at which the reported time was 0
UINT64 g_reported = 0;  // time reported to the handler so far, 100 ns units
UINT64 g_signals = 0, g_deliveries = 0, g_held = 0, g_nested = 0;
UINT32 g_deepest = 0;

UINT64 MonotonicUnits() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return UINT64(now.tv_sec) * 10000000u + UINT64(now.tv_nsec) / 100u;
}

// The time since the last report, taken so that no other delivery reports it
// again. A nested delivery may read the clock later and report first; the
// outer one then finds nothing left.
UINT64 TakeElapsed() {
  const UINT64 now = MonotonicUnits() - Load(&g_origin);
  UINT64 seen = Load(&g_reported);
  while (now > seen) {
    if (__atomic_compare_exchange_n(&g_reported, &seen, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return now - seen;
    }
  }
  return 0;
}

void SetFlag(bool enabled) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  g_HostCpu.InterruptsEnabled = enabled;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Runs the held tick, as the processor takes an interrupt: only with the flag
// set, the flag cleared for the handler and set again on return. A tick held
// meanwhile is taken right after, as the next interrupt after IRET.
void Deliver() {
  if (Load(&g_HostCpu.InterruptNesting) >= kHostTimerMaximumNesting) return;
  if (__atomic_exchange_n(&g_pending, 0u, __ATOMIC_SEQ_CST) == 0) return;
  const UINT32 depth = Add(&g_HostCpu.InterruptNesting, 1u);
  if (depth > 1) Add(&g_nested, UINT64(1));
  if (depth > Load(&g_deepest)) Store(&g_deepest, depth);
  do {
    SetFlag(false);
    Add(&g_deliveries, UINT64(1));
    const UINT64 elapsed = TakeElapsed();
    if (HOST_TICK_HANDLER handler = g_handler) handler(elapsed, g_handler_context);
    SetFlag(true);
  } while (__atomic_exchange_n(&g_pending, 0u, __ATOMIC_SEQ_CST) != 0);
  Add(&g_HostCpu.InterruptNesting, ~0u);
}

void HoldOrDeliver() {
  Store(&g_pending, 1u);
  if (g_HostCpu.InterruptsEnabled && Load(&g_HostCpu.InterruptNesting) < kHostTimerMaximumNesting) {
    Deliver();
  } else {
    Add(&g_held, UINT64(1));
  }
}

}  // namespace

// The signal's entry clears the alignment-check flag before any C++ runs: a
// signal handler inherits the RFLAGS of the code it interrupts, and a driver
// that set AC would make every unaligned access of the tick path fault.
extern "C" void DxeHostTickSignal(int);
extern "C" void DxeHostTickEntry(int);
__asm__(R"(
    .text
    .p2align 4
    .globl DxeHostTickEntry
    .type DxeHostTickEntry, @function
DxeHostTickEntry:
    pushfq
    andq $~0x40000, (%rsp)
    popfq
    jmp DxeHostTickSignal@PLT
    .size DxeHostTickEntry, .-DxeHostTickEntry
)");

extern "C" void DxeHostTickSignal(int) {
  const int saved_errno = errno;
  if (Load(&g_period) != 0) {
    Add(&g_signals, UINT64(1));
    HoldOrDeliver();
  }
  errno = saved_errno;
}

namespace {

// Called by the emulated processor whenever the flag is set; EFIAPI, so that
// the services' interrupt enable calls it without saving vector registers
// (the rare delivery saves them itself).
VOID EFIAPI OnInterruptWindow() {
  if (Load(&g_pending) != 0) Deliver();
}

// sti; hlt: sets the flag (which takes a held tick at once) and, when no tick
// came meanwhile, sleeps until the next one. The signal is blocked between
// the check and the sleep, and sigsuspend opens it and waits in one step, so
// a tick that arrives in between wakes the sleep instead of being missed.
void WaitForTick() {
  const UINT64 before = Load(&g_deliveries);
  ArchEnableInterrupts();
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  if (Load(&g_deliveries) == before && Load(&g_period) != 0 && g_HostCpu.InterruptsEnabled) {
    sigset_t open = previous;
    sigdelset(&open, SIGALRM);
    sigsuspend(&open);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool InstallSignal() {
  if (g_signal_installed) return true;
  struct sigaction action{};
  action.sa_handler = DxeHostTickEntry;
  // Not deferred: whether a tick may interrupt a tick is the emulated flag's
  // decision, and a halt that leaves the handler by a jump leaves no mask.
  action.sa_flags = SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, &g_previous_action) != 0) return false;
  g_signal_installed = true;
  return true;
}

bool CreateTimer() {
  if (g_timer_created) return true;
  // Directed at this thread: the core runs here, and only here may a tick
  // interrupt it.
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = gettid();  // sigev_notify_thread_id, which this libc does not name
  if (timer_create(CLOCK_MONOTONIC, &event, &g_timer) != 0) return false;
  g_timer_created = true;
  return true;
}

void UnblockSignal() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI HostTickSetHandler(HOST_TICK_HANDLER Handler, VOID* Context) {
  g_handler = nullptr;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  g_handler_context = Context;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  g_handler = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostTickSetPeriod(UINT64 Period, UINT64* ActualPeriod) {
  if (Period != 0 && Period < kHostTimerMinimumPeriod) Period = kHostTimerMinimumPeriod;
  if (!InstallSignal() || !CreateTimer()) return EFI_DEVICE_ERROR;
  if (Period != 0 && Load(&g_period) == 0) {
    // Time counts only while the tick runs: it goes on from what was reported.
    Store(&g_origin, MonotonicUnits() - Load(&g_reported));
  }
  Store(&g_period, Period);
  if (Period == 0) Store(&g_pending, 0u);
  itimerspec spec{};
  spec.it_interval.tv_sec = time_t(Period / 10000000u);
  spec.it_interval.tv_nsec = long(Period % 10000000u * 100u);
  spec.it_value = spec.it_interval;
  if (timer_settime(g_timer, 0, &spec, nullptr) != 0) {
    Store(&g_period, UINT64(0));
    return EFI_DEVICE_ERROR;
  }
  g_HostCpu.InterruptWindow = &OnInterruptWindow;
  g_HostCpu.WaitForInterrupt = Period != 0 ? &WaitForTick : nullptr;
  if (ActualPeriod != nullptr) *ActualPeriod = Period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostTickGenerate() {
  if (Load(&g_period) == 0) return EFI_UNSUPPORTED;
  HoldOrDeliver();
  return EFI_SUCCESS;
}

VOID EFIAPI HostInterruptEnable() { ArchEnableInterrupts(); }
VOID EFIAPI HostInterruptDisable() { ArchDisableInterrupts(); }
BOOLEAN EFIAPI HostInterruptEnabled() { return ArchInterruptsEnabled() ? TRUE : FALSE; }

}  // extern "C"

namespace host {
namespace {

EFI_TIMER_NOTIFY g_notify = nullptr;
UINT64 g_protocol_period = 0;

VOID EFIAPI OnHostTick(UINT64 elapsed, VOID*) {
  if (EFI_TIMER_NOTIFY notify = g_notify) notify(elapsed);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY NotifyFunction) {
  // As a board's timer: a second registration is refused, and so is
  // unregistering when nothing is registered.
  if (NotifyFunction == nullptr && g_notify == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && g_notify != nullptr) return EFI_ALREADY_STARTED;
  g_notify = NotifyFunction;
  return HostTickSetHandler(&OnHostTick, nullptr);
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 TimerPeriod) {
  return HostTickSetPeriod(TimerPeriod, &g_protocol_period);
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* TimerPeriod) {
  if (TimerPeriod == nullptr) return EFI_INVALID_PARAMETER;
  *TimerPeriod = g_protocol_period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) { return HostTickGenerate(); }

EFI_TIMER_ARCH_PROTOCOL g_protocol = {RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt};

}  // namespace

EFI_TIMER_ARCH_PROTOCOL* HostTimerProtocol() { return &g_protocol; }

void HostTimerShutdown() {
  Store(&g_period, UINT64(0));
  if (g_timer_created) {
    timer_delete(g_timer);
    g_timer_created = false;
  }
  Store(&g_pending, 0u);
  Store(&g_reported, UINT64(0));
  g_HostCpu.InterruptNesting = 0;
  if (g_HostCpu.InterruptWindow == &OnInterruptWindow) g_HostCpu.InterruptWindow = nullptr;
  if (g_HostCpu.WaitForInterrupt == &WaitForTick) g_HostCpu.WaitForInterrupt = nullptr;
  if (g_signal_installed) {
    sigaction(SIGALRM, &g_previous_action, nullptr);
    g_signal_installed = false;
  }
  // A halt that left a sleep by a jump may have left the signal blocked.
  UnblockSignal();
  HostTickSetHandler(nullptr, nullptr);
  g_notify = nullptr;
  g_protocol_period = 0;
  g_signals = g_deliveries = g_held = g_nested = 0;
  g_deepest = 0;
}

HostTimerStats HostTimerStatistics() {
  return HostTimerStats{Load(&g_signals), Load(&g_deliveries), Load(&g_held), Load(&g_nested), Load(&g_deepest)};
}

}  // namespace host
