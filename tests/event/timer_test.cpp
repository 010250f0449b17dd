// Timers driven by hand-delivered ticks, Stall through a recording
// metronome and the watchdog through a recording watchdog protocol.
#include "event/timer_internal.h"
#include "event_env.h"

namespace {

using namespace evtest;

constexpr UINT64 kTick = 100;  // 10 us in 100 ns units

// Time moves only when a test calls OnTimerTick, by the amount it passes, so due times can be
// checked as exact numbers. The fake timer_ plays no part until a test installs it, and the
// zero-period tests depend on that difference.
class Timers : public EventEnv {
 protected:
  EFI_EVENT TimerEvent(Probe* p, EFI_TPL tpl = TPL_CALLBACK) { return Signal(p, tpl, EVT_TIMER | EVT_NOTIFY_SIGNAL); }
  fake::Timer timer_;
};

TEST_F(Timers, SetTimerRefusesNonTimerEventsAndUnknownTypes) {
  Probe p{"p"};
  EFI_EVENT plain = Signal(&p);
  EFI_EVENT timer = TimerEvent(&p);
  EXPECT_EQ(SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER);
  // The valid delay types are 0 to 2, so 3 is the first value past the end.
  EXPECT_EQ(SetTimer(timer, EFI_TIMER_DELAY(3), 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(nullptr, TimerRelative, 10), EFI_INVALID_PARAMETER);
  // A refused call must leave nothing armed. Cancelling is different: it succeeds even when the
  // timer was not pending.
  EXPECT_TRUE(IsListEmpty(&PendingTimers));
  EXPECT_EQ(SetTimer(timer, TimerCancel, 0), EFI_SUCCESS) << "cancelling an unarmed timer";
  EXPECT_EQ(CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(Timers, RelativeZeroSignalsBeforeReturnWithoutAnyTick) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  EXPECT_EQ(SetTimer(t, TimerRelative, 0), EFI_SUCCESS);
  // The test runs below TPL_CALLBACK, so the notification has already run by the time SetTimer
  // returns.
  EXPECT_EQ(p.Count, 1);
  EXPECT_TRUE(IsListEmpty(&PendingTimers));
  // A timer without notification: the signal is there for CheckEvent.
  EFI_EVENT bare = nullptr;
  ASSERT_EQ(CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &bare), EFI_SUCCESS);
  EXPECT_EQ(SetTimer(bare, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(bare), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(bare), EFI_SUCCESS);
}

TEST_F(Timers, RelativeTimerFiresAtItsTickAndNotBefore) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerRelative, 3 * kTick), EFI_SUCCESS);
  // DueTime is absolute, not a countdown. The clock starts at 0 here, so it is 0 + 300, and the
  // ticks at 100 and 200 must pass without firing.
  EXPECT_EQ(Rec(t)->DueTime, 3 * kTick);
  OnTimerTick(kTick);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 0);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 1);
  // A one-shot timer leaves the pending list when it fires, which is why the long tick below finds
  // nothing to do.
  EXPECT_FALSE(IsLinked(&Rec(t)->TimerLink));
  OnTimerTick(10 * kTick);
  EXPECT_EQ(p.Count, 1) << "a one-shot timer fires once";
  EXPECT_EQ(CurrentSystemTime(), 13 * kTick);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, SameDueTimeFiresInArmingOrderAndEarlierFirst) {
  Probe a{"a"}, b{"b"}, c{"c"};
  EFI_EVENT ta = TimerEvent(&a), tb = TimerEvent(&b), tc = TimerEvent(&c);
  // The latest timer is armed first, so plain arming order would give c, a, b. Sorting by due
  // time, with ties kept in arming order, gives a, b, c. A single tick makes all three due in the
  // same check.
  ASSERT_EQ(SetTimer(tc, TimerRelative, 5 * kTick), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(ta, TimerRelative, 2 * kTick), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(tb, TimerRelative, 2 * kTick), EFI_SUCCESS);
  OnTimerTick(5 * kTick);
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"a", "b", "c"}));
  for (EFI_EVENT e : {ta, tb, tc}) EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

