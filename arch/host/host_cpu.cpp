/*
 * Emulates the processor in one global record, g_HostCpu: most register and port accesses become
 * loads and stores of its fields. MSRs and CPUID leaves live in small tables that the Host setters
 * fill and the Arch readers search, with zero for an entry that was not set. Compare-exchange,
 * pause, FXSAVE and the context jump run on the real processor. Serial output, idle waits and
 * halts also pass through hooks in the record. HostCpuReset clears those hooks, so it has to run
 * before they are installed.
 */
#include "arch/host/host_cpu.h"

#include "arch/jump_context.h"
#include "base/memory_routines.h"

HostCpu g_HostCpu;

// Declared by hand and called only when DXE_HAS_ASAN is defined, so a build without the sanitizer
// needs no such symbol.
extern "C" void __asan_handle_no_return();
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call.
#define DXE_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DXE_HAS_ASAN 1
#endif
#endif

void HostCpuReset() {
  // Has to come first, as it would erase the values set below.
  FillZero(const_cast<HostCpu*>(&g_HostCpu), sizeof(g_HostCpu));
  g_HostCpu.Cs = 0x38;
  g_HostCpu.Cr[0] = 0x80010033;  // PG, WP, NE, ET, MP, PE
  g_HostCpu.Cr[4] = 0x00000668;  // OSXMMEXCPT, OSFXSR, MCE, PAE, DE
  // With a step of 0 the counter would stand still, and a loop waiting for it to advance would not
  // end.
  g_HostCpu.TscStep = 1;
  // The value contains kLineStatusTransmitEmpty (0x60 & 0x20 = 0x20), so code that polls the line
  // status before sending does not spin forever.
  g_HostCpu.Ports[kCom1LineStatusPort] = 0x60;  // transmitter holding and shift registers empty
}

// Searches the whole table for the index before using the first free slot, so an index never
// occupies two slots.
void HostSetMsr(UINT32 index, UINT64 value) {
  HostMsr* free_slot = nullptr;
  for (HostMsr& m : g_HostCpu.Msr) {
    if (m.Used && m.Index == index) {
      m.Value = value;
      return;
    }
    if (!m.Used && free_slot == nullptr) free_slot = &m;
  }
  // ArchHalt does not return, so the store below always has a slot. The 33rd distinct index ends
  // here.
  if (free_slot == nullptr) ArchHalt("host cpu: MSR table full");
  *free_slot = HostMsr{index, true, value};
}

// Leaf and subleaf together form the key: a value set for subleaf 0 is not found when subleaf 1 is
// asked for.
void HostSetCpuid(UINT32 leaf, UINT32 subleaf, CpuidResult value) {
  HostCpuidLeaf* free_slot = nullptr;
  for (HostCpuidLeaf& c : g_HostCpu.Cpuid) {
    if (c.Used && c.Leaf == leaf && c.Subleaf == subleaf) {
      c.Value = value;
      return;
    }
    if (!c.Used && free_slot == nullptr) free_slot = &c;
  }
  if (free_slot == nullptr) ArchHalt("host cpu: CPUID table full");
  *free_slot = HostCpuidLeaf{leaf, subleaf, true, value};
}

void ArchEnableInterrupts() { HostEnableInterrupts(); }

void ArchDisableInterrupts() { HostDisableInterrupts(); }

bool ArchInterruptsEnabled() { return g_HostCpu.InterruptsEnabled; }

void ArchWaitForInterrupt() {
  ++g_HostCpu.IdleCount;
  // A host timer sleeps until its next tick; without one nothing would wake
  // a sleep, so the wait is a pause and the caller polls.
  if (g_HostCpu.WaitForInterrupt) {
    g_HostCpu.WaitForInterrupt();
    return;
  }
  // Enabling also calls the InterruptWindow hook, which gives a tick that arrived while masked its
  // chance to be delivered.
  ArchEnableInterrupts();
  __builtin_ia32_pause();
}

void ArchReadIdtr(IA32_DESCRIPTOR* idtr) { *idtr = g_HostCpu.Idtr; }
void ArchWriteIdtr(const IA32_DESCRIPTOR* idtr) { g_HostCpu.Idtr = *idtr; }
UINT16 ArchReadCs() { return g_HostCpu.Cs; }

