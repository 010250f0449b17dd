// Port I/O (base/x64_io.h) and the few other processor instructions the stages use.
#pragma once

#include "base/x64_io.h"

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