TEST_F(Timers, ArmingAnArmedTimerReplacesItsSetting) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, kTick), EFI_SUCCESS);
  // Re-arming must move the existing list entry and clear the old period. A leftover period of 100
  // would make the timer repeat, and a leftover due time would make it fire on the first tick
  // instead of the fourth.
  ASSERT_EQ(SetTimer(t, TimerRelative, 4 * kTick), EFI_SUCCESS);
  EXPECT_EQ(CountListEntriesSlow(&PendingTimers), 1u);
  EXPECT_EQ(Rec(t)->Period, 0u);
  for (int i = 0; i < 3; ++i) OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 0);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 1);
  // The clock is at 400, so this is due at 500. The tick after the cancel reaches exactly that
  // time, which shows that the cancel and not the clock kept it quiet.
  ASSERT_EQ(SetTimer(t, TimerRelative, kTick), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(t, TimerCancel, 0), EFI_SUCCESS);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 1) << "a cancelled timer does not fire";
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, PeriodicFiresOncePerTickAndOnceAfterMissedTicks) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, kTick), EFI_SUCCESS);
  for (int i = 1; i <= 3; ++i) {
    OnTimerTick(kTick);
    EXPECT_EQ(p.Count, i);
  }
  EXPECT_EQ(Rec(t)->DueTime, 4 * kTick);
  // Five ticks arrive while the level is above the timer check: one check
  // runs afterwards, and the timer fires once and keeps one period after it.
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  // The clock still advances on each tick, from 300 to 800, but the check for due timers has to
  // wait for the restore.
  for (int i = 0; i < 5; ++i) OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 3);
  RestoreTPL(old);
  EXPECT_EQ(p.Count, 4);
  EXPECT_EQ(CurrentSystemTime(), 8 * kTick);
  // The timer was due at 400 and is checked at 800. One period after the due time is 500, already
  // past, so the next due time counts from the check: 800 + 100 = 900.
  EXPECT_EQ(Rec(t)->DueTime, 9 * kTick);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 5);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, OneLongTickFiresABehindPeriodicTimerOnce) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, kTick), EFI_SUCCESS);
  OnTimerTick(5 * kTick);
  EXPECT_EQ(p.Count, 1);
  // Due at 100 but checked at 500. The following due time, 200, is past as well, so the missed
  // periods are dropped and the timer is set to 500 + 100 = 600.
  EXPECT_EQ(Rec(t)->DueTime, 6 * kTick);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, ALatePeriodicTimerTakesItsPhaseFromTheLateCheck) {
  // A period that is no whole number of the late tick: a timer that kept the
  // phase of its first arming would be due at 3000, not one period after the
  // check at 2500.
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, 10 * kTick), EFI_SUCCESS);
  OnTimerTick(25 * kTick);
  EXPECT_EQ(p.Count, 1);
  // The first due time was 1000 and the next would be 2000, which is behind the clock at 2500. The
  // new due time is therefore 2500 + 1000 = 3500, and the tick to 3000 must not fire it.
  EXPECT_EQ(Rec(t)->DueTime, 35 * kTick);
  OnTimerTick(5 * kTick);
  EXPECT_EQ(p.Count, 1) << "not due at the phase of its first arming";
  OnTimerTick(5 * kTick);
  EXPECT_EQ(p.Count, 2);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, APeriodicTimerCheckedLateByLessThanAPeriodKeepsItsDueTimes) {
  // Re-armed one period after its due time, not after the check.
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, 10 * kTick), EFI_SUCCESS);
  OnTimerTick(13 * kTick);
  EXPECT_EQ(p.Count, 1);
  // Due at 1000, checked at 1300. The next due time of 2000 is still ahead, so it stands, and
  // being 300 late does not add up over the periods.
  EXPECT_EQ(Rec(t)->DueTime, 20 * kTick);
  OnTimerTick(7 * kTick);
  EXPECT_EQ(p.Count, 2);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, PeriodicZeroTakesTheInterruptPeriod) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  timer_.Period = 3 * kTick;
  timer_.Install();
  // A periodic zero is replaced by the period read from the timer protocol, here 300, before the
  // timer is armed. That is why nothing fires yet, unlike a relative zero.
  ASSERT_EQ(SetTimer(t, TimerPeriodic, 0), EFI_SUCCESS);
  EXPECT_EQ(timer_.PeriodQueries, 1u);
  EXPECT_EQ(Rec(t)->Period, 3 * kTick);
  EXPECT_EQ(p.Count, 0);
  OnTimerTick(3 * kTick);
  EXPECT_EQ(p.Count, 1);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
  // The global must not keep pointing at this fixture's timer_ once the test is over.
  TimerArch = nullptr;
}

