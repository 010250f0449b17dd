// Port I/O (base/x64_io.h) and the interrupt flag, for the bare back-ends.
#pragma once

#include "base/x64_io.h"

inline bool InterruptsEnabled() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags)::"memory");
  return (flags & 0x200) != 0;
}
inline void DisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }
inline void EnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
