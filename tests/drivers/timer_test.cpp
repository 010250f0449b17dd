// The timer, metronome and watchdog drivers through their images, driven by
// the runner's real periodic signal and clock.
#include <chrono>

#include "drivers/platform_env.h"

namespace platform_test {
namespace {

using Clock = std::chrono::steady_clock;

// Offered to a RegisterHandler that has to refuse it, so it has nothing to record.
VOID EFIAPI IgnoreTick(UINT64) {}
// The context is a UINT32 counter that the test owns. The increment is atomic because the
// notification arrives from the periodic signal and can interrupt the loop that reads the counter.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) {
  __atomic_add_fetch(static_cast<UINT32*>(context), 1u, __ATOMIC_SEQ_CST);
}

// Gives each test a running timer driver and its protocol. The waits below measure with the steady
// clock, which does not depend on the driver under test, so a timer that never ticks ends a wait
// with false and not with a hang.
class TimerDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_CPU);
    MustStart(DRIVER_TIMER);
    timer_ = Locate<EFI_TIMER_ARCH_PROTOCOL>(EFI_TIMER_ARCH_PROTOCOL_GUID);
    ASSERT_NE(timer_, nullptr);
    // The level goes back to the application's, with interrupts on.
    BootServices->RestoreTPL(BootServices->RaiseTPL(TPL_HIGH_LEVEL));
  }

  // Waits, in real time, until `done` holds or `limit` passes.
  template <typename Done>
  bool WaitFor(Done done, std::chrono::milliseconds limit) {
    // The deadline is fixed once, and `done` is asked before the clock, so a condition that
    // already holds succeeds even with a limit of zero. The loop spins; progress comes from the
    // ticks that interrupt it.
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
    }
    return true;
  }

  EFI_TIMER_ARCH_PROTOCOL* timer_ = nullptr;
};

// Periods are counted in units of 100 ns, so the 100000 read back is 100000 * 100 ns = 10 ms.
TEST_F(TimerDriverTest, StartsAtTenMillisecondsAndTheCoreIsRegistered) {
  UINT64 period = 0;
  ASSERT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 100000u);
  // The core's tick function took the only registration.
  EXPECT_EQ(timer_->RegisterHandler(timer_, IgnoreTick), EFI_ALREADY_STARTED);
  // The period pointer is required; null is reported as an error.
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TimerDriverTest, TimerEventsFireOnRealTicks) {
  EFI_EVENT event = nullptr;
  // Without a notify function the event can be polled with CheckEvent. A successful check also
  // clears the signal, so the waiting lambda sees EFI_SUCCESS once per expiry.
  ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(BootServices->SetTimer(event, TimerRelative, 30 * 10000), EFI_SUCCESS);  // 30 ms
  const auto start = Clock::now();
  // Checked straight after arming, to show that the event is not signalled from the start.
  EXPECT_EQ(BootServices->CheckEvent(event), EFI_NOT_READY);
  ASSERT_TRUE(WaitFor([&] { return BootServices->CheckEvent(event) == EFI_SUCCESS; }, std::chrono::seconds(5)));
  // Not before its time: the core's clock counts what the ticks reported.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
  BootServices->CloseEvent(event);
}

