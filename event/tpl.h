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

#include "core/arch_slots.h"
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
// tpl.cpp; read here by the inline lock paths).
extern EFI_TPL ActiveTpl;
extern UINT64 PendingLevels;

namespace tpl_detail {
// Bits level+1 .. 63.
constexpr UINT64 LevelsAbove(EFI_TPL level) { return level >= 63 ? 0 : ~UINT64(0) << (level + 1); }
// One read of the mask that the compiler may neither repeat nor merge: the
// timer interrupt changes it between any two instructions.
inline UINT64 PendingMask() { return __atomic_load_n(&PendingLevels, __ATOMIC_RELAXED); }
// A lock must never look held while the level is still below it, nor the
// level drop while it still looks held: the interrupt reads both.
inline void LevelFence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
// Whether raising and restoring must go through the CPU protocol.
inline bool InterruptsManaged() { return CpuArch != nullptr; }
}  // namespace tpl_detail

// Stops the machine: a lock was acquired while held. It halts through the
// processor layer directly; reporting a status code would call a driver
// with a lock held twice, which is itself unsafe.
[[noreturn, gnu::cold, gnu::noinline]] void StopOnHeldLock();

// The lock operations are inline: every service takes a lock, and without
// a CPU protocol to call and with nothing pending, a raise or a restore is
// a compare and a store. Everything else takes the full RaiseTPL/RestoreTPL.
//
// The two halves that need no call are also offered on their own, for fast
// paths that must not call anything (a call makes a service save registers
// on every entry): each returns false when the caller still has work to do.

// Acquires the lock when that needs no RaiseTPL; false, with nothing done,
// when it does.
[[nodiscard]] inline bool AcquirePriorityLockWithoutCall(PriorityLock* lock) {
  if (lock->State == LockState::Acquired) StopOnHeldLock();
  const EFI_TPL old = ActiveTpl;
  if (lock->LockTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL && tpl_detail::InterruptsManaged()) return false;
  ActiveTpl = lock->LockTpl;
  tpl_detail::LevelFence();
  lock->ReturnTpl = old;
  lock->State = LockState::Acquired;
  return true;
}

// Releases the lock; false when the caller must still call RestoreTPL(old)
// to run what became due or to go through the CPU protocol.
[[nodiscard]] inline bool ReleasePriorityLockWithoutCall(PriorityLock* lock, EFI_TPL* old_out) {
  const EFI_TPL old = lock->ReturnTpl;
  *old_out = old;
  lock->State = LockState::Released;
  tpl_detail::LevelFence();
  if (tpl_detail::InterruptsManaged()) return false;
  ActiveTpl = old;
  tpl_detail::LevelFence();
  // The mask is read after the level is back at `old`: work queued before
  // that, or by an interrupt just before the store whose own restore could
  // not run it, is still in the mask; work queued later is run by the
  // restore of the interrupt that queued it. The mask is mostly empty, so
  // that case is tested first.
  const UINT64 pending = tpl_detail::PendingMask();
  return pending == 0 || (pending & tpl_detail::LevelsAbove(old)) == 0;
}

inline void AcquirePriorityLock(PriorityLock* lock) {
  if (AcquirePriorityLockWithoutCall(lock)) return;
  const EFI_TPL old = RaiseTPL(lock->LockTpl);
  tpl_detail::LevelFence();
  lock->ReturnTpl = old;
  lock->State = LockState::Acquired;
}

[[nodiscard]] inline EFI_STATUS TryAcquirePriorityLock(PriorityLock* lock) {
  if (lock->State == LockState::Acquired) return EFI_ACCESS_DENIED;
  AcquirePriorityLock(lock);
  return EFI_SUCCESS;
}

inline void ReleasePriorityLock(PriorityLock* lock) {
  EFI_TPL old;
  if (!ReleasePriorityLockWithoutCall(lock, &old)) RestoreTPL(old);
}

void SetInterruptEnable(BOOLEAN Enable);
INT32 TopSetBit(UINT64 value);

// The current level.
EFI_TPL CurrentTpl();
