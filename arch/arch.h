// The one interface to the processor and the legacy serial port.
//
// Two implementations are chosen at link time: arch/bare (inline assembly,
// firmware build) and arch/host (an emulation that tests observe and steer,
// see arch/host/host_cpu.h). Core code reaches the processor only through
// these functions.
#pragma once

#include "efi/base.h"

struct __attribute__((packed)) IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(IA32_DESCRIPTOR) == 10);

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};

// Interrupt flag.
void ArchEnableInterrupts();
void ArchDisableInterrupts();
bool ArchInterruptsEnabled();
// Enables interrupts and waits for one (sti; hlt). Used by idle loops.
void ArchWaitForInterrupt();

// Descriptor tables and segment selectors.
void ArchReadIdtr(IA32_DESCRIPTOR* idtr);
void ArchWriteIdtr(const IA32_DESCRIPTOR* idtr);
UINT16 ArchReadCs();

// Control and debug registers; `index` selects CRn (0, 2, 3, 4, 8) or DRn (0-7).
UINT64 ArchReadCr(UINT32 index);
void ArchWriteCr(UINT32 index, UINT64 value);
UINT64 ArchReadDr(UINT32 index);
void ArchWriteDr(UINT32 index, UINT64 value);

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf);
UINT64 ArchReadMsr(UINT32 index);
void ArchWriteMsr(UINT32 index, UINT64 value);
UINT64 ArchReadTsc();

// Saves the x87/SSE state into a 512-byte, 16-byte-aligned area.
void ArchFxSave(VOID* area);

// I/O ports.
UINT8 ArchIoRead8(UINT16 port);
void ArchIoWrite8(UINT16 port, UINT8 value);
UINT16 ArchIoRead16(UINT16 port);
void ArchIoWrite16(UINT16 port, UINT16 value);
UINT32 ArchIoRead32(UINT16 port);
void ArchIoWrite32(UINT16 port, UINT32 value);

// Locked compare-exchange: returns the value found at `target`; the store
// happened iff that equals `expected`.
UINT32 ArchCompareExchange32(volatile UINT32* target, UINT32 expected, UINT32 desired);
UINT64 ArchCompareExchange64(volatile UINT64* target, UINT64 expected, UINT64 desired);
void ArchPause();

// Stops the processor for good. `reason` says why, for whoever can observe it
// (the host platform prints it; the bare processor just halts).
[[noreturn]] void ArchHalt(const char* reason);

// Legacy COM1 registers.
inline constexpr UINT16 kCom1TransmitPort = 0x3F8;
inline constexpr UINT16 kCom1LineStatusPort = 0x3FD;
inline constexpr UINT8 kLineStatusTransmitEmpty = 0x20;

// Architectural MSRs that the core reads.
inline constexpr UINT32 kMsrApicBase = 0x1B;
inline constexpr UINT32 kMsrX2ApicId = 0x802;
inline constexpr UINT64 kApicBaseX2ApicEnable = 1ull << 10;

// Exception entry stubs (arch/bare/exception_entry.S): 32 stubs of
// kExceptionStubSize bytes, one per vector, and the template of the stub that
// returns from a HOOK_AFTER vector's earlier handler.
inline constexpr UINT32 kExceptionStubSize = 15;

struct StubDescriptor {
  UINT64 Stubs;              // the first of 32 entry stubs
  UINT64 StubSize;           // kExceptionStubSize
  UINT64 HookAfterTemplate;  // the 15-byte template copied into AfterHookStub
};

// The entry stubs of this build.
StubDescriptor ExceptionStubs();
