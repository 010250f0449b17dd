// Processor exception reporting: the core's own handlers for vectors 0 to 31
// from the start of start-up, before memory exists, until a CPU driver
// replaces them.
//
// Rules:
//   - the handlers run with interrupts disabled and touch no lock but the two
//     spin locks here (ExceptionReportLock, each vector's HookLock), so they
//     work from any processor at any moment;
//   - a report goes to COM1 through SerialDebugPrint and then the processor
//     stops for good, unless the vector was handed off as HOOK_BEFORE (the
//     earlier handler then gets the unchanged frame) or a callback is set;
//   - a fault inside a report never waits for the report lock: the processor
//     that holds it prints the new fault without the image line and stops;
//     a fault of a vector inside its own callback is reported, not handed to
//     the callback again.
#pragma once

#include "arch/arch.h"
#include "efi/protocol/arch.h"
#include "efi/system_context.h"

// What the entry builds on its stack: the context and two words that only
// the handler and the entry use. The entry places it so that FxSaveState is
// 16-byte aligned.
struct ExceptionContext {
  EFI_SYSTEM_CONTEXT_X64 System;
  UINT64 ExceptionDataFlag;  // 1: leave the error code on the stack when chaining
  UINT64 ChainTarget;        // non-zero: jump there instead of IRETQ
};
static_assert(offsetof(ExceptionContext, ExceptionDataFlag) == 856);
static_assert(offsetof(ExceptionContext, ChainTarget) == 864);
static_assert(sizeof(ExceptionContext) == 872);

inline constexpr UINT32 kExceptionVectorCount = 32;
// Vectors 8, 10, 11, 12, 13, 14 and 17, for which the processor pushes an error code.
inline constexpr UINT32 ErrorCodeVectors = 0x27D00;
inline constexpr UINT32 kHookAttributeNone = 0xFFFFFFFF;

constexpr bool HasErrorCode(UINTN vector) { return vector < 32 && ((ErrorCodeVectors >> vector) & 1) != 0; }

// Spin lock values.
inline constexpr UINT64 kSpinLockFree = 1;
inline constexpr UINT64 kSpinLockHeld = 2;

struct ExceptionVectorRecord {
  UINT64 HookLock;
  UINT32 OwnerApicId;
  UINT32 HookAttribute;
  UINT64 PreviousHandler;
  // The interrupted frame, kept while the earlier handler of a HOOK_AFTER vector runs.
  UINT64 SavedSs, SavedRsp, SavedRflags, SavedCs, SavedRip, SavedExceptionData;
  UINT8 AfterHookStub[16];
};
static_assert(offsetof(ExceptionVectorRecord, OwnerApicId) == 8);
static_assert(offsetof(ExceptionVectorRecord, HookAttribute) == 12);
static_assert(offsetof(ExceptionVectorRecord, PreviousHandler) == 16);
static_assert(offsetof(ExceptionVectorRecord, SavedExceptionData) == 64);
static_assert(offsetof(ExceptionVectorRecord, AfterHookStub) == 72);
static_assert(sizeof(ExceptionVectorRecord) == 88);

// A 64-bit interrupt gate.
struct IA32_IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 TypeAttributes;
  UINT16 OffsetMid;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IA32_IDT_GATE) == 16);
static_assert(offsetof(IA32_IDT_GATE, TypeAttributes) == 5);
static_assert(offsetof(IA32_IDT_GATE, OffsetHigh) == 8);

inline constexpr UINT8 kInterruptGateType = 0x8E;  // present, privilege 0, 64-bit interrupt gate

extern ExceptionVectorRecord ExceptionVectorTable[kExceptionVectorCount];
extern volatile UINT64 ExceptionReportLock;
extern EFI_CPU_INTERRUPT_HANDLER ExceptionCallbacks[kExceptionVectorCount];
extern UINT32 HandledVectorCount;

// The local APIC ID of the processor that holds ExceptionReportLock, or
// kNoProcessor. A report entered while the same processor holds the lock is
// a fault inside that processor's own report (the image scan reading a page
// that is not present): it must neither wait for the lock, which would spin
// forever, nor scan again, which would fault again.
inline constexpr UINT32 kNoProcessor = 0xFFFFFFFF;
extern volatile UINT32 ExceptionReportOwner;

// The memory the image scan may read, [ExceptionScanBase, ExceptionScanLimit):
// a scan that starts outside it, or reaches below it, ends as one that
// reaches address 0. A board has memory wherever the scan goes (the whole
// address space); the host platform has none outside its arena and narrows
// the window to it.
extern UINT64 ExceptionScanBase;
extern UINT64 ExceptionScanLimit;

// The first thing start-up does once the list is proven: reads the vector
// hand-off record of the list, fills
// ExceptionVectorTable and installs the handlers for the vectors the IDT holds.
void SetUpExceptionHandlers(VOID* hand_off_list);

// Installs the stubs for vectors 0 to count - 1 into the IDT at `idt`.
void InstallExceptionHandlers(IA32_IDT_GATE* idt, const StubDescriptor* descriptor, UINT32 count);

// Called by the entry with the saved context; decides between report,
// chaining and stopping.
extern "C" VOID EFIAPI HandleException(UINTN vector, ExceptionContext* context);

// The register dump and the image that holds RIP, on COM1.
void PrintProcessorState(UINTN vector, const EFI_SYSTEM_CONTEXT_X64* context);

// Name of a vector, as the report prints it.
const CHAR8* ExceptionName(UINTN vector);
