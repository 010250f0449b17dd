/*
 * Decides whether a driver may be dispatched by running its dependency expression over a stack of
 * booleans. ClassifyDepex turns the first opcode into flags that EvaluateDepex relies on, so it
 * has to come first. A FALSE result can be remembered in the driver record with the chains of the
 * failed lookups, and then stands until a protocol arrives on one of them. The stack block is kept
 * between runs, which only reset its top.
 */
#include "dispatcher/depex.h"

#include "base/memory_routines.h"
#include "common/arch_slots.h"
#include "handle/handle.h"
#include "memory/memory.h"

constinit DepexStackState DepexStack = {nullptr, nullptr, nullptr};

namespace {

// Replaces the stack by one kDepexStackGrowth entries larger.
EFI_STATUS GrowDepexStack() {
  // Before the first push all three pointers are null, so both sizes are 0 and the first block
  // holds 4096 entries; the next one holds 8192.
  const UINTN old_size = UINTN(DepexStack.End - DepexStack.Start);
  const UINTN used = UINTN(DepexStack.Top - DepexStack.Start);
  VOID* block = nullptr;
  if (AllocatePool(EfiBootServicesData, old_size + kDepexStackGrowth, &block) != EFI_SUCCESS || block == nullptr) {
    // The old stack is still untouched here, so a failed allocation loses no entries.
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN* start = static_cast<BOOLEAN*>(block);
  if (DepexStack.Start != nullptr) {
    CopyMem(start, DepexStack.Start, used);
    (void)FreePool(DepexStack.Start);
  }
  DepexStack.Start = start;
  DepexStack.End = start + old_size + kDepexStackGrowth;
  DepexStack.Top = start + used;
  return EFI_SUCCESS;
}

bool AllArchProtocolsPresent() {
  for (UINTN i = 0; i < kRequiredArchProtocolCount; ++i) {
    if (!RequiredArchProtocols[i].Present) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS PushDepexValue(BOOLEAN value) {
  if (DepexStack.Top == DepexStack.End) {
    const EFI_STATUS status = GrowDepexStack();
    if (status != EFI_SUCCESS) return status;
  }
  *DepexStack.Top++ = value;
  return EFI_SUCCESS;
}

EFI_STATUS PopDepexValue(BOOLEAN* value) {
  if (DepexStack.Top == DepexStack.Start) return EFI_ACCESS_DENIED;
  *value = *--DepexStack.Top;
  return EFI_SUCCESS;
}

void ClassifyDepex(DriverRecord* driver) {
  driver->DepexWaitKnown = FALSE;
  driver->Before = FALSE;
  driver->After = FALSE;
  driver->Dependent = FALSE;
  driver->Unrequested = FALSE;
  FillZero(&driver->OrderTargetGuid, sizeof(driver->OrderTargetGuid));
  if (driver->DepexCopy == nullptr || driver->DepexLength == 0) {
    driver->Dependent = TRUE;
    return;
  }
  const UINT8 first = driver->DepexCopy[0];
  if (first == EFI_DEP_SOR) {
    driver->Unrequested = TRUE;
  } else {
    driver->Dependent = TRUE;
  }
  if (first == EFI_DEP_BEFORE || first == EFI_DEP_AFTER) {
    if (first == EFI_DEP_BEFORE) {
      driver->Before = TRUE;
    } else {
      driver->After = TRUE;
    }
    if (driver->DepexLength >= kDepexGuidOpcodeSize) {
      CopyMem(&driver->OrderTargetGuid, driver->DepexCopy + 1, sizeof(EFI_GUID));
    }
  }
}

namespace {

// Runs the expression. Every lookup that finds nothing adds its chain to
// `missing`; `settled` is cleared when the result may change without an
// arrival (the stack could not grow).
BOOLEAN RunDepex(DriverRecord* driver, UINT64* missing, bool* settled) {
  DepexStack.Top = DepexStack.Start;
  UINT8* const depex = driver->DepexCopy;
  const UINTN length = driver->DepexLength;
  BOOLEAN a = FALSE;
  BOOLEAN b = FALSE;
  const auto push = [settled](BOOLEAN value) {
    if (PushDepexValue(value) == EFI_SUCCESS) return true;
    *settled = false;
    return false;
  };
  // Example: PUSH A, PUSH B, AND, END takes 36 bytes. With only A installed the stack goes TRUE,
  // then TRUE FALSE, then FALSE, and the chain of B lands in the mask; the next run looks up B
  // alone.
  for (UINTN at = 0; at < length;) {
    const UINT8 op = depex[at];
    switch (op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR:
        // These opcodes are accepted only as the first byte. EvaluateDepex turns BEFORE and AFTER
        // drivers away earlier, so in practice SOR is the one skipped here.
        if (at != 0) return FALSE;
        at += 1;
        continue;
      case EFI_DEP_PUSH:
      case kDepexSatisfiedPush: {
        // The offset is below length, so the subtraction cannot wrap. A PUSH with 16 bytes left,
        // opcode included, lacks the last byte of its GUID and fails.
        if (length - at < kDepexGuidOpcodeSize) return FALSE;
        BOOLEAN found = TRUE;
        if (op == EFI_DEP_PUSH) {
          EFI_GUID guid;
          // The GUID follows a one-byte opcode and may be unaligned, so it is copied out before
          // use.
          CopyMem(&guid, depex + at + 1, sizeof(guid));
          VOID* interface = nullptr;
          found = LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? TRUE : FALSE;
          if (found) {
            depex[at] = kDepexSatisfiedPush;
          } else {
            *missing |= ProtocolChainMask(&guid);
          }
        }
        if (!push(found)) return FALSE;
        at += kDepexGuidOpcodeSize;
        continue;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        // An operator with too few operands on the stack ends the run as FALSE.
        if (PopDepexValue(&a) != EFI_SUCCESS || PopDepexValue(&b) != EFI_SUCCESS) return FALSE;
        if (!push(op == EFI_DEP_AND ? BOOLEAN(a && b) : BOOLEAN(a || b))) return FALSE;
        break;
      case EFI_DEP_NOT:
        if (PopDepexValue(&a) != EFI_SUCCESS) return FALSE;
        if (!push(a ? FALSE : TRUE)) return FALSE;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (!push(op == EFI_DEP_TRUE ? TRUE : FALSE)) return FALSE;
        break;
      case EFI_DEP_END:
        return PopDepexValue(&a) == EFI_SUCCESS ? a : FALSE;
      default:
        return FALSE;
    }
    at += 1;
  }
  // Running out of bytes without an END is FALSE, even with TRUE on the stack.
  return FALSE;
}

}  // namespace

BOOLEAN EvaluateDepex(DriverRecord* driver) {
  if (driver->Before || driver->After) return FALSE;
  if (driver->DepexCopy == nullptr) return AllArchProtocolsPresent() ? TRUE : FALSE;

  // The result depends only on the lookups of the PUSHes not yet satisfied:
  // while none of their protocols arrived, they fail again, nothing is
  // rewritten and the result is the last one.
  if (driver->DepexWaitKnown && !ProtocolsArrivedSince(driver->DepexWaitChains, driver->DepexWaitSince)) {
    return FALSE;
  }
  driver->DepexWaitKnown = FALSE;
  // Taken before the run, so that a protocol arriving while it is under way counts as newer than
  // the result.
  const UINT64 since = ProtocolArrivalCount;
  // A lookup made while the database is busy answers "not found" whatever
  // is installed: such a result is not kept.
  bool settled = DatabaseLock.State == LockState::Released;
  UINT64 missing = 0;
  const BOOLEAN result = RunDepex(driver, &missing, &settled);
  if (!result && settled) {
    driver->DepexWaitChains = missing;
    driver->DepexWaitSince = since;
    driver->DepexWaitKnown = TRUE;
  }
  return result;
}
