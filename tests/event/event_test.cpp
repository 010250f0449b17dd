// Event services: creation checks, signalling, groups, checks, waits and
// closing, on a machine with real pool.
#include <cstdlib>
#include <cstring>

#include "event_env.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"

namespace {

using namespace evtest;

// Exercises the event services from creation to closing, on a machine that EventEnv brings up for
// each test. Recording events carry a Probe as context, and Record logs the name and level of each
// run into Runs(), so a test can compare order and level afterwards. Many tests raise the TPL to
// 16 first: signals then pile up in NotifyQueue, and RestoreTPL dispatches them. A Probe lives
// only as long as its test body, so events are closed before the test returns, and TearDown then
// runs the invariant checker once more.
constexpr EFI_GUID kGroupA = MakeGuid("3C1D9E21-5B7A-4F60-9C02-6D1E8A2B4F11");

// Selects the entry point a case goes through. `Record` calls CreateEventRecord directly, which
// accepts levels that CreateEvent refuses, such as 30.
enum class Via { Service, ServiceEx, Record };

// One row of the creation table: the arguments, the expected status and what the record must hold
// afterwards. Stored values differ from the arguments where creation rewrites them: type 0x200
// with the exit-boot-services group is stored as 0x201.
struct CreateCase {
  const char* Name;
  Via Path;
  UINT32 Type;
  EFI_TPL Tpl;
  bool WithFunction;
  const EFI_GUID* Group;
  EFI_STATUS Expected;
  UINT32 StoredType;  // on success
  EFI_TPL StoredTpl;
  const EFI_GUID* StoredGroup;  // null: no group
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name of a failing
// case instead of the bytes of the struct.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.Name; }

const EFI_GUID* const kEbs = &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
const EFI_GUID* const kVac = &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;

// In refused rows the stored columns are fillers, because the test returns before it reads them.
// Events without a notify bit expect level 0 and no function whatever was passed: PlainTimer
// passes level 99 and still succeeds. A special group replaces the whole type, so 0x80000200 with
// kEbs becomes 0x201 and loses its timer bit.
const CreateCase kCreateCases[] = {
    {"SignalAtCallback", Via::Service, 0x200, 8, true, nullptr, EFI_SUCCESS, 0x200, 8, nullptr},
    {"SignalAtNotify", Via::Service, 0x200, 16, true, nullptr, EFI_SUCCESS, 0x200, 16, nullptr},
    {"SignalAtHigh", Via::Service, 0x200, 31, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"SignalAt5", Via::Service, 0x200, 5, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"SignalAtApplication", Via::Service, 0x200, 4, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"SignalAt30ByService", Via::Service, 0x200, 30, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"SignalAt30ByRecord", Via::Record, 0x200, 30, true, nullptr, EFI_SUCCESS, 0x200, 30, nullptr},
    {"SignalAt31ByRecord", Via::Record, 0x200, 31, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"SignalAt7ByRecord", Via::Record, 0x200, 7, true, nullptr, EFI_SUCCESS, 0x200, 7, nullptr},
    {"SignalWithoutFunction", Via::Service, 0x200, 8, false, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"WaitAtNotify", Via::Service, 0x100, 16, true, nullptr, EFI_SUCCESS, 0x100, 16, nullptr},
    {"TimerWait", Via::Service, 0x80000100, 8, true, nullptr, EFI_SUCCESS, 0x80000100, 8, nullptr},
    {"NoNotifyIgnoresLevel", Via::Service, 0x0, 31, false, nullptr, EFI_SUCCESS, 0x0, 0, nullptr},
    {"NoNotifyDropsFunction", Via::Service, 0x0, 8, true, nullptr, EFI_SUCCESS, 0x0, 0, nullptr},
    {"PlainTimer", Via::Service, 0x80000000, 99, true, nullptr, EFI_SUCCESS, 0x80000000, 0, nullptr},
    {"RuntimeSignalRefused", Via::Service, 0x40000200, 8, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"RuntimeAloneRefused", Via::Service, 0x40000000, 8, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"BothNotifyBitsRefused", Via::Service, 0x300, 8, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"UnknownBitRefused", Via::Service, 0x201 | 0x80000000, 8, true, nullptr, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"VirtualAddressChange", Via::Service, 0x60000202, 8, true, nullptr, EFI_SUCCESS, 0x60000202, 8, kVac},
    {"ExitBootServicesGetsGroup", Via::Service, 0x201, 16, true, nullptr, EFI_SUCCESS, 0x201, 16, kEbs},
    {"ExGroupEbsMakes201", Via::ServiceEx, 0x200, 8, true, kEbs, EFI_SUCCESS, 0x201, 8, kEbs},
    {"ExGroupVacMakesRuntime", Via::ServiceEx, 0x200, 8, true, kVac, EFI_SUCCESS, 0x60000202, 8, kVac},
    {"ExGroupReplacesTimerType", Via::ServiceEx, 0x80000200, 8, true, kEbs, EFI_SUCCESS, 0x201, 8, kEbs},
    {"Ex201WithGroupRefused", Via::ServiceEx, 0x201, 8, true, kEbs, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"Ex201WithOtherGroupRefused", Via::ServiceEx, 0x201, 8, true, &kGroupA, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"ExVacWithGroupRefused", Via::ServiceEx, 0x60000202, 8, true, kVac, EFI_INVALID_PARAMETER, 0, 0, nullptr},
    {"ExOwnGroup", Via::ServiceEx, 0x200, 8, true, &kGroupA, EFI_SUCCESS, 0x200, 8, &kGroupA},
    {"ExWaitWithGroupKeepsIt", Via::ServiceEx, 0x100, 8, true, &kGroupA, EFI_SUCCESS, 0x100, 8, &kGroupA},
};

// Joins the machine fixture to one table row, so each row runs its own SetUp and the invariant
// check in TearDown.
class CreateTable : public EventEnv, public ::testing::WithParamInterface<CreateCase> {};

// A valid function pointer for creation tests, which never signal the event.
VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

// Pool bytes held in the two types event records come from.
UINT64 EventPoolInUse() {
  // Both types are summed because a record's memory type depends on EVT_RUNTIME; one total then
  // shows a leak in either.
  return BuiltInPoolRecords[EfiBootServicesData].Used + BuiltInPoolRecords[EfiRuntimeServicesData].Used;
}

TEST_P(CreateTable, StatusAndStoredRecord) {
  const CreateCase& c = GetParam();
  int context = 0;
  EFI_EVENT_NOTIFY fn = c.WithFunction ? Nothing : nullptr;
  // A recognisable non-null marker: a refused create that wrote anything to the out pointer, even
  // null, would show.
  EFI_EVENT event = reinterpret_cast<EFI_EVENT>(0x1234);
  const UINT64 pool_before = EventPoolInUse();
  EFI_STATUS status;
  switch (c.Path) {
    case Via::Service: status = CreateEvent(c.Type, c.Tpl, fn, &context, &event); break;
    case Via::ServiceEx: status = CreateEventEx(c.Type, c.Tpl, fn, &context, c.Group, &event); break;
    // Being the default label, this branch gives `status` a value on every path through the
    // switch.
    default: status = CreateEventRecord(c.Type, c.Tpl, fn, &context, c.Group, &event); break;
  }
  ASSERT_EQ(status, c.Expected);
  if (status != EFI_SUCCESS) {
    EXPECT_EQ(event, reinterpret_cast<EFI_EVENT>(0x1234)) << "a refused create leaves *Event alone";
    EXPECT_EQ(EventPoolInUse(), pool_before) << "a refused create allocates nothing";
    // There is no record to inspect here: `event` still holds the marker, and reading through it
    // would fault.
    return;
  }
  EventRecord* rec = Rec(event);
  EXPECT_EQ(rec->Signature, Tag64("evnt"));
  EXPECT_EQ(rec->Type, c.StoredType);
  EXPECT_EQ(rec->NotifyTpl, c.StoredTpl);
  // The mask covers both notify bits, wait (0x100) and signal (0x200). Type 0x201 gives 0x200, so
  // function and context must be kept; 0x80000000 gives 0, so both must be null even though the
  // row passed them.
  const bool notifies = (c.StoredType & 0x300) != 0;
  EXPECT_EQ(rec->NotifyFunction, notifies ? fn : nullptr);
  EXPECT_EQ(rec->NotifyContext, notifies ? static_cast<VOID*>(&context) : nullptr);
  EXPECT_EQ(rec->PendingSignals, 0u);
  EXPECT_FALSE(IsLinked(&rec->QueueLink));
  // This holds for timer types too, since no timer has been set yet.
  EXPECT_FALSE(IsLinked(&rec->TimerLink));
  // The link follows the signal bit, not the group. ExWaitWithGroupKeepsIt stores kGroupA yet must
  // stay unlinked, while a signal event without a group is linked.
  EXPECT_EQ(IsLinked(&rec->GroupLink), (c.StoredType & EVT_NOTIFY_SIGNAL) != 0);
  if (c.StoredGroup) {
    EXPECT_TRUE(CompareGuid(&rec->EventGroup, c.StoredGroup));
    // Bit 0 tells that a group was given. The GUID alone could not, because an all-zero GUID can
    // be a group as well.
    EXPECT_EQ(rec->ExtFlags & 1, 1);
  } else {
    EXPECT_TRUE(IsZeroGuid(&rec->EventGroup));
    EXPECT_EQ(rec->ExtFlags, 0);
  }
  const bool runtime = (c.StoredType & EVT_RUNTIME) != 0;
  // Runtime events live in runtime memory, so they survive the exit from boot services.
  const PoolPageEntry* page = FindPoolPage(PointerToAddress(rec));
  // Has to stop the test on null, as the next check reads through `page`.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->MemoryType, runtime ? EfiRuntimeServicesData : EfiBootServicesData);
  EXPECT_EQ(IsLinked(&rec->RuntimeEntry.Link), runtime);
  // A count of exactly 1 also shows that no other runtime event was on the list.
  EXPECT_EQ(CountListEntriesSlow(&RuntimeArch->EventHead), runtime ? 1u : 0u);
  // Closing must undo both effects of creation: the runtime list is empty again and the pool total
  // is back at `pool_before`.
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->EventHead));
  EXPECT_EQ(EventPoolInUse(), pool_before) << "closing gives the record back";
}

