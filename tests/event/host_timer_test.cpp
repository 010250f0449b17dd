// The signal-driven host timer behaves as a board's timer interrupt: ticks
// interrupt only while the emulated flag is set, nest when a handler sets the
// flag again, report the time that really passed, survive a halt inside a
// tick, and let an idle processor sleep.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <string>
#include <string_view>
#include <thread>

#include "arch/host/host_cpu.h"
#include "host/host_timer.h"
#include "host/machine.h"

namespace {

constexpr UINT64 kMillisecond = 10000;  // in 100 ns units

UINT64 NowUnits(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t;
  clock_gettime(clock, &t);
  return UINT64(t.tv_sec) * 10000000u + UINT64(t.tv_nsec) / 100u;
}

void SpinFor(UINT64 units) {
  const UINT64 end = NowUnits() + units;
  while (NowUnits() < end) {
  }
}

// Spins (without touching the interrupt flag) until `done` or the deadline.
template <typename Pred>
bool SpinUntil(Pred done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

// What the tick handler saw. Written in signal context, read by the test.
struct Seen {
  UINT64 Calls;
  UINT64 Elapsed;
  UINT64 LastEntry;  // monotonic time when the last call began
  bool FlagSetInside;
  UINT32 DeepestCall;
};
Seen g_seen;
// What the handler does besides recording; set by each test.
void (*g_action)(UINT32 depth) = nullptr;
UINT32 g_depth = 0;

VOID EFIAPI Tick(UINT64 duration) {
  const UINT32 depth = ++g_depth;
  g_seen.Calls++;
  g_seen.Elapsed += duration;
  g_seen.LastEntry = NowUnits();
  if (g_HostCpu.InterruptsEnabled) g_seen.FlagSetInside = true;
  if (depth > g_seen.DeepestCall) g_seen.DeepestCall = depth;
  if (g_action) g_action(depth);
  --g_depth;
}

UINT64 Calls() { return __atomic_load_n(&g_seen.Calls, __ATOMIC_SEQ_CST); }

class HostTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    HostCpuReset();
    g_seen = Seen{};
    g_action = nullptr;
    g_depth = 0;
    timer_ = host::HostTimerProtocol();
    ASSERT_EQ(timer_->RegisterHandler(timer_, Tick), EFI_SUCCESS);
  }
  void TearDown() override { host::HostTimerShutdown(); }
  EFI_TIMER_ARCH_PROTOCOL* timer_ = nullptr;
};

TEST_F(HostTimer, PeriodsBelowTheFloorAreRaisedAndOthersKeptExactly) {
  struct Case {
    UINT64 Asked, InForce;
  };
  UINT64 period = 1;
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 0u);
  for (const Case c : {Case{1, kHostTimerMinimumPeriod}, Case{15, kHostTimerMinimumPeriod},
                       Case{kHostTimerMinimumPeriod - 1, kHostTimerMinimumPeriod},
                       Case{kHostTimerMinimumPeriod, kHostTimerMinimumPeriod}, Case{10001, 10001},
                       Case{123456789, 123456789}, Case{0, 0}}) {
    ASSERT_EQ(timer_->SetTimerPeriod(timer_, c.Asked), EFI_SUCCESS) << c.Asked;
    EXPECT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
    EXPECT_EQ(period, c.InForce) << c.Asked;
  }
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(timer_->RegisterHandler(timer_, Tick), EFI_ALREADY_STARTED);
}

TEST_F(HostTimer, TicksInterruptWhileTheFlagIsSetWithTheFlagCleared) {
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
  EXPECT_TRUE(SpinUntil([] { return Calls() >= 5; }, 5000));
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  EXPECT_FALSE(g_seen.FlagSetInside) << "the tick function runs with interrupts masked";
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled) << "and the flag is set again on return";
}

