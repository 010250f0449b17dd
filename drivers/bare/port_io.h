// Port I/O for the bare back-ends.
#pragma once

#include "efi/base.h"

inline UINT8 InPort8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void OutPort8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void OutPort32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }

inline bool InterruptsEnabled() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags)::"memory");
  return (flags & 0x200) != 0;
}
inline void DisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }
inline void EnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