// The lambda makes each case name part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CreateTable, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EventEnv, CreateWithoutOutPointerIsRefused) {
  const UINT64 pool_before = EventPoolInUse();
  EXPECT_EQ(CreateEvent(0x200, 8, Nothing, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // CreateEventRecord accepts level 30, as the table shows, so the missing out pointer is the only
  // reason left to refuse this call.
  EXPECT_EQ(CreateEventRecord(0x200, 30, Nothing, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EventPoolInUse(), pool_before);
}

// RuntimeArch is the slot: new runtime events join the EventHead of the record it points to. It
// starts at RuntimeArchTemplate; the test then moves the entries to a local record, repoints the
// slot and checks that creating and closing follow.
TEST_F(EventEnv, RuntimeEventsGoToTheTailOfWhateverListTheSlotNames) {
  Probe p{"rt"};
  EFI_EVENT first = nullptr, second = nullptr;
  ASSERT_EQ(CreateEvent(0x60000202, 8, Record, &p, &first), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(0x60000202, 16, Record, &p, &second), EFI_SUCCESS);
  LIST_ENTRY* head = &RuntimeArchTemplate.EventHead;
  ASSERT_EQ(CountListEntriesSlow(head), 2u);
  // The older event is next to the head and the newer one at the back, which is what insertion at
  // the tail gives.
  EXPECT_EQ(head->ForwardLink, &Rec(first)->RuntimeEntry.Link);
  EXPECT_EQ(head->BackLink, &Rec(second)->RuntimeEntry.Link);
  // The list entry repeats the event's type, level, function and context, and its Event field
  // leads back to the event itself.
  const EFI_RUNTIME_EVENT_ENTRY& entry = Rec(second)->RuntimeEntry;
  EXPECT_EQ(entry.Type, 0x60000202u);
  EXPECT_EQ(entry.NotifyTpl, 16u);
  EXPECT_EQ(entry.NotifyFunction, Record);
  EXPECT_EQ(entry.NotifyContext, &p);
  EXPECT_EQ(reinterpret_cast<VOID*>(entry.Event), second);

  // Once another record is installed in the slot, new events go there.
  EFI_RUNTIME_ARCH_PROTOCOL real{};
  // Value initialisation leaves null links, so both heads must be made into empty lists before
  // anything is spliced in or counted.
  InitializeListHead(&real.ImageHead);
  InitializeListHead(&real.EventHead);
  // Splicing relinks the two existing entries rather than copying them. Done before the slot
  // changes, it leaves `third` to land behind them, which gives the count of 3.
  SpliceTailList(&real.EventHead, &RuntimeArchTemplate.EventHead);
  RuntimeArch = &real;
  EFI_EVENT third = nullptr;
  ASSERT_EQ(CreateEvent(0x60000202, 8, Record, &p, &third), EFI_SUCCESS);
  EXPECT_EQ(real.EventHead.BackLink, &Rec(third)->RuntimeEntry.Link);
  EXPECT_EQ(CountListEntriesSlow(&real.EventHead), 3u);
  // `first` and `third` sit at the two ends of the list, so closing them covers removal at the
  // head and at the tail, and `second` must be the only entry left.
  EXPECT_EQ(CloseEvent(first), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(third), EFI_SUCCESS);
  EXPECT_EQ(CountListEntriesSlow(&real.EventHead), 1u);
  EXPECT_EQ(real.EventHead.ForwardLink, &Rec(second)->RuntimeEntry.Link);
  EXPECT_EQ(CloseEvent(second), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&real.EventHead));
  // `real` is a local object, so the slot must point back to the template before the test returns;
  // otherwise later users of the slot would follow a dangling pointer.
  RuntimeArch = &RuntimeArchTemplate;
}

// SignalEvent on `ea` queues every signal-type member of its group, but only `ea` itself counts
// the signal. `b` was created last and runs first; `other` belongs to another group and does not
// run.
TEST_F(EventEnv, GroupMembersRunNewestFirstAndOnlyTheNamedOneIsSignalled) {
  Probe a{"a"}, b{"b"}, other{"other"};
  EFI_EVENT ea = nullptr, eb = nullptr, eo = nullptr;
  ASSERT_EQ(CreateEventEx(0x200, 8, Record, &a, &kGroupA, &ea), EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(0x200, 8, Record, &b, &kGroupA, &eb), EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(0x200, 8, Record, &other, &EFI_EVENT_GROUP_READY_TO_BOOT, &eo), EFI_SUCCESS);
  // Level 16 is above the events' level 8, so the notifications stay queued while the counters are
  // read.
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(Rec(ea)->PendingSignals, 1u);
  EXPECT_EQ(Rec(eb)->PendingSignals, 0u);
  EXPECT_TRUE(Runs().empty());
  RestoreTPL(old);
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"b", "a"}));
  for (EFI_EVENT e : {ea, eb, eo}) EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