// Ticks that wait behind a clear flag arrive as one call that reports the
// whole time since the timer started, not a count of periods.
TEST_F(HostTimer, MaskedTicksAreHeldAndReportTheTimeThatPassed) {
  g_HostCpu.InterruptsEnabled = false;
  const UINT64 before_start = NowUnits();
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kMillisecond), EFI_SUCCESS);
  const UINT64 after_start = NowUnits();
  SpinFor(30 * kMillisecond);
  EXPECT_GE(host::HostTimerStatistics().Held, 5u);
  EXPECT_EQ(Calls(), 0u) << "no tick while masked";
  // Slow down to 10 s so that no more ticks come.
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000 * kMillisecond), EFI_SUCCESS);
  const UINT64 before_enable = NowUnits();
  ArchEnableInterrupts();
  const UINT64 after_enable = NowUnits();
  EXPECT_EQ(Calls(), 1u) << "held ticks arrive as one call when the flag is set";
  EXPECT_GE(g_seen.Elapsed, before_enable - after_start);
  EXPECT_LE(g_seen.Elapsed, after_enable - before_start);
}

// While the process does not run (here: while the signal is blocked) the
// kernel keeps one signal and merges the rest; the reported time still adds
// up to the time that passed.
TEST_F(HostTimer, MergedTicksLoseNoTime) {
  g_HostCpu.InterruptsEnabled = true;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  const UINT64 before_start = NowUnits();
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
  const UINT64 after_start = NowUnits();
  while (NowUnits() - before_start < 200 * kMillisecond) {
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    SpinFor(3 * kMillisecond);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    SpinFor(kMillisecond / 2);
  }
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  const UINT64 stopped = NowUnits();
  const host::HostTimerStats stats = host::HostTimerStatistics();
  ASSERT_GT(g_seen.Calls, 20u);
  EXPECT_LT(stats.Signals * kHostTimerMinimumPeriod, (stopped - before_start) / 2) << "signals were merged";
  // Everything up to the entry of the last call is reported, within the
  // clock's 100 ns steps, and nothing after the stop.
  EXPECT_GE(g_seen.Elapsed + 1, g_seen.LastEntry - after_start);
  EXPECT_LE(g_seen.Elapsed, stopped - before_start);
}

// raise() inside a tick delivers the signal at once: whether it interrupts
// the running tick is the emulated flag's decision.
TEST_F(HostTimer, ATickNestsInsideATickExactlyWhenTheHandlerSetsTheFlag) {
  struct Case {
    bool EnableInside;
    UINT32 Deepest;
  };
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    g_seen = Seen{};
    static bool enable_inside;
    enable_inside = c.EnableInside;
    g_action = [](UINT32 depth) {
      if (depth != 1 || g_seen.Calls != 1) return;
      if (enable_inside) ArchEnableInterrupts();
      raise(SIGALRM);
      ArchDisableInterrupts();
    };
    ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000 * kMillisecond), EFI_SUCCESS);  // no ticks of its own
    g_HostCpu.InterruptsEnabled = true;
    raise(SIGALRM);
    EXPECT_EQ(g_seen.Calls, 2u) << "the second tick is held, not lost, when the flag stays clear";
    EXPECT_EQ(g_seen.DeepestCall, c.Deepest) << "enable inside: " << c.EnableInside;
    EXPECT_EQ(host::HostTimerStatistics().DeepestNesting, c.Deepest);
    EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
    EXPECT_EQ(g_HostCpu.InterruptNesting, 0u);
    ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  }
}

// A handler that always lets the next tick in cannot grow the stack without
// end: deliveries stop nesting at the limit, and the ticks held there arrive
// when outer deliveries return.
TEST_F(HostTimer, NestingStopsAtTheLimitWithoutLosingTicks) {
  g_action = [](UINT32) {
    if (g_seen.Calls >= 50) return;
    ArchEnableInterrupts();
    raise(SIGALRM);
    ArchDisableInterrupts();
  };
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000 * kMillisecond), EFI_SUCCESS);
  g_HostCpu.InterruptsEnabled = true;
  raise(SIGALRM);
  EXPECT_EQ(g_seen.Calls, 50u);
  EXPECT_EQ(g_seen.DeepestCall, kHostTimerMaximumNesting);
  EXPECT_EQ(g_HostCpu.InterruptNesting, 0u);
}

std::jmp_buf g_halted;
void OnHalt(const char*) { std::longjmp(g_halted, 1); }

bool AlarmBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGALRM) == 1;
}

