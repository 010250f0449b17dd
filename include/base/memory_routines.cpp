/*
 * Copies, fills and compares raw memory, moving eight bytes at a time and finishing the remainder
 * bytewise. Copies choose a direction from how the ranges overlap, and fills widen their value to
 * a 64-bit pattern for one shared loop. The boot-service entries and, on the firmware target, the
 * C library names are thin wrappers over these routines, which keep no state.
 */
#include "base/memory_routines.h"

namespace {

// Word accesses at any alignment that the compiler may not assume to follow
// the type rules of the surrounding code.
typedef UINT64 __attribute__((aligned(1), may_alias)) Word;

// Each word is loaded whole before it is stored, so a destination below the source works even when
// they are under 8 bytes apart.
void CopyForward(UINT8* d, const UINT8* s, UINTN n) {
  for (; n >= 8; n -= 8, d += 8, s += 8) *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
  for (; n != 0; --n) *d++ = *s++;
}

// With d = s + 1 and n = 10, the first word moves bytes 2 to 9 and overwrites no source byte below
// 3; bytes 1 and 0 follow singly.
void CopyBackward(UINT8* d, const UINT8* s, UINTN n) {
  d += n;
  s += n;
  for (; n >= 8; n -= 8) {
    d -= 8;
    s -= 8;
    *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
  }
  for (; n != 0; --n) *--d = *--s;
}

void FillWords(UINT8* d, UINTN n, UINT64 pattern) {
  for (; n >= 8; n -= 8, d += 8) *reinterpret_cast<Word*>(d) = pattern;
  // Low bytes go first, matching the little-endian word stores, so a 12-byte fill with 0x11223344
  // ends in 44 33 22 11.
  for (UINTN i = 0; i < n; ++i) d[i] = UINT8(pattern >> (8 * i));
}

}  // namespace

VOID* CopyMem(VOID* destination, const VOID* source, UINTN length) {
  UINT8* d = static_cast<UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  // A destination that starts inside the source must be written from the end.
  if (d > s && d < s + length) {
    CopyBackward(d, s, length);
  } else if (d != s) {
    CopyForward(d, s, length);
  }
  return destination;
}

VOID FillZero(VOID* buffer, UINTN length) { FillWords(static_cast<UINT8*>(buffer), length, 0); }

VOID SetMem(VOID* buffer, UINTN length, UINT8 value) {
  // The multiplication repeats the byte without carries: 0xAB becomes 0xABABABABABABABAB.
  FillWords(static_cast<UINT8*>(buffer), length, 0x0101010101010101ull * value);
}

VOID SetMem16(VOID* buffer, UINTN length, UINT16 value) {
  FillWords(static_cast<UINT8*>(buffer), length, 0x0001000100010001ull * value);
}

VOID SetMem32(VOID* buffer, UINTN length, UINT32 value) {
  FillWords(static_cast<UINT8*>(buffer), length, 0x0000000100000001ull * value);
}

VOID SetMem64(VOID* buffer, UINTN length, UINT64 value) { FillWords(static_cast<UINT8*>(buffer), length, value); }

INTN CompareBytes(const VOID* a, const VOID* b, UINTN length) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != y[i]) return INTN(x[i]) - INTN(y[i]);
  }
  return 0;
}

VOID EFIAPI BootCopyMem(VOID* destination, VOID* source, UINTN length) {
  if (length == 0 || destination == source) return;
  CopyMem(destination, source, length);
}

VOID EFIAPI BootSetMem(VOID* buffer, UINTN size, UINT8 value) {
  if (size == 0) return;
  SetMem(buffer, size, value);
}

#if defined(_WIN32)
// The firmware build has no C library: the compiler's implicit calls land here.
extern "C" {
void* memcpy(void* d, const void* s, size_t n) { return CopyMem(d, s, n); }
void* memmove(void* d, const void* s, size_t n) { return CopyMem(d, s, n); }
void* memset(void* d, int c, size_t n) {
  SetMem(d, n, UINT8(c));
  return d;
}
// The difference lies between -255 and 255, so narrowing to int keeps its sign.
int memcmp(const void* a, const void* b, size_t n) { return int(CompareBytes(a, b, n)); }
}
#endif