// The array covers CR0 to CR8. A larger index reads as 0 and its write is dropped, so neither
// reaches past the array.
UINT64 ArchReadCr(UINT32 index) { return index < 9 ? g_HostCpu.Cr[index] : 0; }
void ArchWriteCr(UINT32 index, UINT64 value) {
  if (index < 9) g_HostCpu.Cr[index] = value;
}
UINT64 ArchReadDr(UINT32 index) { return index < 8 ? g_HostCpu.Dr[index] : 0; }
void ArchWriteDr(UINT32 index, UINT64 value) {
  if (index < 8) g_HostCpu.Dr[index] = value;
}

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf) {
  for (const HostCpuidLeaf& c : g_HostCpu.Cpuid) {
    if (c.Used && c.Leaf == leaf && c.Subleaf == subleaf) return c.Value;
  }
  return CpuidResult{0, 0, 0, 0};
}

UINT64 ArchReadMsr(UINT32 index) {
  for (const HostMsr& m : g_HostCpu.Msr) {
    if (m.Used && m.Index == index) return m.Value;
  }
  return 0;
}
// Goes through the setter, so a first write to an index takes a slot and can halt when the table
// is full.
void ArchWriteMsr(UINT32 index, UINT64 value) { HostSetMsr(index, value); }

// Returns the value from before the step: after a reset, successive reads give 0, 1, 2.
UINT64 ArchReadTsc() {
  UINT64 now = g_HostCpu.Tsc;
  g_HostCpu.Tsc += g_HostCpu.TscStep;
  return now;
}

void ArchFxSave(VOID* area) { __builtin_ia32_fxsave64(area); }

UINT8 ArchIoRead8(UINT16 port) { return g_HostCpu.Ports[port]; }
void ArchIoWrite8(UINT16 port, UINT8 value) {
  if (port == kCom1TransmitPort) {
    if (g_HostCpu.Com1Length < kHostCom1Capacity) g_HostCpu.Com1[g_HostCpu.Com1Length] = value;
    // Counts bytes beyond the capacity too, so the length can exceed the buffer and must be
    // clamped before it is used to read Com1.
    ++g_HostCpu.Com1Length;
    if (g_HostCpu.SerialSink) g_HostCpu.SerialSink(value);
    return;
  }
  g_HostCpu.Ports[port] = value;
}
UINT16 ArchIoRead16(UINT16 port) {
  // Little-endian: 0x34 at the port and 0x12 at the next give 0x1234. The cast wraps port 0xFFFF
  // to 0, which keeps the index inside the array.
  return UINT16(g_HostCpu.Ports[port] | g_HostCpu.Ports[UINT16(port + 1)] << 8);
}
void ArchIoWrite16(UINT16 port, UINT16 value) {
  // Written bytewise through ArchIoWrite8, so a wide write that covers the COM1 transmit port
  // still reaches the capture buffer and the sink.
  ArchIoWrite8(port, UINT8(value));
  ArchIoWrite8(UINT16(port + 1), UINT8(value >> 8));
}
UINT32 ArchIoRead32(UINT16 port) {
  return UINT32(ArchIoRead16(port)) | UINT32(ArchIoRead16(UINT16(port + 2))) << 16;
}
void ArchIoWrite32(UINT16 port, UINT32 value) {
  ArchIoWrite16(port, UINT16(value));
  ArchIoWrite16(UINT16(port + 2), UINT16(value >> 16));
}

UINT32 ArchCompareExchange32(volatile UINT32* target, UINT32 expected, UINT32 desired) {
  return __sync_val_compare_and_swap(target, expected, desired);
}
UINT64 ArchCompareExchange64(volatile UINT64* target, UINT64 expected, UINT64 desired) {
  return __sync_val_compare_and_swap(target, expected, desired);
}
void ArchPause() { __builtin_ia32_pause(); }

void ArchHalt(const char* reason) {
  // Set directly instead of through HostDisableInterrupts, so a halt does not raise
  // InterruptDisableCount.
  g_HostCpu.InterruptsEnabled = false;
  // The halt handler unwinds every handler the processor is inside.
  g_HostCpu.InterruptNesting = 0;
  // Both counters are cleared before the handler is called, because control does not come back
  // here afterwards.
  g_HostCpu.ExceptionNesting = 0;
  if (g_HostCpu.HaltHandler) g_HostCpu.HaltHandler(reason);
  // No platform to return to: stop the process in a way a debugger shows.
  __builtin_trap();
}

void ResumeJumpContext(JumpContext* context, UINTN value) {
#if defined(DXE_HAS_ASAN)
  // The jump abandons the frames in between; tell the sanitizer.
  __asan_handle_no_return();
#endif
  ArchResumeJumpContext(context, value);
}