TEST_F(HostTimer, AHaltInsideATickLeavesAWorkingTimer) {
  g_HostCpu.HaltHandler = &OnHalt;
  g_action = [](UINT32) {
    if (g_seen.Calls == 1) ArchHalt("halt inside a tick");
  };
  g_HostCpu.InterruptsEnabled = true;
  if (setjmp(g_halted) == 0) {
    ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
    SpinUntil([] { return false; }, 5000);
    FAIL() << "no tick came";
  }
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled) << "a halt masks interrupts";
  EXPECT_EQ(g_HostCpu.InterruptNesting, 0u) << "and leaves the tick";
  EXPECT_FALSE(AlarmBlocked());
  g_depth = 0;
  g_action = nullptr;

  // The same timer goes on once the flag is set again,
  ArchEnableInterrupts();
  EXPECT_TRUE(SpinUntil([] { return Calls() >= 5; }, 5000)) << "ticks after the halt: " << Calls();
  // and so does a fresh one after a shutdown.
  host::HostTimerShutdown();
  g_seen = Seen{};
  ASSERT_EQ(timer_->RegisterHandler(timer_, Tick), EFI_SUCCESS);
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
  EXPECT_TRUE(SpinUntil([] { return Calls() >= 5; }, 5000));
}

// An idle processor sleeps until the next tick instead of spinning.
TEST_F(HostTimer, WaitForInterruptSleepsUntilATickArrives) {
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 2 * kMillisecond), EFI_SUCCESS);
  const UINT64 wall = NowUnits();
  const UINT64 cpu = NowUnits(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < 25; ++i) {
    const UINT64 calls = Calls();
    ArchWaitForInterrupt();
    EXPECT_GT(Calls(), calls) << "the wait returned before a tick was taken";
  }
  const UINT64 wall_used = NowUnits() - wall;
  const UINT64 cpu_used = NowUnits(CLOCK_THREAD_CPUTIME_ID) - cpu;
  EXPECT_GE(wall_used, 40 * kMillisecond);
  EXPECT_LT(cpu_used, wall_used / 4) << "the wait spun";
  // With the timer stopped nothing would wake a sleep: the wait returns.
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  ArchWaitForInterrupt();
  EXPECT_FALSE(AlarmBlocked());
}

TEST_F(HostTimer, StoppedTimerDeliversNothing) {
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  const UINT64 calls = Calls();
  EXPECT_FALSE(SpinUntil([&] { return Calls() != calls; }, 50));
  raise(SIGALRM);
  EXPECT_EQ(Calls(), calls) << "a signal while stopped is no tick";
  EXPECT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_UNSUPPORTED);
}

TEST_F(HostTimer, SoftInterruptIsATickThatWaitsForTheFlag) {
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000 * kMillisecond), EFI_SUCCESS);
  g_HostCpu.InterruptsEnabled = false;
  EXPECT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_SUCCESS);
  EXPECT_EQ(Calls(), 0u);
  ArchEnableInterrupts();
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_SUCCESS);
  EXPECT_EQ(Calls(), 2u);
}

// COM1 output written from ticks, on top of output of the interrupted flow,
// reaches the host in full and in the order it was written.
TEST_F(HostTimer, SerialOutputFromTicksInterleavesWithoutLoss) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) received.append(buffer, size_t(n));
  });
  host::ConnectSerialToFd(fds[1]);
  g_action = [](UINT32) {
    for (char c : std::string_view("<tick>")) ArchIoWrite8(kCom1TransmitPort, UINT8(c));
  };
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kHostTimerMinimumPeriod), EFI_SUCCESS);
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) {
    for (char c : std::string_view("main line\n")) ArchIoWrite8(kCom1TransmitPort, UINT8(c));
  }
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  host::ConnectSerialToFd(-1);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Taking every tick out leaves the main flow's lines, whole and in order.
  std::string main_flow;
  size_t ticks = 0;
  for (size_t at = 0; at < received.size();) {
    if (received.compare(at, 6, "<tick>") == 0) {
      ++ticks;
      at += 6;
    } else {
      main_flow += received[at++];
    }
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "main line\n";
  EXPECT_EQ(main_flow, expected);
  EXPECT_EQ(ticks, g_seen.Calls);
  EXPECT_GT(ticks, 0u);
}

}  // namespace
