// Consistency checks of the events subsystem, for tests and debugging.
#pragma once

#include "efi/base.h"

// Events created and not yet closed.
extern UINT64 LiveEventCount;
// Signal events of the memory-map-change group.
extern UINT64 MapChangeListeners;

// Walks the notification queues, the signal-type event list, the timer list
// and the runtime event list, and checks every link, tag and ordering rule:
// each queued event sits on the queue of its own level, the pending mask
// covers every non-empty queue, signal-list members are signal-type events
// (MapChangeListeners of them in the memory-map-change group),
// armed timers are timer events in ascending due time, and no list holds
// more entries than there are live events. Takes TimerListLock and EventLock,
// so call it below level 30. On failure `reason` (if given) says what broke.
bool CheckEventInvariants(const char** reason = nullptr);
