// Dependency expressions: the postfix programs over protocol GUIDs that say
// when a driver may run, and their evaluator.
//
// Rules:
//   - only the dispatcher evaluates, one expression at a time: the evaluator
//     shares one stack between all evaluations and is not reentrant;
//   - an expression is never read past its DepexLength; there is no other
//     cap on its length (evaluation is linear in it, and the stack grows to
//     at most one entry per byte);
//   - a PUSH whose protocol was found once is rewritten in the driver's own
//     copy into kDepexSatisfiedPush and costs no lookup again;
//   - every fault of a malformed expression makes the result FALSE.
#pragma once

#include "dispatcher/driver_record.h"
#include "efi/pi_fv.h"

// The opcodes are EFI_DEP_* of efi/pi_fv.h; BEFORE, AFTER and PUSH are
// followed by a 16-byte GUID. Never on flash: a PUSH whose protocol has
// been found.
inline constexpr UINT8 kDepexSatisfiedPush = 0xFF;

inline constexpr UINTN kDepexGuidOpcodeSize = 1 + sizeof(EFI_GUID);
// The stack starts at, and grows by, this many one-byte entries.
inline constexpr UINTN kDepexStackGrowth = 4096;

// Sets Before/After/OrderTargetGuid and Dependent/Unrequested from the first
// opcode of DepexCopy. A BEFORE or AFTER whose GUID is cut short by
// DepexLength keeps its flag with an all-zero target, so it is never
// evaluated and names no file. A driver without an expression is Dependent.
void ClassifyDepex(DriverRecord* driver);

// TRUE when the driver may be dispatched now. Drivers without an expression
// wait until every required architectural protocol has arrived.
BOOLEAN EvaluateDepex(DriverRecord* driver);

// The shared stack, exposed for tests: start, end (one past the
// allocation) and top (next free entry).
struct DepexStackState {
  BOOLEAN* Start;
  BOOLEAN* End;
  BOOLEAN* Top;
};
extern DepexStackState DepexStack;

[[nodiscard]] EFI_STATUS PushDepexValue(BOOLEAN value);
[[nodiscard]] EFI_STATUS PopDepexValue(BOOLEAN* value);
