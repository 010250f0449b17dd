// Task priority levels, notification dispatch and priority locks.
//
// Rules for priority locks:
//   - a lock is a raised-priority section: acquire raises to its LockTpl,
//     release restores the level of the acquire, and that restore runs every
//     notification that became due meanwhile;
//   - locks are not re-entrant: release a lock before calling anything that
//     may take it again. A second acquire of a held lock would overwrite the
//     level to return to and leave the caller raised for good, so it stops
//     the machine with a reason (TryAcquirePriorityLock is the way to ask);
//   - taking a different lock while holding one is allowed.
#pragma once

#include "common/arch_slots.h"
#include "efi/base.h"

enum class LockState : UINT32 { Released = 1, Acquired = 2 };

struct PriorityLock {
  EFI_TPL LockTpl;
  EFI_TPL ReturnTpl;
  LockState State;
};

constexpr PriorityLock MakePriorityLock(EFI_TPL level) { return PriorityLock{level, TPL_APPLICATION, LockState::Released}; }

// Boot services.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);

// The current level and the levels with queued notifications (owned by
// tpl.cpp; read here by the inline level changes).
extern EFI_TPL ActiveTpl;
extern UINT64 PendingLevels;

// The current level.
inline EFI_TPL CurrentTpl() { return ActiveTpl; }
INT32 TopSetBit(UINT64 value);

// The two functions the inline lock operations call are of the services'
// calling convention (EFIAPI): on the host a call from a service into the
// host's own convention, even one that is never taken, makes the service
// save ten vector registers on every entry.

// Stops the machine: a lock was acquired while held. It halts through the
// processor layer directly; reporting a status code would call a driver
// with a lock held twice, which is itself unsafe.
[[noreturn, gnu::cold, gnu::noinline]] VOID EFIAPI StopOnHeldLock();

// Runs every notification queued above NewTpl, highest level first, and
// leaves the level at NewTpl.
VOID EFIAPI DispatchPendingAbove(EFI_TPL NewTpl);

namespace tpl_detail {
// Bits level+1 .. 63.
constexpr UINT64 LevelsAbove(EFI_TPL level) { return level >= 63 ? 0 : ~UINT64(0) << (level + 1); }
// The timer interrupt (on the host, a signal) may queue work between any two
// instructions: the mask is read once per look, and the compiler may not
// move the level's stores across the looks at it.
inline UINT64 PendingMask() { return __atomic_load_n(&PendingLevels, __ATOMIC_RELAXED); }
inline void InterruptFence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
}  // namespace tpl_detail

// The level changes, inline so that a lock costs no call while no CPU
// protocol is installed and nothing is pending; RaiseTPL and RestoreTPL are
// these and nothing more.

inline void SetInterruptEnable(BOOLEAN Enable) {
  EFI_CPU_ARCH_PROTOCOL* const cpu = CpuArch;
  if (cpu == nullptr) return;
  if (!Enable) {
    cpu->DisableInterrupt(cpu);
    return;
  }
  if (EFI_SMM_BASE2_PROTOCOL* const smm = SmmBase2; smm != nullptr) {
    BOOLEAN in_smram = FALSE;
    if (EFI_ERROR(smm->InSmm(smm, &in_smram)) || in_smram) return;
  }
  cpu->EnableInterrupt(cpu);
}

inline EFI_TPL RaiseLevel(EFI_TPL NewTpl) {
  const EFI_TPL old = ActiveTpl;
  if (NewTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) SetInterruptEnable(FALSE);
  ActiveTpl = NewTpl;
  tpl_detail::InterruptFence();
  return old;
}

inline void RestoreLevel(EFI_TPL NewTpl) {
  // The level drops first and the mask is looked at after: an interrupt
  // before the drop queues work that this look finds, and one after it
  // returns to NewTpl and runs its work itself.
  ActiveTpl = NewTpl;
  tpl_detail::InterruptFence();
  if ((tpl_detail::PendingMask() & tpl_detail::LevelsAbove(NewTpl)) != 0) DispatchPendingAbove(NewTpl);
  if (NewTpl < TPL_HIGH_LEVEL) SetInterruptEnable(TRUE);
}

inline void AcquirePriorityLock(PriorityLock* lock) {
  if (lock->State == LockState::Acquired) StopOnHeldLock();
  lock->ReturnTpl = RaiseLevel(lock->LockTpl);
  lock->State = LockState::Acquired;
}

[[nodiscard]] inline EFI_STATUS TryAcquirePriorityLock(PriorityLock* lock) {
  if (lock->State == LockState::Acquired) return EFI_ACCESS_DENIED;
  AcquirePriorityLock(lock);
  return EFI_SUCCESS;
}

inline void ReleasePriorityLock(PriorityLock* lock) {
  lock->State = LockState::Released;
  tpl_detail::InterruptFence();
  RestoreLevel(lock->ReturnTpl);
}
