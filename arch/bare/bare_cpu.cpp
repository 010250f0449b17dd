// The real processor: inline assembly for the firmware build.
#include "arch/arch.h"
#include "arch/jump_context.h"

// The "memory" clobber here and in ArchDisableInterrupts keeps the compiler from moving loads and
// stores across the flag change, so accesses meant to run with interrupts off stay between the two
// calls.
void ArchEnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
void ArchDisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }

// RFLAGS can be copied to a register only by way of the stack. The mask 0x200 is bit 9, the
// interrupt flag: flags of 0x246 give true, 0x46 gives false.
bool ArchInterruptsEnabled() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags)::"memory");
  return (flags & 0x200) != 0;
}

// Both instructions must stay in one asm statement. The processor takes no maskable interrupt
// until the instruction after sti has begun, so a pending tick wakes the hlt instead of slipping
// in before it and leaving the processor asleep.
void ArchWaitForInterrupt() { __asm__ volatile("sti; hlt" ::: "memory"); }

void ArchReadIdtr(IA32_DESCRIPTOR* idtr) { __asm__ volatile("sidt %0" : "=m"(*idtr)); }
void ArchWriteIdtr(const IA32_DESCRIPTOR* idtr) { __asm__ volatile("lidt %0" ::"m"(*idtr)); }

UINT16 ArchReadCs() {
  UINT16 cs;
  __asm__ volatile("movw %%cs, %0" : "=r"(cs));
  return cs;
}

// The register number is part of the instruction encoding, so each index needs its own case. An
// index without a case reads as 0, and ArchWriteCr ignores it.
UINT64 ArchReadCr(UINT32 index) {
  UINT64 v = 0;
  switch (index) {
    case 0: __asm__ volatile("movq %%cr0, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("movq %%cr2, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("movq %%cr3, %0" : "=r"(v)); break;
    case 4: __asm__ volatile("movq %%cr4, %0" : "=r"(v)); break;
    case 8: __asm__ volatile("movq %%cr8, %0" : "=r"(v)); break;
    default: break;
  }
  return v;
}

void ArchWriteCr(UINT32 index, UINT64 v) {
  switch (index) {
    case 0: __asm__ volatile("movq %0, %%cr0" ::"r"(v) : "memory"); break;
    case 2: __asm__ volatile("movq %0, %%cr2" ::"r"(v) : "memory"); break;
    case 3: __asm__ volatile("movq %0, %%cr3" ::"r"(v) : "memory"); break;
    case 4: __asm__ volatile("movq %0, %%cr4" ::"r"(v) : "memory"); break;
    case 8: __asm__ volatile("movq %0, %%cr8" ::"r"(v) : "memory"); break;
    default: break;
  }
}

// DR4 and DR5 have no case and read as 0: they are only aliases of DR6 and DR7, and touching them
// faults when CR4.DE is set.
UINT64 ArchReadDr(UINT32 index) {
  UINT64 v = 0;
  switch (index) {
    case 0: __asm__ volatile("movq %%dr0, %0" : "=r"(v)); break;
    case 1: __asm__ volatile("movq %%dr1, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("movq %%dr2, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("movq %%dr3, %0" : "=r"(v)); break;
    case 6: __asm__ volatile("movq %%dr6, %0" : "=r"(v)); break;
    case 7: __asm__ volatile("movq %%dr7, %0" : "=r"(v)); break;
    default: break;
  }
  return v;
}

void ArchWriteDr(UINT32 index, UINT64 v) {
  switch (index) {
    case 0: __asm__ volatile("movq %0, %%dr0" ::"r"(v)); break;
    case 1: __asm__ volatile("movq %0, %%dr1" ::"r"(v)); break;
    case 2: __asm__ volatile("movq %0, %%dr2" ::"r"(v)); break;
    case 3: __asm__ volatile("movq %0, %%dr3" ::"r"(v)); break;
    case 6: __asm__ volatile("movq %0, %%dr6" ::"r"(v)); break;
    case 7: __asm__ volatile("movq %0, %%dr7" ::"r"(v)); break;
    default: break;
  }
}

// ECX is loaded for every leaf, so a leaf that has subleaves never sees a leftover register value.
CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r;
  __asm__ volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(subleaf));
  return r;
}

UINT64 ArchReadMsr(UINT32 index) {
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  // The cast comes before the shift because a 32-bit value cannot be shifted by 32. With hi = 1
  // and lo = 2 the result is 0x100000002.
  return UINT64(hi) << 32 | lo;
}

void ArchWriteMsr(UINT32 index, UINT64 value) {
  __asm__ volatile("wrmsr" ::"c"(index), "a"(UINT32(value)), "d"(UINT32(value >> 32)) : "memory");
}

UINT64 ArchReadTsc() {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return UINT64(hi) << 32 | lo;
}

// The area must be 16-byte aligned or the instruction faults. It is passed only as an address, so
// the "memory" clobber is what tells the compiler that its contents change.
void ArchFxSave(VOID* area) { __asm__ volatile("fxsave64 (%0)" ::"r"(area) : "memory"); }

UINT8 ArchIoRead8(UINT16 port) {
  UINT8 v;
  // The "Nd" constraint lets a constant port below 256 be encoded in the instruction; other ports
  // go through DX.
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void ArchIoWrite8(UINT16 port, UINT8 v) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
UINT16 ArchIoRead16(UINT16 port) {
  UINT16 v;
  __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void ArchIoWrite16(UINT16 port, UINT16 v) { __asm__ volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
UINT32 ArchIoRead32(UINT16 port) {
  UINT32 v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void ArchIoWrite32(UINT16 port, UINT32 v) { __asm__ volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

UINT32 ArchCompareExchange32(volatile UINT32* target, UINT32 expected, UINT32 desired) {
  return __sync_val_compare_and_swap(target, expected, desired);
}
UINT64 ArchCompareExchange64(volatile UINT64* target, UINT64 expected, UINT64 desired) {
  return __sync_val_compare_and_swap(target, expected, desired);
}
void ArchPause() { __asm__ volatile("pause"); }

namespace {
// Works by polling, so it can run with interrupts off. Each byte waits until the transmitter can
// take it, since writing earlier could overwrite a byte not yet sent. The text must not be null.
void WriteCom1(const char* text) {
  for (; *text != 0; ++text) {
    while ((ArchIoRead8(kCom1LineStatusPort) & kLineStatusTransmitEmpty) == 0) ArchPause();
    ArchIoWrite8(kCom1TransmitPort, UINT8(*text));
  }
}
}  // namespace

// On the machine nobody else can observe the reason: it goes to COM1, the
// core's one text channel, before the processor stops.
void ArchHalt(const char* reason) {
  // Done before the message, so that no interrupt handler runs while the text is being sent.
  ArchDisableInterrupts();
  if (reason != nullptr) {
    WriteCom1("DXE core halted: ");
    WriteCom1(reason);
    WriteCom1("\n");
  }
  // An NMI can end a hlt even with interrupts masked, so the loop halts again and the function
  // never returns.
  for (;;) __asm__ volatile("cli; hlt");
}

void ResumeJumpContext(JumpContext* context, UINTN value) { ArchResumeJumpContext(context, value); }
