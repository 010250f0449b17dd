// The x86-64 descriptor-table formats the stages and the bare CPU driver
// build: a 16-byte IDT gate and the operand of LGDT/LIDT/SIDT.
#pragma once

#include "efi/base.h"

struct IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16);

struct __attribute__((packed)) DescriptorRegister {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(DescriptorRegister) == 10);

// A present ring-0 64-bit interrupt gate to `handler` in code segment `selector`.
constexpr IdtGate InterruptGate(UINT64 handler, UINT16 selector) {
  return {UINT16(handler), selector, 0, 0x8E, UINT16(handler >> 16), UINT32(handler >> 32), 0};
}
