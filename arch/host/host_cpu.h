// The emulated processor of the host build. Tests and the host platform read
// and set this state directly; core code sees it only through arch/arch.h.
#pragma once

#include "arch/arch.h"

inline constexpr UINT32 kHostMsrSlots = 32;
inline constexpr UINT32 kHostCpuidSlots = 16;
inline constexpr UINT32 kHostCom1Capacity = 1u << 16;

struct HostMsr {
  UINT32 Index;
  bool Used;
  UINT64 Value;
};

struct HostCpuidLeaf {
  UINT32 Leaf;
  UINT32 Subleaf;
  bool Used;
  CpuidResult Value;
};

// Called for every byte written to the COM1 transmit register, in addition to
// the capture buffer (dxehost sends them to standard output).
typedef void (*HostSerialSink)(UINT8 byte);
// Called by ArchHalt; must not return (the host platform unwinds to where it
// entered the core).
typedef void (*HostHaltHandler)(const char* reason);
// Called when interrupts become enabled, so that a host timer can deliver a
// tick that arrived while they were masked. It is of the services' calling
// convention (EFIAPI), as the host services' interrupt enable that calls it
// is: a call from there into the host's own convention would save ten vector
// registers on every enable.
typedef void(EFIAPI* HostInterruptWindow)();
// Called by ArchWaitForInterrupt in place of its own short pause: enables
// interrupts and sleeps until at least one has been taken (sti; hlt).
typedef void (*HostWaitForInterrupt)();

struct HostCpu {
  // Read by the host timer's signal handler: volatile, and fenced on every change.
  volatile bool InterruptsEnabled;
  // How many interrupt (tick) and exception handlers the processor is inside
  // (changed with atomic operations: handlers nest). A halt leaves them all,
  // so ArchHalt sets both to 0.
  UINT32 InterruptNesting;
  UINT32 ExceptionNesting;
  UINT32 InterruptEnableCount;   // transitions from disabled to enabled
  UINT32 InterruptDisableCount;  // transitions from enabled to disabled
  IA32_DESCRIPTOR Idtr;
  UINT16 Cs;
  UINT64 Cr[9];
  UINT64 Dr[8];
  HostMsr Msr[kHostMsrSlots];
  HostCpuidLeaf Cpuid[kHostCpuidSlots];
  UINT64 Tsc;
  UINT64 TscStep;  // added to Tsc after every read, so time moves
  UINT8 Ports[65536];
  UINT8 Com1[kHostCom1Capacity];
  UINT32 Com1Length;  // bytes captured (the buffer keeps the first kHostCom1Capacity)
  HostSerialSink SerialSink;
  HostHaltHandler HaltHandler;
  HostInterruptWindow InterruptWindow;
  HostWaitForInterrupt WaitForInterrupt;
  UINT32 IdleCount;  // calls of ArchWaitForInterrupt
};

// The single emulated processor.
extern HostCpu g_HostCpu;

// The interrupt flag's changes, inline so that both ArchEnableInterrupts and
// the host services' EFIAPI entries reach them without a call.
inline void HostEnableInterrupts() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (!g_HostCpu.InterruptsEnabled) ++g_HostCpu.InterruptEnableCount;
  g_HostCpu.InterruptsEnabled = true;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (g_HostCpu.InterruptWindow) g_HostCpu.InterruptWindow();
}

inline void HostDisableInterrupts() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (g_HostCpu.InterruptsEnabled) ++g_HostCpu.InterruptDisableCount;
  g_HostCpu.InterruptsEnabled = false;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Returns the processor to its power-on state (interrupts off, TSC 0, empty
// capture, no MSRs or CPUID leaves set). Hooks are cleared too.
void HostCpuReset();
void HostSetMsr(UINT32 index, UINT64 value);
void HostSetCpuid(UINT32 leaf, UINT32 subleaf, CpuidResult value);