TEST_F(EventEnv, GroupSignalReachesOnlySignalTypeMembers) {
  Probe s{"signal"}, w{"wait"};
  EFI_EVENT es = nullptr, ew = nullptr;
  ASSERT_EQ(CreateEventEx(0x200, 8, Record, &s, &kGroupA, &es), EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(0x100, 8, Record, &w, &kGroupA, &ew), EFI_SUCCESS);
  // The test runs at application level, so nothing holds the notification back and it has run by
  // the time this call returns.
  SignalEventGroup(&kGroupA);
  EXPECT_EQ(RunNames(), std::vector<std::string>{"signal"});
  EXPECT_EQ(Rec(ew)->PendingSignals, 0u);
  EXPECT_EQ(CloseEvent(es), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(ew), EFI_SUCCESS);
}

// Signalling `a` while it is still pending must change neither the queue's length nor its order:
// three signals leave two entries, and `a` still runs before `b`, once.
TEST_F(EventEnv, SignalledEventNotYetNotifiedIsNotQueuedTwice) {
  Probe a{"a"}, b{"b"};
  EFI_EVENT ea = Signal(&a), eb = Signal(&b);
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(SignalEvent(eb), EFI_SUCCESS);
  EXPECT_EQ(SignalEvent(ea), EFI_SUCCESS);  // still pending: no move to the tail
  EXPECT_EQ(CountListEntriesSlow(&NotifyQueue[TPL_CALLBACK]), 2u);
  RestoreTPL(old);
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.Count, 1);
  EXPECT_EQ(CloseEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(eb), EFI_SUCCESS);
}