// The periodic event stays armed through the whole test; the timer driver's period alone is
// changed. Ticks are seen to come, to stop and to come again.
TEST_F(TimerDriverTest, PeriodZeroStopsTheTicksAndANewPeriodRestartsThem) {
  UINT32 ticks = 0;
  EFI_EVENT event = nullptr;
  // EVT_NOTIFY_SIGNAL makes each expiry call CountNotify with the address of `ticks`. That is a
  // local, so the event has to be closed before the test returns.
  ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &ticks, &event),
            EFI_SUCCESS);
  // The driver's tick is made as short as the event's period, 10000 * 100 ns, so the event can
  // expire on each tick.
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000), EFI_SUCCESS);  // 1 ms
  ASSERT_EQ(BootServices->SetTimer(event, TimerPeriodic, 10000), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return ticks >= 3; }, std::chrono::seconds(5)));

  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  // Starts at a value other than the expected 0, so a call that left it untouched would fail the
  // check.
  UINT64 period = 1;
  ASSERT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 0u);
  // Taken after the stop, so ticks that arrived before it do not count. The 50 ms that follow
  // would have held about 50 ticks at the old rate.
  const UINT32 stopped_at = ticks;
  const auto until = Clock::now() + std::chrono::milliseconds(50);
  while (Clock::now() < until) {
  }
  EXPECT_EQ(ticks, stopped_at);
  // With a period of 0 there is no length of time to report to the core, and the driver refuses
  // the soft interrupt.
  EXPECT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_UNSUPPORTED);

  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000), EFI_SUCCESS);
  // Measured from `stopped_at`, since `ticks` is already 3 or more. The event was not armed again,
  // so this also shows that the stop left it in place.
  EXPECT_TRUE(WaitFor([&] { return ticks >= stopped_at + 3; }, std::chrono::seconds(5)));
  BootServices->CloseEvent(event);
}

// The core's time advances by the period each tick reports and not by the wall clock. Two soft
// interrupts therefore move it 100 s at once: 50 s is short of the event's 80 s, 100 s is past it.
TEST_F(TimerDriverTest, SoftInterruptAdvancesTheCoreByOnePeriod) {
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 50 * 10000000ull), EFI_SUCCESS);  // 50 s: no real tick in this test
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(BootServices->SetTimer(event, TimerRelative, 80 * 10000000ull), EFI_SUCCESS);  // 80 s
  ASSERT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_SUCCESS);
  EXPECT_EQ(BootServices->CheckEvent(event), EFI_NOT_READY);  // 50 s passed
  ASSERT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_SUCCESS);
  EXPECT_EQ(BootServices->CheckEvent(event), EFI_SUCCESS);  // 100 s passed
  BootServices->CloseEvent(event);
}

// The check goes below the driver, to the host's count of delivered signals, because events and
// other boot services are gone after the exit.
TEST_F(TimerDriverTest, ExitBootServicesStopsTheTimer) {
  ASSERT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
  UINT64 period = 1;
  ASSERT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 0u);
  const UINT64 deliveries = host::HostTimerStatistics().Deliveries;
  const auto until = Clock::now() + std::chrono::milliseconds(40);
  while (Clock::now() < until) {
  }
  EXPECT_EQ(host::HostTimerStatistics().Deliveries, deliveries);
}

// --- Metronome ------------------------------------------------------------------

class MetronomeDriverTest : public PlatformTest {};

// Without the metronome driver Stall has nothing to wait with, which is why the first call comes
// before MustStart.
TEST_F(MetronomeDriverTest, StallWaitsAtLeastTheTimeAsked) {
  EXPECT_EQ(BootServices->Stall(10), EFI_NOT_AVAILABLE_YET);
  MustStart(DRIVER_METRONOME);
  auto* metronome = Locate<EFI_METRONOME_ARCH_PROTOCOL>(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  ASSERT_NE(metronome, nullptr);
  EXPECT_EQ(metronome->TickPeriod, 10u);  // 1 us
  // Covers no wait at all, a single 1 us tick, and many ticks up to 20 ms.
  for (UINTN microseconds : {UINTN(0), UINTN(1), UINTN(250), UINTN(20000)}) {
    const auto start = Clock::now();
    ASSERT_EQ(BootServices->Stall(microseconds), EFI_SUCCESS);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(microseconds)) << microseconds;
    // The upper bound leaves 200 ms for a busy host, so the longest stall may take just under 220
    // ms.
    EXPECT_LT(took, std::chrono::microseconds(microseconds) + std::chrono::milliseconds(200)) << microseconds;
  }
}

// --- Watchdog -------------------------------------------------------------------

