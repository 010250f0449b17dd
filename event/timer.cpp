// Timers, stall and watchdog.
#include "event/timer.h"

#include "base/util.h"
#include "common/arch_slots.h"
#include "event/event.h"
#include "event/event_record.h"
#include "event/timer_internal.h"

constinit PriorityLock TimeLock = MakePriorityLock(TPL_HIGH_LEVEL);
constinit PriorityLock TimerListLock = MakePriorityLock(TPL_TIMER_LOCK);
constinit UINT64 SystemTime = 0;
constinit LIST_ENTRY PendingTimers = {&PendingTimers, &PendingTimers};
constinit EFI_EVENT TimerCheckEvent = nullptr;

namespace {

// The tick reads the head of PendingTimers without TimerListLock (it may
// interrupt a change at level 30). Fences keep the compiler from moving the
// stores of a record's DueTime past the stores that link it, so the tick
// always sees a whole record; the worst it can see is a stale head, which
// the next tick or the check that follows corrects.
inline void TickFence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// Adds without wrapping: a time past the end of 64-bit time never comes.
constexpr UINT64 SaturatingAdd(UINT64 a, UINT64 b) {
  UINT64 sum;
  return AddFits(a, b, &sum) ? sum : ~UINT64(0);
}

UINT64 ReadTime() {
  AcquirePriorityLock(&TimeLock);
  UINT64 now = SystemTime;
  ReleasePriorityLock(&TimeLock);
  return now;
}

// Before the first entry with a strictly later DueTime, so that timers due
// at the same time stay in arming order. O(n) in the armed timers.
void InsertTimerSlow(EventRecord* event) {
  TickFence();
  LIST_ENTRY* at = PendingTimers.ForwardLink;
  while (at != &PendingTimers && CONTAINER_OF(at, EventRecord, TimerLink)->DueTime <= event->DueTime) {
    at = at->ForwardLink;
  }
  InsertBefore(at, &event->TimerLink);
  TickFence();
}

}  // namespace

void UnlinkTimer(EventRecord* event) {
  TickFence();
  RemoveEntryList(&event->TimerLink);
  MarkUnlinked(&event->TimerLink);
  TickFence();
}

EFI_STATUS CreateTimerCheckEvent() {
  return CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_TIMER_LOCK, FireDueTimers, nullptr, nullptr, &TimerCheckEvent);
}

UINT64 CurrentSystemTime() { return ReadTime(); }

VOID EFIAPI OnTimerTick(UINT64 Duration) {
  AcquirePriorityLock(&TimeLock);
  SystemTime += Duration;
  LIST_ENTRY* first = PendingTimers.ForwardLink;
  if (first != &PendingTimers && CONTAINER_OF(first, EventRecord, TimerLink)->DueTime <= SystemTime) {
    (void)SignalEvent(TimerCheckEvent);
  }
  // A restore below 30 runs FireDueTimers now.
  ReleasePriorityLock(&TimeLock);
}

VOID EFIAPI FireDueTimers(EFI_EVENT, VOID*) {
  AcquirePriorityLock(&TimerListLock);
  const UINT64 now = ReadTime();
  while (!IsListEmpty(&PendingTimers)) {
    EventRecord* event = CONTAINER_OF(PendingTimers.ForwardLink, EventRecord, TimerLink);
    if (event->DueTime > now) break;
    UnlinkTimer(event);
    (void)SignalEvent(event);
    if (event->Period == 0) continue;
    UINT64 next;
    if (!AddFits(event->DueTime, event->Period, &next)) continue;  // never due again in 64-bit time
    if (next <= now) {
      // Fell behind: due again at once. This loop meets it again, the second
      // signal has no effect while the first is pending, and it moves on to
      // now + Period; the check signalled here finds nothing more to do.
      next = now;
      (void)SignalEvent(TimerCheckEvent);
    }
    event->DueTime = next;
    InsertTimerSlow(event);
  }
  ReleasePriorityLock(&TimerListLock);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (Event == nullptr || UINT32(Type) > TimerRelative) return EFI_INVALID_PARAMETER;
  // The timer protocol is asked before the lock is taken: a driver's call
  // must not run at level 30 with the timer list held.
  if (Type == TimerPeriodic && TriggerTime == 0) {
    UINT64 period = 0;
    if (EFI_TIMER_ARCH_PROTOCOL* timer = TimerArch; timer != nullptr) (void)timer->GetTimerPeriod(timer, &period);
    TriggerTime = period;
  }

  AcquirePriorityLock(&TimerListLock);
  // Proven under the lock: CloseEvent clears the tag while holding it too.
  EventRecord* event = EventFromHandle(Event);
  if (event == nullptr || !(event->Type & EVT_TIMER)) {
    ReleasePriorityLock(&TimerListLock);
    return EFI_INVALID_PARAMETER;
  }
  if (IsLinked(&event->TimerLink)) UnlinkTimer(event);
  event->DueTime = 0;
  event->Period = 0;
  if (Type != TimerCancel) {
    if (Type == TimerPeriodic) event->Period = TriggerTime;
    event->DueTime = SaturatingAdd(ReadTime(), TriggerTime);
    InsertTimerSlow(event);
    // Fire now rather than at the next tick, which may never come.
    if (TriggerTime == 0) (void)SignalEvent(TimerCheckEvent);
  }
  ReleasePriorityLock(&TimerListLock);
  return EFI_SUCCESS;
}

EFI_STATUS WaitForTicks(UINT64 Count) {
  EFI_METRONOME_ARCH_PROTOCOL* metronome = MetronomeArch;
  while (Count > 0xFFFFFFFFull) {
    (void)metronome->WaitForTick(metronome, 0xFFFFFFFFu);
    Count -= 0xFFFFFFFFull;
  }
  return metronome->WaitForTick(metronome, UINT32(Count));
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  EFI_METRONOME_ARCH_PROTOCOL* metronome = MetronomeArch;
  if (metronome == nullptr) return EFI_NOT_AVAILABLE_YET;
  // A period of 0 would divide by zero; take the finest period that can be
  // stated instead, so the wait is not shorter than asked.
  const UINT64 period = metronome->TickPeriod != 0 ? metronome->TickPeriod : 1;
  if (Microseconds <= 0x1999999999999999ull) {
    const UINT64 units = Microseconds * 10;
    (void)WaitForTicks(units / period + (units % period != 0 ? 1 : 0));
  } else {
    const UINT64 quotient = Microseconds / period;
    const UINT64 remainder = Microseconds % period;
    for (int i = 0; i < 10; ++i) (void)WaitForTicks(quotient);
    if (remainder != 0) (void)WaitForTicks(10);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64, UINTN, CHAR16*) {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* watchdog = WatchdogArch;
  if (watchdog == nullptr) return EFI_NOT_AVAILABLE_YET;
  // Seconds to 100 ns units; a timeout too large for 64 bits is the longest period.
  UINT64 period;
  if (__builtin_mul_overflow(UINT64(Timeout), UINT64(10000000), &period)) period = ~UINT64(0);
  return EFI_ERROR(watchdog->SetTimerPeriod(watchdog, period)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
