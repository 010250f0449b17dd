// Preemption stress: the signal-driven host timer interrupts at a high rate
// while two periodic "driver" timers at levels 8 and 16 and the main flow all
// create, signal, arm, cancel and close events and allocate and free pool.
// Every event has a token; at the end each token's notification must have run
// exactly as often as its history demands (once, or never when it was closed
// before it could run), every event must have been closed exactly once, the
// pool must hold what it held before, the system time must lie between the
// wall-clock readings around it, and every checker of the core must hold.
//
// Nothing on these paths uses the host heap: notifications run inside the
// signal handler, on top of code that may itself be inside malloc.
#include <gtest/gtest.h>

#include <chrono>

#include "event/timer.h"
#include "event/timer_internal.h"
#include "event_env.h"
#include "handle/handle_debug.h"
#include "host/host_timer.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_internal.h"

namespace {

using namespace evtest;

constexpr UINT64 kPeriod = kHostTimerMinimumPeriod;  // 100 us
constexpr UINT32 kMaxTokens = 1u << 20;

UINT8 g_runs[kMaxTokens];
UINT8 g_expected[kMaxTokens];
UINT32 g_next_token = 0;
UINT32 g_errors = 0;
UINT32 g_closed = 0;  // successful closes of token events
UINT32 g_worker_runs[2] = {0, 0};
UINT32 g_worker_bursts[2] = {0, 0};
// Rounds the main flow has started, and the round each worker last worked
// in: a worker works at most once per main round, so that on a slow or
// loaded machine the interrupt's work cannot outgrow the tick and starve
// the main flow.
UINT32 g_main_rounds = 0;
UINT32 g_worker_round[2] = {0, 0};
UINT32 g_nested_in_main = 0;  // worker runs that interrupted a main-flow burst
bool g_main_in_burst = false;

// The CPU protocol of this test: the emulated flag, no logging (the fakes'
// logs allocate, which is not allowed at interrupt time).
EFI_STATUS EFIAPI CpuEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchEnableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}
EFI_CPU_ARCH_PROTOCOL g_cpu = {nullptr, CpuEnable, CpuDisable};

void Fail() { __atomic_add_fetch(&g_errors, 1u, __ATOMIC_SEQ_CST); }
void Expect(bool ok) {
  if (!ok) Fail();
}
// Closes a token's event: each must close exactly once, and successfully.
void CloseTokenEvent(EFI_EVENT event) {
  if (CloseEvent(event) == EFI_SUCCESS) {
    __atomic_add_fetch(&g_closed, 1u, __ATOMIC_SEQ_CST);
  } else {
    Fail();
  }
}

// Pool of the types event records live in.
UINT64 EventPoolInUse() {
  return BuiltInPoolRecords[EfiBootServicesData].Used + BuiltInPoolRecords[EfiRuntimeServicesData].Used;
}

// The host timer's time unit (100 ns) on the monotonic clock, which it reads.
UINT64 MonotonicUnits(std::chrono::steady_clock::time_point t) {
  return UINT64(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) / 100u;
}

// Tokens are taken with interrupts masked, so that a preempting
// notification never hands out the same one.
bool NewToken(UINT32* token, UINT8 expected) {
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  bool ok = g_next_token < kMaxTokens;
  if (ok) {
    *token = g_next_token++;
    g_expected[*token] = expected;
  }
  RestoreTPL(old);
  return ok;
}

VOID EFIAPI RunOnceAndClose(EFI_EVENT event, VOID* context) {
  const UINT32 token = UINT32(reinterpret_cast<uintptr_t>(context));
  g_runs[token]++;
  CloseTokenEvent(event);
}

