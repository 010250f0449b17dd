// x86-64 port I/O, for the code that runs on the machine itself (the
// stages and the bare back-ends; the core goes through arch/).
#pragma once

#include "efi/base.h"

inline UINT8 InPort8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline UINT16 InPort16(UINT16 port) {
  UINT16 value;
  __asm__ volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline UINT32 InPort32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void OutPort8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void OutPort16(UINT16 port, UINT16 value) { __asm__ volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
inline void OutPort32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
