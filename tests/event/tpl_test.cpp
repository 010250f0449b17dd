// Priority levels, dispatch order and priority locks, observed through
// recording fakes of the processor and SMM base protocols. The events are
// records built in place (no pool), queued the way the event services queue
// them: under EventLock, through QueueNotification.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "event/event_record.h"
#include "event/tpl.h"
#include "fake_protocols.h"

namespace {

// A snapshot taken as a notification starts. Some test bodies add entries of their own to mark
// where they continue after a nested dispatch.
struct Ran {
  std::string Name;
  EFI_TPL Level;
  bool InterruptsOn;
};
std::vector<Ran> g_ran;

struct TestEvent;
using Body = void (*)(TestEvent*);

// An event record followed by what the test notification needs.
struct TestEvent {
  // The queues link this embedded record, so a TestEvent must stay in place for as long as it is
  // queued.
  EventRecord Record{};
  std::string Name;
  // Plain function pointer, so a lambda used here cannot capture. A body that needs a second event
  // reaches it through Other.
  Body Then = nullptr;
  TestEvent* Other = nullptr;
};

VOID EFIAPI RecordingNotify(EFI_EVENT event, VOID* context) {
  TestEvent* self = static_cast<TestEvent*>(context);
  EXPECT_EQ(event, &self->Record);
  // The entry is recorded before Then runs, so anything dispatched from inside the body appears
  // after it in g_ran.
  g_ran.push_back({self->Name, CurrentTpl(), ArchInterruptsEnabled()});
  if (self->Then) self->Then(self);
}

void Init(TestEvent* e, const char* name, EFI_TPL level, UINT32 type = EVT_NOTIFY_SIGNAL) {
  e->Record.Signature = kEventSignature;
  e->Record.Type = type;
  e->Record.NotifyTpl = level;
  e->Record.NotifyFunction = RecordingNotify;
  // The context leads RecordingNotify back from the bare record to the whole TestEvent.
  e->Record.NotifyContext = e;
  e->Name = name;
}

// What SignalEvent does for a signal-type event without a group.
void Queue(TestEvent* e) {
  AcquirePriorityLock(&EventLock);
  e->Record.PendingSignals = 1;
  QueueNotification(&e->Record);
  // Releasing the lock lowers the level again, and that is where dispatch happens. An event above
  // the caller's level has therefore run before Queue returns.
  ReleasePriorityLock(&EventLock);
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Ran& r : g_ran) out.push_back(r.Name);
  return out;
}

class Tpl : public ::testing::Test {
 protected:
  // Level, pending bits and queues are global, so each test starts by resetting them. The fake
  // protocols are not installed here; a test that wants one calls Install itself.
  void SetUp() override {
    HostCpuReset();
    InitializeNotifyQueues();
    g_ran.clear();
    fake::Log().clear();
  }
  // Queues events while above their levels so that nothing runs yet.
  void QueueAt(EFI_TPL hold, std::initializer_list<TestEvent*> events) {
    // The hold level must be at least that of the highest event, or an event would run inside
    // Queue and fail the check below.
    EFI_TPL old = RaiseTPL(hold);
    for (TestEvent* e : events) Queue(e);
    EXPECT_TRUE(g_ran.empty());
    RestoreTPL(old);
  }
  fake::Cpu cpu_;
  fake::Smm smm_;
};

TEST(TopSetBit, HighestBitOfEveryWidth) {
  struct Case {
    UINT64 Value;
    INT32 Expected;
  };
  // Zero has no set bit and gives -1. The values around bit 32 catch an implementation that looks
  // at only one half of the word. The last one has bits 30 and 16 set, like two pending levels,
  // and the higher must win.
  const Case cases[] = {{0, -1},
                        {1, 0},
                        {0x100, 8},
                        {0x80000000u, 31},
                        {0x100000000ull, 32},
                        {0x1FFFFFFFFull, 32},
                        {0x8000000000000000ull, 63},
                        {0xFFFFFFFFFFFFFFFFull, 63},
                        {0x40010000ull, 30}};
  for (const Case& c : cases) EXPECT_EQ(TopSetBit(c.Value), c.Expected) << std::hex << c.Value;
}