class WatchdogDriverTest : public TimerDriverTest {
 protected:
  // The base class goes first, because it sets the `timer_` used below. The default 10 ms tick
  // would make the 10 and 20 ms watchdog periods one or two ticks long, hence the finer one.
  void SetUp() override {
    TimerDriverTest::SetUp();
    MustStart(DRIVER_WATCHDOG);
    watchdog_ = Locate<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL>(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID);
    ASSERT_NE(watchdog_, nullptr);
    ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000), EFI_SUCCESS);  // 1 ms ticks
  }
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* watchdog_ = nullptr;
};

// A global, because the handler receives the period and no context. Zero means that it has not
// fired, and the tests that register OnWatchdog clear it first.
UINT64 g_watchdog_fired_with = 0;
VOID EFIAPI OnWatchdog(UINT64 period) { g_watchdog_fired_with = period; }

TEST_F(WatchdogDriverTest, ExpiryCallsTheRegisteredHandlerWithThePeriod) {
  g_watchdog_fired_with = 0;
  ASSERT_EQ(watchdog_->RegisterHandler(watchdog_, OnWatchdog), EFI_SUCCESS);
  // A second registration is refused even when it names the same handler.
  EXPECT_EQ(watchdog_->RegisterHandler(watchdog_, OnWatchdog), EFI_ALREADY_STARTED);
  ASSERT_EQ(watchdog_->SetTimerPeriod(watchdog_, 20 * 10000), EFI_SUCCESS);  // 20 ms
  UINT64 period = 0;
  ASSERT_EQ(watchdog_->GetTimerPeriod(watchdog_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 200000u);
  ASSERT_TRUE(WaitFor([] { return g_watchdog_fired_with != 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(g_watchdog_fired_with, 200000u);
  // A registered handler takes the place of the reset seen in the last test.
  EXPECT_FALSE(host::LastReset().Happened);
}

TEST_F(WatchdogDriverTest, RenewedOrDisabledItDoesNotFire) {
  g_watchdog_fired_with = 0;
  ASSERT_EQ(watchdog_->RegisterHandler(watchdog_, OnWatchdog), EFI_SUCCESS);
  // The core's SetWatchdogTimer takes seconds.
  ASSERT_EQ(BootServices->SetWatchdogTimer(1, 0, 0, nullptr), EFI_SUCCESS);
  // Zero seconds disarms the watchdog set to one second just before. The wait of 1100 ms then runs
  // past the moment at which it would have expired.
  ASSERT_EQ(BootServices->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  UINT64 period = 1;
  ASSERT_EQ(watchdog_->GetTimerPeriod(watchdog_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 0u);
  const auto until = Clock::now() + std::chrono::milliseconds(1100);
  while (Clock::now() < until) {
  }
  EXPECT_EQ(g_watchdog_fired_with, 0u);
}

// No handler is registered here, so expiry takes the driver's own path: report a status code, then
// call ResetSystem. The two drivers started first supply those services.
TEST_F(WatchdogDriverTest, ExpiryWithoutHandlerResetsThroughResetSystem) {
  MustStart(DRIVER_STATUSCODE);
  MustStart(DRIVER_RESET);
  ASSERT_EQ(watchdog_->SetTimerPeriod(watchdog_, 10 * 10000), EFI_SUCCESS);  // 10 ms
  // The reset comes out of a tick while this loop spins, and RunUntilHalt returns its text. The
  // five seconds end the loop if no reset happens.
  const std::string halt = core_test::RunUntilHalt([&] {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
    }
  });
  EXPECT_EQ(halt, "ResetSystem: cold, status Time out");
  ASSERT_TRUE(host::LastReset().Happened);
  EXPECT_EQ(host::LastReset().Type, EfiResetCold);
  EXPECT_EQ(host::LastReset().Status, EFI_TIMEOUT);
  EXPECT_EQ(host::ResetReason(host::LastReset()), "watchdog timer expired");
  // The reason was reported first: a minor error of the host processor's timer.
  bool reported = false;
  for (const HostStatusCode& code : StatusCodes()) {
    // The type is compared whole, so both the error class and the minor severity have to match.
    reported |= code.Type == (EFI_ERROR_CODE | EFI_ERROR_MINOR) && code.Value == 0x00011003;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace platform_test