// This works only if the event is already unsignalled and off its queue when its function is
// called; otherwise the new signal would be taken for a repeat and lost. Runs 1 and 2 signal again
// and run 3 does not, so one outer SignalEvent gives a count of 3.
TEST_F(EventEnv, NotificationMaySignalItsOwnEventAgain) {
  Probe p{"self"};
  p.Then = [](Probe* self, EFI_EVENT e) {
    if (self->Count < 3) {
      EXPECT_EQ(SignalEvent(e), EFI_SUCCESS);
    }
  };
  EFI_EVENT e = Signal(&p);
  EXPECT_EQ(SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(p.Count, 3);
  EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

TEST_F(EventEnv, HigherEventSignalledFromNotificationRunsInsideSignalEvent) {
  Probe high{"high"}, low{"low"};
  EFI_EVENT eh = Signal(&high, TPL_NOTIFY);
  low.Target = eh;
  low.Then = [](Probe* self, EFI_EVENT) {
    EXPECT_EQ(SignalEvent(self->Target), EFI_SUCCESS);
    // The marker is logged after the inner SignalEvent returns. Its place behind "high" shows that
    // the higher notification ran within that call, and its level shows that the TPL came back to
    // 8.
    Runs().push_back({"low-after", CurrentTpl()});
  };
  EFI_EVENT el = Signal(&low, TPL_CALLBACK);
  EXPECT_EQ(SignalEvent(el), EFI_SUCCESS);
  // An assert, because the next checks index entries 1 and 2 of the log.
  ASSERT_EQ(RunNames(), (std::vector<std::string>{"low", "high", "low-after"}));
  EXPECT_EQ(Runs()[1].Level, TPL_NOTIFY);
  EXPECT_EQ(Runs()[2].Level, TPL_CALLBACK);
  EXPECT_EQ(CloseEvent(el), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(eh), EFI_SUCCESS);
}

// The refusal depends on the type, not on the state, since `sig` is never signalled. A plain event
// has no notification, so it works as a flag: SignalEvent sets it and the next CheckEvent takes
// it.
TEST_F(EventEnv, CheckEventRefusesSignalTypeAndConsumesOtherSignals) {
  Probe p{"p"};
  EFI_EVENT sig = Signal(&p);
  EXPECT_EQ(CheckEvent(sig), EFI_INVALID_PARAMETER);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY);
  EXPECT_EQ(SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY) << "the check consumes the signal";
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(CloseEvent(sig), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(plain), EFI_SUCCESS);
}

TEST_F(EventEnv, CheckEventRunsWaitNotificationThatSignalsIt) {
  Probe w{"wait"};
  // CheckEvent finds the event unsignalled, runs this function and then looks again. The signal
  // set here makes that same call succeed and is used up by it.
  w.Then = [](Probe*, EFI_EVENT e) { EXPECT_EQ(SignalEvent(e), EFI_SUCCESS); };
  EFI_EVENT e = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Record, &w, &e), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(e), EFI_SUCCESS);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].Level, TPL_NOTIFY);
  EXPECT_EQ(Rec(e)->PendingSignals, 0u) << "left unsignalled";
  EXPECT_FALSE(IsLinked(&Rec(e)->QueueLink));
  EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

