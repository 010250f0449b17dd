// Save and resume of the registers that the UEFI x64 calling convention
// preserves: a non-local return used by image start and Exit. The same
// assembly serves both builds; it uses the Microsoft convention (EFIAPI), and
// the set it saves is a superset of what the host ABI preserves.
#pragma once

#include "efi/base.h"

struct JumpContext {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT32 Mxcsr;
  UINT32 Unused;
  UINT8 Xmm6To15[10][16];
};
static_assert(offsetof(JumpContext, Rip) == 72);
static_assert(offsetof(JumpContext, Mxcsr) == 80);
static_assert(offsetof(JumpContext, Xmm6To15) == 88);
static_assert(sizeof(JumpContext) == 248);

extern "C" {
// Returns 0 when called, and again the value given to ResumeJumpContext.
__attribute__((returns_twice)) UINTN EFIAPI SaveJumpContext(JumpContext* context);
[[noreturn]] void EFIAPI ArchResumeJumpContext(JumpContext* context, UINTN value);
}

// Resumes a saved context; SaveJumpContext then returns `value`.
[[noreturn]] void ResumeJumpContext(JumpContext* context, UINTN value);