TEST_F(Tpl, RestoreAtOrAbovePendingLevelsRunsNothing) {
  TestEvent a, b;
  Init(&a, "a", TPL_CALLBACK);
  Init(&b, "b", TPL_NOTIFY);
  RaiseTPL(TPL_HIGH_LEVEL);
  Queue(&a);
  Queue(&b);
  // The loop ends at 16, the level of b itself, because a notification runs only when the level
  // drops strictly below its own.
  for (EFI_TPL to : {EFI_TPL(TPL_HIGH_LEVEL), EFI_TPL(30), EFI_TPL(TPL_NOTIFY)}) {
    RestoreTPL(to);
    EXPECT_EQ(CurrentTpl(), to);
    EXPECT_TRUE(g_ran.empty()) << "restore to " << to;
  }
  // Level 16 is served only below it; level 8 stays pending at 8.
  RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Names(), std::vector<std::string>{"b"});
  // Each pending level is one bit, so with only level 8 left the mask is 0x100.
  EXPECT_EQ(PendingLevels, UINT64(1) << TPL_CALLBACK);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(PendingLevels, 0u);
}

TEST_F(Tpl, HigherLevelRunsFirstAndEachLevelOldestFirstAtItsOwnLevel) {
  TestEvent c1, c2, n1, n2;
  Init(&c1, "c1", TPL_CALLBACK);
  Init(&c2, "c2", TPL_CALLBACK);
  Init(&n1, "n1", TPL_NOTIFY);
  Init(&n2, "n2", TPL_NOTIFY);
  // The two levels are interleaved on purpose, so the result can come only from sorting by level
  // and keeping queue order within each level.
  QueueAt(TPL_HIGH_LEVEL, {&c1, &n1, &c2, &n2});
  EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "c1", "c2"}));
  for (const Ran& r : g_ran) EXPECT_EQ(r.Level, r.Name[0] == 'n' ? TPL_NOTIFY : TPL_CALLBACK) << r.Name;
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(PendingLevels, 0u);
}

// A level-8 notification queues a level-16 event: that one runs inside the
// signal, at 16, and the level-8 function then continues at 8.
TEST_F(Tpl, HigherEventQueuedFromNotificationRunsInsideIt) {
  TestEvent low, high, after;
  Init(&high, "high", TPL_NOTIFY);
  Init(&after, "after", TPL_CALLBACK);
  Init(&low, "low", TPL_CALLBACK);
  low.Other = &high;
  low.Then = [](TestEvent* self) {
    // Releasing EventLock inside Queue returns to level 8. That serves the event at 16 but not
    // "after", which is also at 8 and waits until this body has ended.
    Queue(self->Other);
    g_ran.push_back({"low-continues", CurrentTpl(), ArchInterruptsEnabled()});
  };
  QueueAt(TPL_HIGH_LEVEL, {&low, &after});
  EXPECT_EQ(Names(), (std::vector<std::string>{"low", "high", "low-continues", "after"}));
  EXPECT_EQ(g_ran[1].Level, TPL_NOTIFY);
  EXPECT_EQ(g_ran[2].Level, TPL_CALLBACK);
}

// Same or lower level queued from a notification runs after it, not inside.
TEST_F(Tpl, SameLevelEventQueuedFromNotificationRunsLater) {
  TestEvent first, second;
  Init(&first, "first", TPL_NOTIFY);
  Init(&second, "second", TPL_NOTIFY);
  first.Other = &second;
  first.Then = [](TestEvent* self) {
    // The release returns to 16, and level 16 is not served at 16, so the second event stays
    // queued until the first has finished.
    Queue(self->Other);
    g_ran.push_back({"first-ends", CurrentTpl(), ArchInterruptsEnabled()});
  };
  QueueAt(TPL_HIGH_LEVEL, {&first});
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "first-ends", "second"}));
}

TEST_F(Tpl, EventQueuedTwiceRunsOnceAtItsLatestPosition) {
  TestEvent a, b;
  Init(&a, "a", TPL_CALLBACK);
  Init(&b, "b", TPL_CALLBACK);
  // Queueing a linked event again moves it to the tail. The order a, b, a therefore leaves b, a,
  // with a single entry for a.
  QueueAt(TPL_HIGH_LEVEL, {&a, &b, &a});
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(IsLinked(&a.Record.QueueLink));
  EXPECT_EQ(a.Record.PendingSignals, 0u) << "signal-type events are unsignalled before they run";
}

TEST_F(Tpl, WaitTypeEventKeepsItsSignalWhenItsNotificationRuns) {
  TestEvent w;
  Init(&w, "w", TPL_CALLBACK, EVT_NOTIFY_WAIT);
  QueueAt(TPL_HIGH_LEVEL, {&w});
  EXPECT_EQ(Names(), std::vector<std::string>{"w"});
  // Only signal-type events lose their signal at dispatch. A wait-type event keeps it for whoever
  // checks or waits on the event.
  EXPECT_EQ(w.Record.PendingSignals, 1u);
}

