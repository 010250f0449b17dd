// Port I/O and the few processor instructions the stage uses.
#pragma once

#include "efi/base.h"

inline UINT8 InPort8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void OutPort8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void OutPort32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }

struct CpuidRegisters {
  UINT32 Eax, Ebx, Ecx, Edx;
};
inline CpuidRegisters Cpuid(UINT32 leaf) {
  CpuidRegisters r;
  __asm__ volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(0));
  return r;
}

inline UINT64 ReadMsr(UINT32 msr) {
  UINT32 low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return (UINT64(high) << 32) | low;
}

[[noreturn]] inline void HaltForever() {
  for (;;) __asm__ volatile("cli; hlt");
}
