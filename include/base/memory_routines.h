// Base memory routines used everywhere in the core. In the firmware build
// they also satisfy the memcpy/memmove/memset/memcmp calls that the compiler
// emits for structure copies and initialisation.
#pragma once

#include "efi/base.h"

// Copies `length` bytes, correctly when the ranges overlap; returns destination.
VOID* CopyMem(VOID* destination, const VOID* source, UINTN length);
VOID FillZero(VOID* buffer, UINTN length);
VOID SetMem(VOID* buffer, UINTN length, UINT8 value);
// The wide forms fill `length` bytes with repeated 16/32/64-bit values;
// `length` must be a multiple of the value's width.
VOID SetMem16(VOID* buffer, UINTN length, UINT16 value);
VOID SetMem32(VOID* buffer, UINTN length, UINT32 value);
VOID SetMem64(VOID* buffer, UINTN length, UINT64 value);
// Difference of the first pair of unequal bytes taken as unsigned values, or 0.
INTN CompareBytes(const VOID* a, const VOID* b, UINTN length);

// Boot services slots 41 and 42: nothing for a length of 0, and CopyMem does
// nothing when source and destination are equal.
VOID EFIAPI BootCopyMem(VOID* destination, VOID* source, UINTN length);
VOID EFIAPI BootSetMem(VOID* buffer, UINTN size, UINT8 value);
