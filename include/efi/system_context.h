// The processor state an interrupt or exception handler receives on x86-64
// (the CPU architectural protocol hands a pointer to it as SystemContext), in
// the order UEFI defines.
#pragma once

#include "efi/base.h"

// The processor state saved on entry, in the order UEFI defines.
struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Bytes[512];
};
static_assert(sizeof(EFI_FX_SAVE_STATE_X64) == 512);

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2];  // base, limit
  UINT64 Idtr[2];  // base, limit
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 640);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == 680);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == 848);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