// A pending bit over an emptied queue (an event closed while queued) is
// harmless: the next dispatch pass clears it and runs nothing.
TEST_F(Tpl, PendingBitOverEmptyQueueIsClearedWithoutRunning) {
  TestEvent a;
  Init(&a, "a", TPL_CALLBACK);
  RaiseTPL(TPL_HIGH_LEVEL);
  Queue(&a);
  // Unlinking by hand leaves the level's bit in PendingLevels set. The dispatcher must check the
  // queue itself and not take the bit as proof of an entry.
  RemoveEntryList(&a.Record.QueueLink);
  MarkUnlinked(&a.Record.QueueLink);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(PendingLevels, 0u);
}

TEST_F(Tpl, WithoutCpuProtocolOnlyTheLevelChanges) {
  // Starting with interrupts off exposes a restore that enables them although no processor
  // protocol is there to do it.
  g_HostCpu.InterruptsEnabled = false;
  EXPECT_EQ(RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  EXPECT_EQ(CurrentTpl(), TPL_HIGH_LEVEL);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  EXPECT_EQ(g_HostCpu.InterruptEnableCount + g_HostCpu.InterruptDisableCount, 0u);
  // The same holds with interrupts on: nothing masks them.
  g_HostCpu.InterruptsEnabled = true;
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(g_HostCpu.InterruptEnableCount + g_HostCpu.InterruptDisableCount, 0u);
}

TEST_F(Tpl, RaisingToHighTwiceDisablesOnceAndLowLevelsNever) {
  cpu_.Install();
  RaiseTPL(TPL_CALLBACK);
  RaiseTPL(TPL_NOTIFY);
  // Level 30 is the last one that leaves interrupts alone. Only the step to TPL_HIGH_LEVEL masks
  // them, and repeating it from that level must not call the protocol again.
  RaiseTPL(30);
  EXPECT_EQ(cpu_.Disables, 0u);
  RaiseTPL(TPL_HIGH_LEVEL);
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(cpu_.Disables, 1u);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  EXPECT_EQ(cpu_.Enables, 0u);
}

// The final level decides: below high level interrupts end enabled whatever
// they were before; at high level they stay masked.
TEST_F(Tpl, RestoreBelowHighEnablesAtHighDoesNot) {
  cpu_.Install();
  // The flag is cleared directly, without a call to the protocol, so the counters below show only
  // what RestoreTPL does.
  g_HostCpu.InterruptsEnabled = false;
  RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(cpu_.Enables, 0u);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  RestoreTPL(30);
  EXPECT_EQ(cpu_.Enables, 1u);
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
}

TEST_F(Tpl, NotificationsRunWithInterruptsOnAndQueueWorkWithThemOff) {
  cpu_.Install();
  TestEvent a;
  Init(&a, "a", TPL_CALLBACK);
  a.Then = [](TestEvent*) {
    // Inside, taking EventLock masks interrupts; releasing it unmasks them.
    AcquirePriorityLock(&EventLock);
    // EventLock is held at high level, which is why taking it masks interrupts. Releasing it
    // returns to the notification's level of 8 and unmasks them.
    EXPECT_FALSE(ArchInterruptsEnabled());
    ReleasePriorityLock(&EventLock);
    EXPECT_TRUE(ArchInterruptsEnabled());
  };
  QueueAt(TPL_HIGH_LEVEL, {&a});
  ASSERT_EQ(g_ran.size(), 1u);
  EXPECT_TRUE(g_ran[0].InterruptsOn);
  EXPECT_TRUE(ArchInterruptsEnabled());
}

// Status and InSmram are the fake's answer to the question whether the processor is in SMM.
// Enabled is the interrupt state expected during the notification and after the restore.
struct SmmCase {
  const char* Name;
  EFI_STATUS Status;
  BOOLEAN InSmram;
  bool Enabled;
};
void PrintTo(const SmmCase& c, std::ostream* os) { *os << c.Name; }

// Tpl already derives from the test base class, so only the parameter interface is added.
// TestWithParam would bring in that base a second time.
class TplSmm : public Tpl, public ::testing::WithParamInterface<SmmCase> {};

TEST_P(TplSmm, InSmmDecidesWhetherRestoreEnables) {
  const SmmCase& c = GetParam();
  cpu_.Install();
  smm_.Status = c.Status;
  smm_.InSmram = c.InSmram;
  smm_.Install();
  TestEvent a;
  Init(&a, "a", TPL_CALLBACK);
  RaiseTPL(TPL_HIGH_LEVEL);
  Queue(&a);
  RestoreTPL(TPL_APPLICATION);
  ASSERT_EQ(g_ran.size(), 1u);
  EXPECT_EQ(g_ran[0].InterruptsOn, c.Enabled);
  EXPECT_EQ(ArchInterruptsEnabled(), c.Enabled);
  // Without this check, a dispatcher that never asked could still pass the cases where the outcome
  // happens to match.
  EXPECT_GT(smm_.Calls, 0u);
  if (!c.Enabled) {
    EXPECT_EQ(cpu_.Enables, 0u);
  }
  // Disabling never asks SMM.
  UINT32 calls = smm_.Calls;
  SetInterruptEnable(FALSE);
  EXPECT_EQ(smm_.Calls, calls);
}

// Only a successful answer of FALSE lets interrupts be enabled. A failed call counts as being
// inside SMM whatever value it reports, which is why both failing cases expect them to stay off.
INSTANTIATE_TEST_SUITE_P(Cases, TplSmm,
                         ::testing::Values(SmmCase{"InSmram", EFI_SUCCESS, TRUE, false},
                                           SmmCase{"Fails", EFI_UNSUPPORTED, FALSE, false},
                                           SmmCase{"FailsReportingTrue", EFI_DEVICE_ERROR, TRUE, false},
                                           SmmCase{"OutsideSmram", EFI_SUCCESS, FALSE, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Tpl, LockRaisesAndReleaseRestoresTheAcquireLevel) {
  cpu_.Install();
  PriorityLock lock = MakePriorityLock(TPL_NOTIFY);
  // Starting from 8 instead of the application level shows that the lock saves the level it found
  // and does not return to a fixed one.
  RaiseTPL(TPL_CALLBACK);
  AcquirePriorityLock(&lock);
  EXPECT_EQ(CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(lock.ReturnTpl, TPL_CALLBACK);
  EXPECT_EQ(lock.State, LockState::Acquired);
  ReleasePriorityLock(&lock);
  EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
  EXPECT_EQ(lock.State, LockState::Released);
}

TEST_F(Tpl, ReleaseRunsWhatBecameDueUnderTheLock) {
  PriorityLock lock = MakePriorityLock(TPL_NOTIFY);
  TestEvent a;
  Init(&a, "a", TPL_CALLBACK);
  AcquirePriorityLock(&lock);
  // Queue takes EventLock inside the held lock and returns to 16, so the event at 8 stays pending
  // until the outer release.
  Queue(&a);
  EXPECT_TRUE(g_ran.empty());
  ReleasePriorityLock(&lock);
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
}

TEST_F(Tpl, TryAcquireOnHeldLockChangesNothing) {
  cpu_.Install();
  PriorityLock lock = MakePriorityLock(TPL_HIGH_LEVEL);
  EXPECT_EQ(TryAcquirePriorityLock(&lock), EFI_SUCCESS);
  EXPECT_EQ(lock.ReturnTpl, TPL_APPLICATION);
  // Lower the level below the lock's so that a wrong raise would show.
  RestoreTPL(TPL_CALLBACK);
  // The counters are read after the restore above, which enables interrupts itself, so the
  // comparison covers only the refused attempt.
  UINT32 enables = cpu_.Enables;
  UINT32 disables = cpu_.Disables;
  EXPECT_EQ(TryAcquirePriorityLock(&lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
  EXPECT_EQ(lock.ReturnTpl, TPL_APPLICATION);
  EXPECT_EQ(lock.State, LockState::Acquired);
  EXPECT_EQ(cpu_.Disables, disables);
  EXPECT_EQ(cpu_.Enables, enables);
}

const char* g_halt_reason = nullptr;
std::jmp_buf g_halted;
// The second acquire must not go on, so the handler leaves it with longjmp instead of returning.
// The frames it jumps over must hold no objects that need a destructor.
void HaltHere(const char* reason) {
  g_halt_reason = reason;
  std::longjmp(g_halted, 1);
}

TEST_F(Tpl, ASecondAcquireOfAHeldLockStopsWithAReason) {
  cpu_.Install();
  PriorityLock lock = MakePriorityLock(TPL_NOTIFY);
  AcquirePriorityLock(&lock);
  // Set only after the first acquire, which must succeed without halting.
  g_HostCpu.HaltHandler = &HaltHere;
  // setjmp returns 0 on the direct call and 1 when HaltHere jumps back, so reaching ADD_FAILURE
  // means the acquire returned normally.
  if (setjmp(g_halted) == 0) {
    AcquirePriorityLock(&lock);
    ADD_FAILURE() << "the second acquire returned";
  }
  // Cleared before any check that could end the test early, since a later halt would jump into a
  // frame that no longer exists.
  g_HostCpu.HaltHandler = nullptr;
  ASSERT_NE(g_halt_reason, nullptr);
  EXPECT_NE(std::string(g_halt_reason).find("held"), std::string::npos) << g_halt_reason;
  // A second acquire that saved the current level before noticing the lock was held would leave 16
  // here, and the release would then never get back to the application level.
  EXPECT_EQ(lock.ReturnTpl, TPL_APPLICATION) << "the level to return to was not overwritten";
}

}  // namespace
