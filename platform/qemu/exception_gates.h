// The 32-vector IDT each QEMU stage installs over its own exception stubs
// (16 bytes each, in vector order), so that a fault in the stage itself is
// reported instead of resetting the machine.
#pragma once

#include "base/util.h"
#include "base/x64_descriptors.h"
#include "efi/base.h"

inline constexpr UINT32 kStageVectorCount = 32;
inline constexpr UINT32 kStageStubSize = 16;

// Points gate n at stubs + n * kStageStubSize (a ring-0 interrupt gate in
// the current code segment) and loads the table.
inline void InstallExceptionGates(IdtGate (&idt)[kStageVectorCount], const UINT8* stubs) {
  UINT16 cs;
  __asm__ volatile("movw %%cs, %0" : "=r"(cs));
  for (UINT32 n = 0; n < kStageVectorCount; ++n) {
    const UINT64 handler = PointerToAddress(stubs) + n * kStageStubSize;
    idt[n] = InterruptGate(handler, cs);
  }
  const DescriptorRegister idtr = {UINT16(sizeof(idt) - 1), PointerToAddress(idt)};
  __asm__ volatile("lidt %0" ::"m"(idtr));
}
