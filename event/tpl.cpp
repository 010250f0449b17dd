// Task priority levels and notification dispatch.
#include "event/tpl.h"

#include "arch/arch.h"
#include "common/arch_slots.h"
#include "event/event_record.h"

constinit EFI_TPL ActiveTpl = TPL_APPLICATION;
constinit UINT64 PendingLevels = 0;
// Heads are made empty by InitializeNotifyQueues (start-up, before the first
// event exists); at load they are zero, which no code walks.
constinit LIST_ENTRY NotifyQueue[kNotifyQueueCount] = {};
constinit PriorityLock EventLock = MakePriorityLock(TPL_HIGH_LEVEL);

void InitializeNotifyQueues() {
  for (LIST_ENTRY& head : NotifyQueue) InitializeListHead(&head);
  PendingLevels = 0;
}

void QueueNotification(EventRecord* event) {
  if (IsLinked(&event->QueueLink)) RemoveEntryList(&event->QueueLink);
  InsertTailList(&NotifyQueue[event->NotifyTpl], &event->QueueLink);
  PendingLevels |= UINT64(1) << event->NotifyTpl;
}

INT32 TopSetBit(UINT64 value) {
  if (value == 0) return -1;
  UINT32 high = UINT32(value >> 32);
  if (high != 0) return 32 + (31 - __builtin_clz(high));
  return 31 - __builtin_clz(UINT32(value));
}

VOID EFIAPI StopOnHeldLock() { ArchHalt("a priority lock was acquired while it was held"); }

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) { return RaiseLevel(NewTpl); }

VOID EFIAPI RestoreTPL(EFI_TPL NewTpl) { RestoreLevel(NewTpl); }

namespace {

using tpl_detail::LevelsAbove;
using tpl_detail::PendingMask;

// Empties queue `level`. Entered and left with EventLock held; the lock is
// released around every notification so that higher levels preempt it.
// Of the services' calling convention, like DispatchPendingAbove.
VOID EFIAPI DrainQueue(UINT32 level) {
  LIST_ENTRY* head = &NotifyQueue[level];
  while (!IsListEmpty(head)) {
    EventRecord* event = CONTAINER_OF(head->ForwardLink, EventRecord, QueueLink);
    RemoveEntryList(&event->QueueLink);
    MarkUnlinked(&event->QueueLink);
    if (event->Type & EVT_NOTIFY_SIGNAL) event->PendingSignals = 0;
    EFI_EVENT_NOTIFY notify = event->NotifyFunction;
    VOID* context = event->NotifyContext;
    // The release restores `level`, running anything that became due above it.
    ReleasePriorityLock(&EventLock);
    notify(event, context);
    AcquirePriorityLock(&EventLock);
  }
}

}  // namespace

VOID EFIAPI DispatchPendingAbove(EFI_TPL NewTpl) {
  const UINT64 mask = LevelsAbove(NewTpl);
  for (;;) {
    // The mask is read afresh on every pass, so that a level that became
    // pending meanwhile is served first.
    UINT64 pending;
    while ((pending = PendingMask() & mask) != 0) {
      const UINT32 level = UINT32(TopSetBit(pending));
      ActiveTpl = level;
      if (level < TPL_HIGH_LEVEL) SetInterruptEnable(TRUE);
      AcquirePriorityLock(&EventLock);
      // Only levels below 32 ever get a queue; a stray bit above is dropped.
      if (level < kNotifyQueueCount) DrainQueue(level);
      PendingLevels &= ~(UINT64(1) << level);
      ReleasePriorityLock(&EventLock);
    }
    // As in RestoreLevel: the level drops, then the mask is looked at again.
    ActiveTpl = NewTpl;
    tpl_detail::InterruptFence();
    if ((PendingMask() & mask) == 0) return;
  }
}
