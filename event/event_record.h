// The event record and the state shared by the three parts of the events
// subsystem (priority levels, events, timers). Private to event/: other
// subsystems use event/event.h and event/tpl.h.
#pragma once

#include "base/list.h"
#include "efi/protocol/arch.h"
#include "event/tpl.h"

inline constexpr UINT64 kEventSignature = Tag64("evnt");

// ExtFlags bits.
inline constexpr UINT8 kEventHasGroup = 0x01;
inline constexpr UINT8 kEventHasRegistrations = 0x02;

// An EFI_EVENT is the address of this record. Field order is fixed: tools and
// debuggers read it, and the queue, group and timer links are reached from the
// record by fixed offsets.
struct EventRecord {
  UINT64 Signature;
  UINT32 Type;
  UINT32 PendingSignals;    // 0 while not signalled, 1 once signalled
  LIST_ENTRY GroupLink;     // in SignalEventList; forward link 0 when not on it
  EFI_TPL NotifyTpl;        // 0 for events without notification
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID* NotifyContext;
  EFI_GUID EventGroup;      // all zero without a group
  LIST_ENTRY QueueLink;     // in NotifyQueue[NotifyTpl]; forward link 0 when not queued
  UINT8 ExtFlags;
  EFI_RUNTIME_EVENT_ENTRY RuntimeEntry;  // linked into the runtime list for EVT_RUNTIME only
  LIST_ENTRY TimerLink;     // in PendingTimers; forward link 0 when not armed
  UINT64 DueTime;           // absolute system time, 100 ns units
  UINT64 Period;            // 0 for a one-shot timer
};
static_assert(offsetof(EventRecord, Type) == 8);
static_assert(offsetof(EventRecord, PendingSignals) == 12);
static_assert(offsetof(EventRecord, GroupLink) == 16);
static_assert(offsetof(EventRecord, NotifyTpl) == 32);
static_assert(offsetof(EventRecord, NotifyFunction) == 40);
static_assert(offsetof(EventRecord, NotifyContext) == 48);
static_assert(offsetof(EventRecord, EventGroup) == 56);
static_assert(offsetof(EventRecord, QueueLink) == 72);
static_assert(offsetof(EventRecord, ExtFlags) == 88);
static_assert(offsetof(EventRecord, RuntimeEntry) == 96);
static_assert(offsetof(EventRecord, TimerLink) == 152);
static_assert(offsetof(EventRecord, DueTime) == 168);
static_assert(offsetof(EventRecord, Period) == 176);
static_assert(sizeof(EventRecord) == 184);

inline constexpr UINT32 kNotifyQueueCount = 32;

// Guards NotifyQueue, PendingLevels, SignalEventList and every event's
// signal state and links.
extern PriorityLock EventLock;
// The notification queues, one per level, oldest first, and the mask of the
// levels that have had an event queued since they were last emptied.
extern LIST_ENTRY NotifyQueue[kNotifyQueueCount];
extern UINT64 PendingLevels;
extern EFI_TPL ActiveTpl;

// Empties the 32 queues and the pending mask.
void InitializeNotifyQueues();
// Puts the event's notification at the tail of its level's queue (moving it
// there if already queued) and marks the level pending. EventLock held.
void QueueNotification(EventRecord* event);

// The record behind an EFI_EVENT, or null when the address does not hold a
// live event. Only the tag is read.
inline EventRecord* EventFromHandle(EFI_EVENT event) {
  if (event == nullptr) return nullptr;
  EventRecord* rec = static_cast<EventRecord*>(event);
  return rec->Signature == kEventSignature ? rec : nullptr;
}
