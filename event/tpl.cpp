// Task priority levels and notification dispatch.
#include "event/tpl.h"

#include "arch/arch.h"
#include "core/arch_slots.h"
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

EFI_TPL CurrentTpl() { return ActiveTpl; }

void StopOnHeldLock() { ArchHalt("a priority lock was acquired while it was held"); }

void SetInterruptEnable(BOOLEAN Enable) {
  EFI_CPU_ARCH_PROTOCOL* cpu = CpuArch;
  if (cpu == nullptr) return;
  if (!Enable) {
    cpu->DisableInterrupt(cpu);
    return;
  }
  if (EFI_SMM_BASE2_PROTOCOL* smm = SmmBase2; smm != nullptr) {
    BOOLEAN in_smram = FALSE;
    if (EFI_ERROR(smm->InSmm(smm, &in_smram)) || in_smram) return;
  }
  cpu->EnableInterrupt(cpu);
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL old = ActiveTpl;
  if (NewTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL && CpuArch != nullptr) SetInterruptEnable(FALSE);
  ActiveTpl = NewTpl;
  return old;
}

namespace {

using tpl_detail::LevelsAbove;
using tpl_detail::PendingMask;

// Empties queue `level`. Entered and left with EventLock held; the lock is
// released around every notification so that higher levels preempt it.
void DrainQueue(UINT32 level) {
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

VOID EFIAPI RestoreTPL(EFI_TPL NewTpl) {
  const UINT64 mask = LevelsAbove(NewTpl);
  for (;;) {
    // The mask is read once per pass: interrupts may be on here, and an
    // interrupt between two reads could empty it, leaving no level to serve.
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
    ActiveTpl = NewTpl;
    // An interrupt that came after the last look at the mask, while the old
    // level was still current, may have queued work above NewTpl that its
    // own restore could not run; look once more now that NewTpl is current.
    // From here on an interrupt's restore returns to NewTpl and runs it.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if ((PendingMask() & mask) == 0) break;
  }
  if (NewTpl < TPL_HIGH_LEVEL) SetInterruptEnable(TRUE);
}

