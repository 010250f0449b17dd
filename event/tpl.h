// Task priority levels, notification dispatch and priority locks.
//
// Rules for priority locks:
//   - a lock is a raised-priority section: acquire raises to its LockTpl,
//     release restores the level of the acquire, and that restore runs every
//     notification that became due meanwhile;
//   - locks are not re-entrant: release a lock before calling anything that
//     may take it again;
//   - taking a different lock while holding one is allowed.
#pragma once

#include "efi/base.h"

enum class LockState : UINT32 { Released = 1, Acquired = 2 };

struct PriorityLock {
  EFI_TPL LockTpl;
  EFI_TPL ReturnTpl;
  LockState State;
};

constexpr PriorityLock MakePriorityLock(EFI_TPL level) { return PriorityLock{level, TPL_APPLICATION, LockState::Released}; }

void AcquirePriorityLock(PriorityLock* lock);
[[nodiscard]] EFI_STATUS TryAcquirePriorityLock(PriorityLock* lock);
void ReleasePriorityLock(PriorityLock* lock);

// Boot services.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);

void SetInterruptEnable(BOOLEAN Enable);
INT32 TopSetBit(UINT64 value);

// The current level.
EFI_TPL CurrentTpl();