// The first check finds no signal, runs the notification once and still finds none. After
// SignalEvent the second check succeeds on the pending signal alone, so the count stays 1.
TEST_F(EventEnv, CheckEventOnSignalledWaitEventDoesNotRunItsNotification) {
  Probe w{"wait"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &w, &e), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(e), EFI_NOT_READY);
  EXPECT_EQ(w.Count, 1) << "an unsignalled check runs the notification";
  EXPECT_EQ(SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(w.Count, 1) << "signalling a wait event queues nothing";
  EXPECT_EQ(CheckEvent(e), EFI_SUCCESS);
  EXPECT_EQ(w.Count, 1);
  EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

TEST_F(EventEnv, WaitForEventChecksLevelAndArguments) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  // Signalled in advance, so a wait that got past its argument checks would succeed and consume
  // the signal; the pending count at the end would then be 0.
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  UINTN index = 99;
  // Waiting is allowed at application level only, and 8 is above it. The refusal must leave
  // `index` at 99.
  EFI_TPL old = RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  RestoreTPL(old);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(WaitForEvent(0, &plain, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WaitForEvent(1, nullptr, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rec(plain)->PendingSignals, 1u) << "refused waits consume nothing";
  EXPECT_EQ(CloseEvent(plain), EFI_SUCCESS);
}

// Each pass checks `plain`, which is not ready, and then `waiter`, whose check runs the
// notification. The third pass finds the signal, so the wait ends with index 1 and a count of 3.
TEST_F(EventEnv, WaitForEventEndsAtFirstResultOtherThanNotReady) {
  // The wait event's notification signals it on its third run.
  Probe w{"wait"};
  w.Then = [](Probe* self, EFI_EVENT e) {
    if (self->Count == 3) {
      EXPECT_EQ(SignalEvent(e), EFI_SUCCESS);
    }
  };
  EFI_EVENT plain = nullptr, waiter = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &w, &waiter), EFI_SUCCESS);
  EFI_EVENT events[2] = {plain, waiter};
  UINTN index = 99;
  EXPECT_EQ(WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(w.Count, 3);
  EXPECT_EQ(Rec(waiter)->PendingSignals, 0u) << "the wait consumed the signal";
  // With a signalled event first, the wait ends there without looking further.
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  // The index pointer is optional. `plain` is signalled and comes first, so `waiter` is not
  // checked and its count stays 3.
  EXPECT_EQ(WaitForEvent(2, events, nullptr), EFI_SUCCESS);
  EXPECT_EQ(w.Count, 3);
  EXPECT_EQ(CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(waiter), EFI_SUCCESS);
}

// Between passes the wait idles the processor only when an interrupt is sure
// to come: a timer is installed and programmed (a period of 0 means no tick)
// and interrupts are on.
TEST_F(EventEnv, WaitForEventIdlesOnlyWithATimerAndInterruptsOn) {
  struct Case {
    bool Timer;
    UINT64 Period;
    bool Cpu;
    UINT32 Idles;
  };
  // The first three cases each lack one condition: the timer, the CPU protocol or a non-zero
  // period. The last has them all and expects 2 idles, because the wait succeeds on its third pass
  // and idles only between passes.
  for (const Case& c : {Case{false, 0, true, 0}, Case{true, 100000, false, 0}, Case{true, 0, true, 0},
                        Case{true, 100000, true, 2}}) {
    fake::Cpu cpu;
    fake::Timer timer;
    timer.Period = c.Period;
    CpuArch = c.Cpu ? &cpu.Protocol : nullptr;
    TimerArch = c.Timer ? &timer.Protocol : nullptr;
    // Starts each case with interrupts off, so that they are on during the wait only where the CPU
    // protocol lets RestoreTPL enable them.
    g_HostCpu.InterruptsEnabled = false;
    RestoreTPL(TPL_APPLICATION);  // with the CPU protocol, this turns interrupts on
    // Cleared right before the wait is set up, so that idles from an earlier case are not counted.
    g_HostCpu.IdleCount = 0;
    Probe w{"wait"};
    w.Then = [](Probe* self, EFI_EVENT e) {
      if (self->Count == 3) {
        EXPECT_EQ(SignalEvent(e), EFI_SUCCESS);
      }
    };
    EFI_EVENT e = nullptr;
    ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &w, &e), EFI_SUCCESS);
    EXPECT_EQ(WaitForEvent(1, &e, nullptr), EFI_SUCCESS);
    EXPECT_EQ(g_HostCpu.IdleCount, c.Idles) << "timer " << c.Timer << " period " << c.Period << " cpu " << c.Cpu;
    EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
    // Both slots may point to fakes that end with this loop pass, so they are cleared before the
    // next pass and before TearDown.
    CpuArch = nullptr;
    TimerArch = nullptr;
  }
}