UINT32 Mix(UINT32 x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One round of work at the caller's level. `level` is where the new events'
// notifications run (8 or 16); `seed` varies the sizes and delays.
void Burst(UINT32 seed, EFI_TPL level) {
  UINT32 token;
  EFI_EVENT e = nullptr;

  // A signal event that runs once and closes itself.
  if (NewToken(&token, 1)) {
    Expect(CreateEvent(EVT_NOTIFY_SIGNAL, level, RunOnceAndClose, reinterpret_cast<VOID*>(uintptr_t(token)), &e) ==
           EFI_SUCCESS);
    Expect(SignalEvent(e) == EFI_SUCCESS);
  }
  seed = Mix(seed);

  // A one-shot timer a few ticks away, closed by its own notification.
  if (NewToken(&token, 1)) {
    Expect(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, level, RunOnceAndClose,
                       reinterpret_cast<VOID*>(uintptr_t(token)), &e) == EFI_SUCCESS);
    Expect(SetTimer(e, TimerRelative, (seed % 4) * kPeriod) == EFI_SUCCESS);
  }
  seed = Mix(seed);

  // A timer armed and closed before its notification can run. It may still
  // fire in between (the interrupt's work can hold this flow up for many
  // ticks), so the flow holds the event's level: a fired timer is then only
  // queued, and the close takes it off the queue. Without the hold a fired
  // timer would close itself and this close would name a freed record.
  if (NewToken(&token, 0)) {
    Expect(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, level, RunOnceAndClose,
                       reinterpret_cast<VOID*>(uintptr_t(token)), &e) == EFI_SUCCESS);
    EFI_TPL old = RaiseTPL(CurrentTpl() < level ? level : CurrentTpl());
    Expect(SetTimer(e, TimerRelative, 1000 * kPeriod) == EFI_SUCCESS);
    CloseTokenEvent(e);
    RestoreTPL(old);
  }

  // A signal event closed while queued: raised to its level first, which is
  // only a raise when the caller runs below it.
  if (CurrentTpl() < level) {
    if (NewToken(&token, 0)) {
      Expect(CreateEvent(EVT_NOTIFY_SIGNAL, level, RunOnceAndClose, reinterpret_cast<VOID*>(uintptr_t(token)), &e) ==
             EFI_SUCCESS);
      EFI_TPL old = RaiseTPL(level);
      Expect(SignalEvent(e) == EFI_SUCCESS);
      CloseTokenEvent(e);
      RestoreTPL(old);
    }
  }

  // Pool of varying sizes, filled and checked before it is freed.
  UINT8* blocks[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    seed = Mix(seed);
    UINTN size = 8 + seed % 3000;
    VOID* p = nullptr;
    if (AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS) {
      Fail();
      continue;
    }
    blocks[i] = static_cast<UINT8*>(p);
    for (UINTN b = 0; b < size; ++b) blocks[i][b] = UINT8(seed + b);
    for (UINTN b = 0; b < size; ++b) Expect(blocks[i][b] == UINT8(seed + b));
  }
  for (UINT8* p : blocks) {
    if (p) Expect(FreePool(p) == EFI_SUCCESS);
  }
}

VOID EFIAPI Worker(EFI_EVENT, VOID* context) {
  const UINT32 which = UINT32(reinterpret_cast<uintptr_t>(context));
  const UINT32 n = ++g_worker_runs[which];
  Expect(CurrentTpl() == (which == 0 ? TPL_CALLBACK : TPL_NOTIFY));
  const UINT32 round = __atomic_load_n(&g_main_rounds, __ATOMIC_SEQ_CST);
  if (round == g_worker_round[which]) return;
  g_worker_round[which] = round;
  g_worker_bursts[which]++;
  if (g_main_in_burst) g_nested_in_main++;
  Burst(Mix(n * 2654435761u + which), which == 0 ? TPL_NOTIFY : TPL_CALLBACK);
}

class Stress : public EventEnv {
 protected:
  void TearDown() override {
    host::HostTimerShutdown();
    EventEnv::TearDown();
  }
};

