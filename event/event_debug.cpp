/*
 * Walks the events subsystem's linked lists and reports the first inconsistency as a fixed string,
 * or null when they agree. CheckEventInvariants takes both locks and runs Check, which passes each
 * list to WalkList with the offset of the link that threads it. WalkList tests links, length and
 * tag, then hands the record to a visitor for the rules of that one list. Nothing is repaired.
 */
#include "event/event_debug.h"

#include "common/arch_slots.h"
#include "efi/event_groups.h"
#include "event/event_record.h"
#include "event/timer_internal.h"

extern LIST_ENTRY SignalEventList;

namespace {

// Walks one list through the link at `offset` in EventRecord, bounded by the
// number of live events so that a cycle cannot hang the check.
template <typename Visit>
const char* WalkList(LIST_ENTRY* head, UINTN offset, Visit visit) {
  UINT64 seen = 0;
  for (LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (link == nullptr) return "null link on a list";
    if (link->ForwardLink == nullptr || link->ForwardLink->BackLink != link) return "broken forward/back links";
    if (++seen > LiveEventCount) return "list longer than the number of live events";
    EventRecord* event = reinterpret_cast<EventRecord*>(reinterpret_cast<UINT8*>(link) - offset);
    if (event->Signature != kEventSignature) return "closed or foreign record on a list";
    if (const char* fault = visit(event)) return fault;
  }
  // For an empty list the loop never runs, so this is the only test of the head's links.
  if (head->BackLink == nullptr || head->BackLink->ForwardLink != head) return "broken list head";
  return nullptr;
}

const char* Check() {
  for (UINT32 level = 0; level < kNotifyQueueCount; ++level) {
    LIST_ENTRY* head = &NotifyQueue[level];
    // Only this direction is a fault: DrainQueue empties a queue before its bit is cleared, so a
    // set bit over an empty queue is normal. A queued event without its bit would be passed over
    // by RestoreLevel.
    if (!IsListEmpty(head) && !(PendingLevels & (UINT64(1) << level))) return "queued event without its pending bit";
    const char* fault = WalkList(head, offsetof(EventRecord, QueueLink), [level](EventRecord* e) -> const char* {
      if (e->NotifyTpl != level) return "event queued at a level other than its own";
      if (e->NotifyFunction == nullptr) return "queued event without a notification";
      return nullptr;
    });
    if (fault) return fault;
  }
  if (PendingLevels >> kNotifyQueueCount) return "pending bit above the last queue";

  UINT64 map_change_listeners = 0;
  const char* fault =
      WalkList(&SignalEventList, offsetof(EventRecord, GroupLink), [&map_change_listeners](EventRecord* e) -> const char* {
        if ((e->ExtFlags & kEventHasGroup) != 0 && CompareGuid(&e->EventGroup, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE)) {
          ++map_change_listeners;
        }
        return (e->Type & EVT_NOTIFY_SIGNAL) ? nullptr : "non-signal event on the signal list";
      });
  if (fault) return fault;
  if (map_change_listeners != MapChangeListeners) return "the count of memory-map-change listeners is wrong";

  UINT64 last_due = 0;
  fault = WalkList(&PendingTimers, offsetof(EventRecord, TimerLink), [&last_due](EventRecord* e) -> const char* {
    if (!(e->Type & EVT_TIMER)) return "non-timer event on the timer list";
    // Equal times pass, since InsertTimerSlow keeps them in arming order: 100, 100, 250 is
    // accepted, 100, 250, 200 is not.
    if (e->DueTime < last_due) return "timer list out of order";
    last_due = e->DueTime;
    return nullptr;
  });
  if (fault) return fault;

  return WalkList(&RuntimeArch->EventHead, offsetof(EventRecord, RuntimeEntry.Link), [](EventRecord* e) -> const char* {
    if (!(e->Type & EVT_RUNTIME)) return "non-runtime event on the runtime list";
    if (reinterpret_cast<EventRecord*>(e->RuntimeEntry.Event) != e) return "runtime entry names another event";
    return nullptr;
  });
}

}  // namespace

bool CheckEventInvariants(const char** reason) {
  // The lower-level lock comes first: RaiseLevel stores the new level unconditionally, so taking
  // TimerListLock inside EventLock would lower the level. Releasing in reverse steps back to the
  // caller's level, where pending notifications may run before the result is returned.
  AcquirePriorityLock(&TimerListLock);
  AcquirePriorityLock(&EventLock);
  const char* fault = Check();
  ReleasePriorityLock(&EventLock);
  ReleasePriorityLock(&TimerListLock);
  if (reason) *reason = fault;
  return fault == nullptr;
}