// The page allocator signals the memory-map-change group once the event
// services are up.
TEST_F(EventEnv, MemoryMapChangeGroupIsSignalledByPageAllocation) {
  Probe p{"map"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &p, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &e),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  // Only a lower bound, as one allocation may signal the group more than once.
  EXPECT_GE(p.Count, 1);
  // The count so far is the baseline for the free, which must add at least one more signal.
  const int after_allocate = p.Count;
  ASSERT_EQ(FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_GT(p.Count, after_allocate);
  EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
}

// The listeners are counted as they come and go: whoever still listens is
// signalled, one created after the others went is signalled again.
TEST_F(EventEnv, MemoryMapChangeListenersAreSignalledWhileAnyListens) {
  // `later` serves both the wait event and, further down, `c`. The wait event is never checked, so
  // its notification does not run and the count of `later` comes from `c` alone.
  Probe first{"first"}, second{"second"}, later{"later"};
  EFI_EVENT a = nullptr, b = nullptr, waiter = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &first, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &a),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &second, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &b),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &later, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &waiter),
            EFI_SUCCESS);
  // Three events name the group, but only the two signal-type ones count as listeners.
  EXPECT_EQ(MapChangeListeners, 2u) << "a wait event is not signalled by its group";
  ASSERT_EQ(CloseEvent(a), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  // `a` was closed before the allocation, so only `second` hears of it.
  EXPECT_EQ(first.Count, 0);
  EXPECT_GE(second.Count, 1);
  ASSERT_EQ(CloseEvent(b), EFI_SUCCESS);
  // The wait event is still open here, yet the count must drop to 0 because it was never included.
  EXPECT_EQ(MapChangeListeners, 0u);
  const char* why = "";
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  ASSERT_EQ(FreePages(pages, 1), EFI_SUCCESS);

  EFI_EVENT c = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &later, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &c),
            EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  // Going from no listeners back to one must switch the signalling on again.
  EXPECT_GE(later.Count, 1);
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  ASSERT_EQ(FreePages(pages, 1), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(c), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(waiter), EFI_SUCCESS);
}