TEST_F(Timers, PeriodicZeroWithoutTimerProtocolFiresOnceAndStops) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  ASSERT_EQ(SetTimer(t, TimerPeriodic, 0), EFI_SUCCESS);
  EXPECT_EQ(p.Count, 1);
  // With no protocol there is no period to take over. The timer fires at once and is not linked
  // again, since a period of zero would leave it due at every check.
  EXPECT_FALSE(IsLinked(&Rec(t)->TimerLink));
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 1);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, ClosingAnArmedTimerUnlinksIt) {
  Probe a{"a"}, b{"b"};
  EFI_EVENT ta = TimerEvent(&a), tb = TimerEvent(&b);
  ASSERT_EQ(SetTimer(ta, TimerRelative, kTick), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(tb, TimerPeriodic, kTick), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(ta), EFI_SUCCESS);
  ASSERT_EQ(CountListEntriesSlow(&PendingTimers), 1u);
  // The survivor must be the first entry after the list head, so closing has to repair the links
  // on both sides of the removed record.
  EXPECT_EQ(PendingTimers.ForwardLink, &Rec(tb)->TimerLink);
  OnTimerTick(kTick);
  EXPECT_EQ(RunNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(CloseEvent(tb), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&PendingTimers));
}

TEST_F(Timers, TickAtOrAboveLevel30DefersTheCheckToTheRestore) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p, TPL_NOTIFY);
  ASSERT_EQ(SetTimer(t, TimerRelative, kTick), EFI_SUCCESS);
  EFI_TPL old = RaiseTPL(TPL_TIMER_LOCK);
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 0);
  EXPECT_TRUE(IsLinked(&Rec(t)->TimerLink)) << "FireDueTimers has not run yet";
  // Lowering in two steps separates the check from the notification. The check runs at 30, so a
  // restore to 16 releases it, while the notification at 16 needs a level below 16.
  RestoreTPL(TPL_NOTIFY);
  EXPECT_FALSE(IsLinked(&Rec(t)->TimerLink)) << "the check ran at 30";
  EXPECT_EQ(p.Count, 0) << "the level-16 notification waits below 16";
  RestoreTPL(old);
  EXPECT_EQ(p.Count, 1);
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST_F(Timers, DueTimesSaturateInsteadOfWrapping) {
  Probe p{"p"};
  EFI_EVENT t = TimerEvent(&p);
  OnTimerTick(kTick);
  ASSERT_EQ(SetTimer(t, TimerRelative, ~UINT64(0)), EFI_SUCCESS);
  // The clock stands at 100, so a plain 64-bit addition would wrap to 99, which is already past.
  // The sum is held at the largest value instead.
  EXPECT_EQ(Rec(t)->DueTime, ~UINT64(0));
  OnTimerTick(kTick);
  EXPECT_EQ(p.Count, 0) << "a wrapped due time would have fired";
  EXPECT_EQ(CloseEvent(t), EFI_SUCCESS);
}

TEST(Stall, BeforeTheMetronomeIsNotAvailableYet) { EXPECT_EQ(Stall(10), EFI_NOT_AVAILABLE_YET); }

// Period is the metronome's tick length in 100 ns units. Waits lists the tick counts the metronome
// must receive, in order, so a wrong split fails even when the total is right.
struct StallCase {
  const char* Name;
  UINT32 Period;
  UINT64 Microseconds;
  std::vector<UINT32> Waits;
};
// GoogleTest uses this to show the case name in messages instead of the bytes of the struct.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.Name; }

