// State of the timers, shared with the rest of event/.
#pragma once

#include "base/list.h"
#include "event/tpl.h"

struct EventRecord;

extern PriorityLock TimeLock;       // TPL_HIGH_LEVEL: SystemTime
extern PriorityLock TimerListLock;  // 30: PendingTimers and the timer fields of every event
extern UINT64 SystemTime;
extern LIST_ENTRY PendingTimers;    // armed timers by ascending DueTime, through TimerLink
extern EFI_EVENT TimerCheckEvent;

// Takes an armed timer off PendingTimers. TimerListLock held.
void UnlinkTimer(EventRecord* event);

// Creates TimerCheckEvent when the event services come up.
[[nodiscard]] EFI_STATUS CreateTimerCheckEvent();