TEST_F(EventEnv, WaitForEventWithSignalTypeEventReturnsItsIndex) {
  Probe p{"p"};
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EFI_EVENT sig = Signal(&p);
  EFI_EVENT events[2] = {plain, sig};
  UINTN index = 99;
  // `plain` is not ready, so the wait moves on to `sig`, whose type is refused, and ends there.
  // Unlike a refusal of the arguments, this one writes the index: 1 replaces 99.
  EXPECT_EQ(WaitForEvent(2, events, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(sig), EFI_SUCCESS);
}

TEST_F(EventEnv, ClosingAQueuedEventMeansItsNotificationNeverRuns) {
  Probe a{"a"}, b{"b"};
  EFI_EVENT ea = Signal(&a), eb = Signal(&b);
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(SignalEvent(eb), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(ea), EFI_SUCCESS);
  // `eb` is still queued at level 8, so closing `ea` must not clear the level's bit, or `b` would
  // not be dispatched.
  EXPECT_NE(PendingLevels & (1u << TPL_CALLBACK), 0u);
  RestoreTPL(old);
  EXPECT_EQ(RunNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(PendingLevels, 0u);
  EXPECT_EQ(CloseEvent(eb), EFI_SUCCESS);
}

// Here the close empties the queue. The pending bit may outlive the entry, so RestoreTPL has to
// cope with a marked level that has nothing queued, run nothing and clear the bit.
TEST_F(EventEnv, ClosingTheOnlyQueuedEventLeavesAHarmlessBit) {
  Probe a{"a"};
  EFI_EVENT ea = Signal(&a);
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(ea), EFI_SUCCESS);
  RestoreTPL(old);
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(PendingLevels, 0u);
}

TEST_F(EventEnv, ClosedEventAndForeignAddressAreRefusedEverywhere) {
  Probe a{"a"};
  EFI_EVENT e = nullptr;
  // With both the timer and the signal bit, this is a type SetTimer works on while open, so its
  // refusal below comes from the close.
  ASSERT_EQ(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, 8, Record, &a, &e), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(e), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(e, TimerRelative, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  // An address holding just eight bytes that are not the tag: the sanitizer
  // catches any read past them.
  UINT64* foreign = static_cast<UINT64*>(std::malloc(sizeof(UINT64)));
  *foreign = Tag64("evnu");
  EXPECT_EQ(CloseEvent(foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SignalEvent(foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(foreign, TimerCancel, 0), EFI_INVALID_PARAMETER);
  // None of the refused calls may write to memory that is not an event.
  EXPECT_EQ(*foreign, Tag64("evnu"));
  // The tag is compared as 64 bits: "evnt" with a non-zero upper half is no event.
  *foreign = Tag64("evnt") | (UINT64(1) << 40);
  // A comparison of the lower 32 bits alone would accept this value and go on to read beyond the
  // eight allocated bytes.
  EXPECT_EQ(CloseEvent(foreign), EFI_INVALID_PARAMETER);
  std::free(foreign);
}

// Breaks one rule at a time by hand, checks that the checker names that rule, and repairs the
// state before the next step, so that each report has a single cause.
TEST_F(EventEnv, InvariantCheckerSeesMisplacedAndClosedRecords) {
  Probe a{"a"};
  EFI_EVENT ea = Signal(&a, TPL_CALLBACK);
  const char* why = nullptr;
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;

  // An event put on a queue of another level. Nothing else runs in this
  // test, so the lists are changed directly; the level stays at 16 so that
  // the checker's own lock release dispatches nothing.
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // `ea` belongs to level 8 and is put on the queue of level 16. The matching pending bit is set
  // too, so that the wrong level is the only thing to report.
  InsertTailList(&NotifyQueue[TPL_NOTIFY], &Rec(ea)->QueueLink);
  PendingLevels |= 1u << TPL_NOTIFY;
  EXPECT_FALSE(CheckEventInvariants(&why));
  EXPECT_STREQ(why, "event queued at a level other than its own");
  RemoveEntryList(&Rec(ea)->QueueLink);
  // Marks the link as unused again, so that IsLinked no longer takes the event for a queued one.
  MarkUnlinked(&Rec(ea)->QueueLink);
  PendingLevels = 0;
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;

  // A queued event whose level bit is missing.
  InsertTailList(&NotifyQueue[TPL_CALLBACK], &Rec(ea)->QueueLink);
  // PendingLevels is still 0 from the repair above, so the entry on queue 8 has no bit to go with
  // it.
  EXPECT_FALSE(CheckEventInvariants(&why));
  EXPECT_STREQ(why, "queued event without its pending bit");
  RemoveEntryList(&Rec(ea)->QueueLink);
  MarkUnlinked(&Rec(ea)->QueueLink);

  // A record whose tag was cleared while still on the signal list.
  Rec(ea)->Signature = 0;
  EXPECT_FALSE(CheckEventInvariants(&why));
  EXPECT_STREQ(why, "closed or foreign record on a list");
  // The tag has to be back before the close at the end, because CloseEvent refuses a record
  // without it.
  Rec(ea)->Signature = kEventSignature;
  // Lowering the level dispatches whatever is pending, so it waits until queues, bits and tag are
  // repaired.
  RestoreTPL(old);
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(CloseEvent(ea), EFI_SUCCESS);
}

// --- Records touched after a lock release that can run notifications -------------

TEST_F(EventEnv, CheckEventOfAnEventItsNotificationClosedIsRefusedAndTouchesNothing) {
  // The wait notification closes the event, and its pool block goes at once
  // to a new owner, who fills it.
  Probe w{"wait"};
  // Runs inside CheckEvent. Asking for the same memory type and size lets the pool hand out the
  // block just freed, and the fill wipes the event tag. Target passes the block to the test body,
  // which verifies its address and contents and frees it.
  w.Then = [](Probe* self, EFI_EVENT e) {
    EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
    VOID* block = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, sizeof(EventRecord), &block), EFI_SUCCESS);
    std::memset(block, 0xA5, sizeof(EventRecord));
    self->Target = block;
  };
  EFI_EVENT e = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Record, &w, &e), EFI_SUCCESS);
  // When the notification returns, the record is gone. CheckEvent has to notice that before it
  // touches the signal count or the links, which now belong to the new owner.
  EXPECT_EQ(CheckEvent(e), EFI_INVALID_PARAMETER);
  ASSERT_EQ(w.Target, e) << "the new owner got the closed event's block";
  const auto* bytes = static_cast<const UINT8*>(w.Target);
  for (size_t i = 0; i < sizeof(EventRecord); ++i) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " of the new owner";
  // The block is ordinary pool memory by now, so it goes back through FreePool and not CloseEvent.
  EXPECT_EQ(FreePool(w.Target), EFI_SUCCESS);
}

// A processor protocol whose DisableInterrupt closes an event once: what a
// timer interrupt does that arrives right before a service masks interrupts
// to take EventLock, when its notification closes the event.
struct InterruptingCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  EFI_EVENT CloseOnDisable = nullptr;

  // The cast applies no offset, so it is valid only while Protocol is the first member; the
  // static_assert after the struct enforces this.
  static InterruptingCpu* Self(EFI_CPU_ARCH_PROTOCOL* p) { return reinterpret_cast<InterruptingCpu*>(p); }
  static EFI_STATUS EFIAPI Enable(EFI_CPU_ARCH_PROTOCOL*) {
    ArchEnableInterrupts();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Disable(EFI_CPU_ARCH_PROTOCOL* This) {
    ArchDisableInterrupts();
    if (EFI_EVENT e = Self(This)->CloseOnDisable; e != nullptr) {
      // Cleared before the close, because CloseEvent masks interrupts as well and so enters this
      // function again. With the pointer still set, the nested call would start another close of
      // the same event.
      Self(This)->CloseOnDisable = nullptr;
      EXPECT_EQ(CloseEvent(e), EFI_SUCCESS);
    }
    return EFI_SUCCESS;
  }
  InterruptingCpu() {
    Protocol.EnableInterrupt = Enable;
    Protocol.DisableInterrupt = Disable;
  }
};
static_assert(offsetof(InterruptingCpu, Protocol) == 0);

