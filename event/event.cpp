// Event services: creation, signalling, groups, checks, waits and closing.
#include "event/event.h"

#include "arch/arch.h"
#include "base/memory_routines.h"
#include "common/arch_slots.h"
#include "diag/stop.h"
#include "event/event_debug.h"
#include "event/event_record.h"
#include "event/timer_internal.h"
#include "memory/memory.h"

// Every event with EVT_NOTIFY_SIGNAL, newest first, through GroupLink.
constinit LIST_ENTRY SignalEventList = {&SignalEventList, &SignalEventList};
// Events created and not yet closed; the invariant checker compares it with
// what it finds on the lists.
constinit UINT64 LiveEventCount = 0;
// The events of SignalEventList in the memory-map-change group. The map
// signals that group at every change, and mostly nothing listens: then the
// signal, which would queue nothing, is not sent.
constinit UINT64 MapChangeListeners = 0;

namespace {

constinit bool g_Ready = false;
// The protocol database's routine that removes an event's registrations.
constinit EventRegistrationDrop g_DropRegistrations = nullptr;

// The accepted types, in the order they are tested.
constexpr UINT32 kAcceptedTypes[] = {
    EVT_TIMER | EVT_NOTIFY_SIGNAL, EVT_TIMER, EVT_NOTIFY_WAIT, EVT_NOTIFY_SIGNAL, EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, 0, EVT_TIMER | EVT_NOTIFY_WAIT,
};
constexpr UINT32 kNotifyMask = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

bool IsAcceptedType(UINT32 type) {
  for (UINT32 t : kAcceptedTypes) {
    if (t == type) return true;
  }
  return false;
}

bool ListensToMapChanges(const EventRecord* event) {
  return (event->ExtFlags & kEventHasGroup) != 0 && CompareGuid(&event->EventGroup, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE);
}

void SignalMemoryMapChange() {
  if (MapChangeListeners != 0) SignalEventGroup(&EFI_EVENT_GROUP_MEMORY_MAP_CHANGE);
}

}  // namespace

bool EventServicesReady() { return g_Ready; }

bool IsEvent(EFI_EVENT Event) { return EventFromHandle(Event) != nullptr; }

VOID MarkEventRegistered(EFI_EVENT Event, EventRegistrationDrop drop) {
  EventRecord* event = EventFromHandle(Event);
  if (event == nullptr) return;
  AcquirePriorityLock(&EventLock);
  g_DropRegistrations = drop;
  event->ExtFlags |= kEventHasRegistrations;
  ReleasePriorityLock(&EventLock);
}

void InitializeEventServices() {
  InitializeNotifyQueues();
  InitializeListHead(&SignalEventList);
  EFI_STATUS status = CreateTimerCheckEvent();
  if (EFI_ERROR(status)) StopStartup(status, "no pool for the timer-check event");
  g_Ready = true;
  MemoryMapChangeHook = SignalMemoryMapChange;
}