class StallTable : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTable, TicksRoundedUpAndSplitInto32BitWaits) {
  const StallCase& c = GetParam();
  fake::Metronome m(c.Period);
  m.Status = EFI_DEVICE_ERROR;  // Stall succeeds whatever the metronome says
  m.Install();
  EXPECT_EQ(Stall(c.Microseconds), EFI_SUCCESS);
  EXPECT_EQ(m.Waits, c.Waits);
}

// A microsecond is 10 units, so 25 us at period 100 is 250 / 100 = 2.5, rounded up to 3 ticks.
// Zero still makes one wait of 0 ticks. In the last case multiplying by 10 would overflow, so the
// division comes first: the quotient 0x100000000 is waited ten times, each split into 0xFFFFFFFF
// and 1, and the remainder adds 10 ticks.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallTable,
    ::testing::Values(StallCase{"Zero", 100, 0, {0}}, StallCase{"RoundsUp", 100, 25, {3}},
                      StallCase{"Exact", 100, 30, {3}}, StallCase{"OneUnitPeriod", 1, 7, {70}},
                      StallCase{"ZeroPeriodDoesNotDivideByZero", 0, 7, {70}},
                      // 0x1999999999999999 * 10 = 0xFFFFFFFFFFFFFFFA units: 0x200000000 ticks, rounded up.
                      StallCase{"LargestDirect", 0x80000000u, 0x1999999999999999ull, {0xFFFFFFFFu, 0xFFFFFFFFu, 2}},
                      StallCase{"AboveDirect", 0x80000000u, 0x8000000000000001ull,
                                {0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1,
                                 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 10}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Stall, WaitForTicksSplitsLongCounts) {
  fake::Metronome m(100);
  m.Install();
  EXPECT_EQ(WaitForTicks(0x1FFFFFFFFull + 5), EFI_SUCCESS);
  EXPECT_EQ(m.Waits, (std::vector<UINT32>{0xFFFFFFFFu, 0xFFFFFFFFu, 6}));
  // WaitForTicks passes the metronome's status on to its caller, whereas Stall drops it. Three
  // ticks fit in a single wait, so that wait's status is the result.
  m.Status = EFI_TIMEOUT;
  m.Waits.clear();
  EXPECT_EQ(WaitForTicks(3), EFI_TIMEOUT) << "the last wait's status";
}

// Timeout is in seconds and Period is what the protocol must receive in 100 ns units.
// ProtocolStatus is what the fake answers, and Expected is what the caller gets.
struct WatchdogCase {
  const char* Name;
  UINT64 Timeout;
  EFI_STATUS ProtocolStatus;
  EFI_STATUS Expected;
  UINT64 Period;
};
void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.Name; }
class WatchdogTable : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogTable, PeriodAndStatus) {
  const WatchdogCase& c = GetParam();
  fake::Watchdog w;
  w.Status = c.ProtocolStatus;
  w.Install();
  CHAR16 data[] = u"why";
  EXPECT_EQ(SetWatchdogTimer(c.Timeout, 0x10000, sizeof(data), data), c.Expected);
  // Comparing the whole vector also checks that the protocol was called exactly once, including in
  // the case where it fails.
  EXPECT_EQ(w.Periods, std::vector<UINT64>{c.Period});
}

// 300 s times 10,000,000 units is 3,000,000,000. Zero is passed through unchanged, and a product
// too large for 64 bits is held at the maximum. A protocol error reaches the caller as
// EFI_DEVICE_ERROR, not as the protocol's own status.
INSTANTIATE_TEST_SUITE_P(Cases, WatchdogTable,
                         ::testing::Values(WatchdogCase{"FiveMinutes", 300, EFI_SUCCESS, EFI_SUCCESS, 3000000000ull},
                                           WatchdogCase{"ZeroDisables", 0, EFI_SUCCESS, EFI_SUCCESS, 0},
                                           WatchdogCase{"ProtocolFails", 300, EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                                        3000000000ull},
                                           WatchdogCase{"HugeTimeoutSaturates", ~UINT64(0), EFI_SUCCESS,
                                                        EFI_SUCCESS, ~UINT64(0)}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Watchdog, BeforeTheProtocolIsNotAvailableYet) {
  EXPECT_EQ(SetWatchdogTimer(300, 0, 0, nullptr), EFI_NOT_AVAILABLE_YET);
}

}  // namespace