// One service that takes just an event, together with an event type that the service accepts.
struct ClosedBeforeLockCase {
  const char* Name;
  UINT32 Type;
  EFI_STATUS (*EFIAPI Service)(EFI_EVENT);
};
void PrintTo(const ClosedBeforeLockCase& c, std::ostream* os) { *os << c.Name; }

class ClosedBeforeLock : public EventEnv, public ::testing::WithParamInterface<ClosedBeforeLockCase> {};

TEST_P(ClosedBeforeLock, IsRefusedAndNeverQueued) {
  InterruptingCpu cpu;
  // Installed before the level is restored, so that interrupts are on when the service comes to
  // mask them.
  CpuArch = &cpu.Protocol;
  RestoreTPL(TPL_APPLICATION);
  Probe p{"p"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(CreateEvent(GetParam().Type, TPL_CALLBACK, Record, &p, &e), EFI_SUCCESS);
  // Armed only now, because creating the event masks interrupts too and would otherwise trigger
  // the close too early.
  cpu.CloseOnDisable = e;
  // The event is still open when the service is entered and closed by the time it holds the lock,
  // so a tag check made only before the lock would let it through.
  EXPECT_EQ(GetParam().Service(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu.CloseOnDisable, nullptr) << "the close ran inside the service";
  EXPECT_EQ(p.Count, 0) << "no notification for the closed event";
  const char* why = nullptr;
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  // `cpu` is local, so the slot is cleared before it goes. The event needs no close here, as that
  // happened inside the service.
  CpuArch = nullptr;
}

// The types differ because CheckEvent refuses signal-type events anyway; with one of those, the
// expected status would prove nothing about the close.
INSTANTIATE_TEST_SUITE_P(Services, ClosedBeforeLock,
                         ::testing::Values(ClosedBeforeLockCase{"SignalEvent", EVT_NOTIFY_SIGNAL, SignalEvent},
                                           ClosedBeforeLockCase{"CheckEvent", EVT_NOTIFY_WAIT, CheckEvent}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EventEnv, AHigherNotificationThatClosesAPendingLowerEventMeansItNeverRuns) {
  // Levels are served highest first, and the lower event is still queued
  // while the higher notification runs: closing it there unqueues it.
  Probe low{"low"}, high{"high"};
  EFI_EVENT el = Signal(&low, TPL_CALLBACK);
  high.Target = el;
  high.Then = [](Probe* self, EFI_EVENT) { EXPECT_EQ(CloseEvent(self->Target), EFI_SUCCESS); };
  EFI_EVENT eh = Signal(&high, TPL_NOTIFY);
  // Holds both events back, so that `low` is already queued when the higher notification runs.
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(el), EFI_SUCCESS);
  EXPECT_EQ(SignalEvent(eh), EFI_SUCCESS);
  RestoreTPL(old);
  EXPECT_EQ(RunNames(), std::vector<std::string>{"high"});
  EXPECT_EQ(CloseEvent(eh), EFI_SUCCESS);
}

TEST_F(EventEnv, AHigherNotificationThatSignalsAPendingLowerEventAgainRunsItOnce) {
  Probe low{"low"}, high{"high"};
  EFI_EVENT el = Signal(&low, TPL_CALLBACK);
  high.Target = el;
  // Runs at level 16 while `low` is still queued at 8, so this signal finds it pending and adds no
  // second entry.
  high.Then = [](Probe* self, EFI_EVENT) { EXPECT_EQ(SignalEvent(self->Target), EFI_SUCCESS); };
  EFI_EVENT eh = Signal(&high, TPL_NOTIFY);
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(SignalEvent(el), EFI_SUCCESS);
  EXPECT_EQ(SignalEvent(eh), EFI_SUCCESS);
  RestoreTPL(old);
  // `high` was signalled second but runs first, as the higher level is served first.
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(CloseEvent(el), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(eh), EFI_SUCCESS);
}

TEST_F(EventEnv, GroupOfTheZeroGuidReachesOnlyItsOwnMembers) {
  // An event created without a group holds an all-zero GUID; it is no member
  // of the group that GUID names.
  const EFI_GUID zero{};
  Probe plain{"plain"}, member{"member"};
  EFI_EVENT ep = Signal(&plain);
  EFI_EVENT em = nullptr;
  // Here the zero GUID is passed as a real group. Both records then hold the same GUID, and only
  // the group flag in ExtFlags tells `member` from `plain`.
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &member, &zero, &em), EFI_SUCCESS);
  SignalEventGroup(&zero);
  EXPECT_EQ(RunNames(), std::vector<std::string>{"member"});
  EXPECT_EQ(CloseEvent(ep), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(em), EFI_SUCCESS);
}

}  // namespace
