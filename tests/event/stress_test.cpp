// Preemption stress: the signal-driven host timer interrupts at a high rate
// while two periodic "driver" timers at levels 8 and 16 and the main flow all
// create, signal, arm, cancel and close events and allocate and free pool.
// Every event has a token; at the end each token's notification must have run
// exactly as often as its history demands (once, or never when it was closed
// before it could run), and every checker of the core must hold.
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

namespace {

using namespace evtest;

constexpr UINT64 kPeriod = kHostTimerMinimumPeriod;  // 100 us
constexpr UINT32 kMaxTokens = 1u << 20;

UINT8 g_runs[kMaxTokens];
UINT8 g_expected[kMaxTokens];
UINT32 g_next_token = 0;
UINT32 g_errors = 0;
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
  Expect(CloseEvent(event) == EFI_SUCCESS);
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
    Expect(CloseEvent(e) == EFI_SUCCESS);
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
      Expect(CloseEvent(e) == EFI_SUCCESS);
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
  const auto timer_started = std::chrono::steady_clock::now();
  ASSERT_EQ(timer->SetTimerPeriod(timer, kPeriod), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(workers[0], TimerPeriodic, 0), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(workers[1], TimerPeriodic, 3 * kPeriod), EFI_SUCCESS);

  // At least 1.5 s and kMinRounds rounds, so that a slow or loaded machine
  // still does enough work, and at most 20 s. Bounded by tokens too, so that
  // a fast build cannot run out of them: the workers keep taking tokens
  // until they are closed.
  constexpr UINT32 kMinRounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(1500);
  const auto hard_deadline = start + std::chrono::seconds(20);
  UINT32 rounds = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= hard_deadline || g_next_token >= kMaxTokens / 2) break;
    if (now >= deadline && rounds >= kMinRounds) break;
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

  // Quiesce: stop the workers and the interrupt, then fire what is still armed.
  ASSERT_EQ(CloseEvent(workers[0]), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(workers[1]), EFI_SUCCESS);
  ASSERT_EQ(timer->SetTimerPeriod(timer, 0), EFI_SUCCESS);
  const UINT64 wall = UINT64(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - timer_started).count()) * 10;
  // The system time is the time that passed, however the ticks were merged
  // or held: short only by what passed after the last delivery.
  const UINT64 system_time = CurrentSystemTime();
  EXPECT_LE(system_time, wall);
  EXPECT_GE(system_time + 20 * 10000, wall) << "more than 20 ms of " << wall / 10000 << " ms were lost";
  OnTimerTick(10 * kPeriod);
  EXPECT_TRUE(IsListEmpty(&PendingTimers));

  const host::HostTimerStats stats = host::HostTimerStatistics();
  EXPECT_GE(rounds, kMinRounds) << "the main flow was starved";
  EXPECT_GT(stats.Deliveries, 100u) << "the timer really interrupted";
  EXPECT_GT(g_worker_runs[0], 50u);
  EXPECT_GT(g_worker_runs[1], 20u);
  EXPECT_GT(g_worker_bursts[0], 20u);
  EXPECT_GT(g_worker_bursts[1], 10u);
  EXPECT_GT(g_nested_in_main, 0u) << "workers preempted the main flow";
  EXPECT_LT(g_next_token, kMaxTokens);
  EXPECT_EQ(g_errors, 0u);

  UINT32 wrong = 0, first_wrong = 0;
  for (UINT32 t = 0; t < g_next_token; ++t) {
    if (g_runs[t] != g_expected[t]) {
      if (wrong++ == 0) first_wrong = t;
    }
  }
  EXPECT_EQ(wrong, 0u) << "token " << first_wrong << " ran " << int(g_runs[first_wrong]) << " times, expected "
                       << int(g_expected[first_wrong]);
  EXPECT_EQ(LiveEventCount, 1u) << "only the timer-check event is left";

  const char* why = nullptr;
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
  RecordProperty("rounds", int(rounds));
  RecordProperty("ticks", int(stats.Deliveries));
  // Ticks nest inside notifications that ticks started in most runs; how
  // often depends on the load, so it is recorded, not required (the host
  // timer's own tests require the nesting itself).
  RecordProperty("nested_ticks", int(stats.Nested));
  RecordProperty("deepest_nesting", int(stats.DeepestNesting));
}

}  // namespace