TEST_F(Stress, PreemptedEventAndPoolWorkLosesNothing) {
  const UINT64 pool_before = EventPoolInUse();
  CpuArch = &g_cpu;
  EFI_TIMER_ARCH_PROTOCOL* timer = host::HostTimerProtocol();
  TimerArch = timer;
  ASSERT_EQ(timer->RegisterHandler(timer, OnTimerTick), EFI_SUCCESS);
  RestoreTPL(TPL_APPLICATION);  // interrupts on through the CPU protocol
  ASSERT_TRUE(ArchInterruptsEnabled());

  EFI_EVENT workers[2] = {nullptr, nullptr};
  ASSERT_EQ(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Worker, reinterpret_cast<VOID*>(0), &workers[0]),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Worker, reinterpret_cast<VOID*>(1), &workers[1]),
            EFI_SUCCESS);
  ASSERT_EQ(SetTimer(workers[0], TimerPeriodic, 0), EFI_SUCCESS);  // the interrupt period, once it runs
  // The host timer's time starts inside SetTimerPeriod, between these two readings.
  const auto timer_starting = std::chrono::steady_clock::now();
  ASSERT_EQ(timer->SetTimerPeriod(timer, kPeriod), EFI_SUCCESS);
  const auto timer_started = std::chrono::steady_clock::now();
  ASSERT_EQ(SetTimer(workers[0], TimerPeriodic, 0), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(workers[1], TimerPeriodic, 3 * kPeriod), EFI_SUCCESS);

  // The flow runs until it has done what the test is about: enough rounds,
  // each worker's work several times, and a worker's work on top of a
  // main-flow round (a preemption in the middle of the services). However
  // loaded the machine, that comes within the deadline unless interrupts
  // stopped preempting the flow or the flow stopped advancing; the bound on
  // tokens keeps a fast build from running out of them.
  constexpr UINT32 kRounds = 20000;
  constexpr UINT32 kWorkerBursts = 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto covered = [] {
    return g_main_rounds >= kRounds && g_worker_bursts[0] >= kWorkerBursts && g_worker_bursts[1] >= kWorkerBursts &&
           g_nested_in_main > 0;
  };
  UINT32 rounds = 0;
  while (!covered() && g_next_token < kMaxTokens / 2 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    __atomic_store_n(&g_main_rounds, rounds, __ATOMIC_SEQ_CST);
    g_main_in_burst = true;
    Burst(Mix(rounds), (rounds & 1) ? TPL_CALLBACK : TPL_NOTIFY);
    g_main_in_burst = false;
    if ((rounds & 7) == 0) {
      EFI_TPL old = RaiseTPL(TPL_CALLBACK);
      Burst(Mix(rounds + 1), TPL_NOTIFY);
      RestoreTPL(old);
    }
  }
  EXPECT_TRUE(covered()) << "after 20 s: " << rounds << " rounds, worker bursts " << g_worker_bursts[0] << " and "
                         << g_worker_bursts[1] << ", " << g_nested_in_main << " inside a main-flow round";

  // Quiesce: stop the workers; a tick taken now reports the time up to this
  // moment, and the system time must lie between the readings around it (it
  // is the time that passed, however the ticks were merged or held).
  ASSERT_EQ(CloseEvent(workers[0]), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(workers[1]), EFI_SUCCESS);
  ASSERT_TRUE(ArchInterruptsEnabled());
  const auto ticking = std::chrono::steady_clock::now();
  ASSERT_EQ(timer->GenerateSoftInterrupt(timer), EFI_SUCCESS);
  const UINT64 system_time = CurrentSystemTime();
  const auto ticked = std::chrono::steady_clock::now();
  ASSERT_EQ(timer->SetTimerPeriod(timer, 0), EFI_SUCCESS);
  EXPECT_GE(system_time, MonotonicUnits(ticking) - MonotonicUnits(timer_started));
  EXPECT_LE(system_time, MonotonicUnits(ticked) - MonotonicUnits(timer_starting));

  // Fire what is still armed: every one-shot timer closes itself.
  OnTimerTick(10 * kPeriod);
  EXPECT_TRUE(IsListEmpty(&PendingTimers));
  EXPECT_EQ(g_errors, 0u);

  // Every token handed out ran as its history demands and its event was
  // closed exactly once; with the workers closed too, the pool holds what it
  // held before.
  EXPECT_LT(g_next_token, kMaxTokens);
  UINT32 wrong = 0, first_wrong = 0;
  for (UINT32 t = 0; t < g_next_token; ++t) {
    if (g_runs[t] != g_expected[t]) {
      if (wrong++ == 0) first_wrong = t;
    }
  }
  EXPECT_EQ(wrong, 0u) << "token " << first_wrong << " ran " << int(g_runs[first_wrong]) << " times, expected "
                       << int(g_expected[first_wrong]);
  EXPECT_EQ(g_closed, g_next_token);
  EXPECT_EQ(EventPoolInUse(), pool_before);

  const char* why = nullptr;
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
  // How often ticks nested depends on the load: recorded, not required (the
  // host timer's own tests require the nesting itself).
  const host::HostTimerStats stats = host::HostTimerStatistics();
  RecordProperty("rounds", int(rounds));
  RecordProperty("tokens", int(g_next_token));
  RecordProperty("ticks", int(stats.Deliveries));
  RecordProperty("nested_ticks", int(stats.Nested));
  RecordProperty("deepest_nesting", int(stats.DeepestNesting));
}

}  // namespace