EFI_STATUS CreateEventRecord(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                             const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsAcceptedType(Type)) return EFI_INVALID_PARAMETER;

  const EFI_GUID* group = EventGroup;
  if (EventGroup != nullptr) {
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return EFI_INVALID_PARAMETER;
    }
    if (CompareGuid(EventGroup, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)) {
      Type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
    } else if (CompareGuid(EventGroup, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE)) {
      Type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    }
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    group = &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    group = &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  }

  if (Type & kNotifyMask) {
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    NotifyTpl = 0;
    NotifyFunction = nullptr;
    NotifyContext = nullptr;
  }

  const EFI_MEMORY_TYPE pool_type = (Type & EVT_RUNTIME) ? EfiRuntimeServicesData : EfiBootServicesData;
  EventRecord* event = static_cast<EventRecord*>(AllocateClearedPool(pool_type, sizeof(EventRecord)));
  if (event == nullptr) return EFI_OUT_OF_RESOURCES;

  event->Signature = kEventSignature;
  event->Type = Type;
  event->NotifyTpl = NotifyTpl;
  event->NotifyFunction = NotifyFunction;
  event->NotifyContext = const_cast<VOID*>(NotifyContext);
  if (group != nullptr) {
    CopyMem(&event->EventGroup, group, sizeof(EFI_GUID));
    event->ExtFlags |= kEventHasGroup;
  }
  *Event = event;

  if (Type & EVT_RUNTIME) {
    EFI_RUNTIME_EVENT_ENTRY* entry = &event->RuntimeEntry;
    entry->Type = Type;
    entry->NotifyTpl = NotifyTpl;
    entry->NotifyFunction = NotifyFunction;
    entry->NotifyContext = event->NotifyContext;
    entry->Event = reinterpret_cast<EFI_EVENT*>(event);
  }

  // The runtime list is changed under EventLock too, at high level with
  // interrupts masked, so that a notification or tick that creates or
  // closes a runtime event cannot run in the middle of the change.
  AcquirePriorityLock(&EventLock);
  if (Type & EVT_RUNTIME) InsertTailList(&RuntimeArch->EventHead, &event->RuntimeEntry.Link);
  if (Type & EVT_NOTIFY_SIGNAL) {
    InsertHeadList(&SignalEventList, &event->GroupLink);
    if (ListensToMapChanges(event)) ++MapChangeListeners;
  }
  ++LiveEventCount;
  ReleasePriorityLock(&EventLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if ((Type & kNotifyMask) && NotifyTpl != TPL_APPLICATION && NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) {
    return EFI_INVALID_PARAMETER;
  }
  return CreateEventRecord(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

VOID SignalEventGroup(const EFI_GUID* EventGroup) {
  AcquirePriorityLock(&EventLock);
  for (EventRecord* event : LIST_RANGE(&SignalEventList, EventRecord, GroupLink)) {
    // An event created without a group has an all-zero GUID that names no
    // group: only members are reached, whatever GUID is signalled.
    if ((event->ExtFlags & kEventHasGroup) != 0 && CompareGuid(&event->EventGroup, EventGroup)) {
      QueueNotification(event);
    }
  }
  ReleasePriorityLock(&EventLock);
}

namespace {

// Takes EventLock and proves the event live under it: a notification that
// ran at an earlier release, or at a timer interrupt before the lock was
// taken, may have closed it. Null (lock not held) for no live event.
EventRecord* LockLiveEvent(EFI_EVENT Event) {
  if (Event == nullptr) return nullptr;
  AcquirePriorityLock(&EventLock);
  EventRecord* event = EventFromHandle(Event);
  if (event == nullptr) ReleasePriorityLock(&EventLock);
  return event;
}

}  // namespace

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  EventRecord* event = LockLiveEvent(Event);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->PendingSignals == 0) {
    event->PendingSignals = 1;
    if (event->Type & EVT_NOTIFY_SIGNAL) {
      if (event->ExtFlags & kEventHasGroup) {
        // The group walk takes EventLock itself. The GUID is copied first
        // and the event is not read after the release: a notification that
        // runs there may close it.
        EFI_GUID group;
        CopyMem(&group, &event->EventGroup, sizeof(group));
        ReleasePriorityLock(&EventLock);
        SignalEventGroup(&group);
        return EFI_SUCCESS;
      } else {
        QueueNotification(event);
      }
    }
  }
  ReleasePriorityLock(&EventLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  EventRecord* event = LockLiveEvent(Event);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->Type & EVT_NOTIFY_SIGNAL) {
    ReleasePriorityLock(&EventLock);
    return EFI_INVALID_PARAMETER;
  }
  if (event->PendingSignals == 0 && (event->Type & EVT_NOTIFY_WAIT)) {
    QueueNotification(event);
    // A notification above the caller's level runs at this release; it may
    // signal the event, or close it, so it is proven live again after.
    ReleasePriorityLock(&EventLock);
    event = LockLiveEvent(Event);
    if (event == nullptr) return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_NOT_READY;
  if (event->PendingSignals != 0) {
    event->PendingSignals = 0;
    status = EFI_SUCCESS;
  }
  ReleasePriorityLock(&EventLock);
  return status;
}

namespace {

bool TimerWillInterrupt() {
  EFI_TIMER_ARCH_PROTOCOL* timer = TimerArch;
  if (timer == nullptr || !ArchInterruptsEnabled()) return false;
  UINT64 period = 0;
  return timer->GetTimerPeriod(timer, &period) == EFI_SUCCESS && period != 0;
}

}  // namespace

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  if (CurrentTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EFI_STATUS status = CheckEvent(Event[i]);
      if (status != EFI_NOT_READY) {
        if (Index != nullptr) *Index = i;
        return status;
      }
    }
    // Idle until the next interrupt, but only when one is sure to come: a
    // timer is installed, it is programmed to interrupt (a period of 0, as
    // before its driver starts it or after a failed ExitBootServices, means
    // no tick) and interrupts are on (they stay off in SMM, and a halt with
    // them off would never end). Otherwise keep polling, since a wait
    // notification may be what signals the event.
    if (TimerWillInterrupt()) {
      ArchWaitForInterrupt();
    } else {
      ArchPause();
    }
  }
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // The timer list lock is taken first (its level is below EventLock's), so
  // that the timer is unlinked in the same section that clears the tag: no
  // notification can arm it again in between.
  AcquirePriorityLock(&TimerListLock);
  EventRecord* event = LockLiveEvent(Event);
  if (event == nullptr) {
    ReleasePriorityLock(&TimerListLock);
    return EFI_INVALID_PARAMETER;
  }
  if (IsLinked(&event->TimerLink)) UnlinkTimer(event);
  if (IsLinked(&event->RuntimeEntry.Link)) {
    RemoveEntryList(&event->RuntimeEntry.Link);
    MarkUnlinked(&event->RuntimeEntry.Link);
  }
  if (IsLinked(&event->QueueLink)) {
    RemoveEntryList(&event->QueueLink);
    MarkUnlinked(&event->QueueLink);
  }
  if (IsLinked(&event->GroupLink)) {
    RemoveEntryList(&event->GroupLink);
    MarkUnlinked(&event->GroupLink);
    if (ListensToMapChanges(event)) --MapChangeListeners;
  }
  // Cleared under the lock so that no signal can see a half-closed event.
  const UINT8 flags = event->ExtFlags;
  event->Signature = 0;
  --LiveEventCount;
  ReleasePriorityLock(&EventLock);
  ReleasePriorityLock(&TimerListLock);

  if ((flags & kEventHasRegistrations) != 0 && g_DropRegistrations != nullptr) (void)g_DropRegistrations(event);
  return FreePool(event);
}
