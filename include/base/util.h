// Small freestanding utilities: min/max, alignment, bit scans, placement
// construction and container-of. Core code has no standard library.
#pragma once

#include "efi/base.h"

template <typename T>
constexpr T Min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T Max(T a, T b) { return a < b ? b : a; }

// Alignment helpers; `align` must be a power of two.
constexpr UINT64 AlignDown(UINT64 v, UINT64 align) { return v & ~(align - 1); }
constexpr UINT64 AlignUp(UINT64 v, UINT64 align) { return (v + align - 1) & ~(align - 1); }
constexpr bool IsAligned(UINT64 v, UINT64 align) { return (v & (align - 1)) == 0; }
constexpr bool IsPowerOfTwo(UINT64 v) { return v != 0 && (v & (v - 1)) == 0; }

inline constexpr UINT64 kPageSize = 4096;
inline constexpr UINT64 kPageShift = 12;
constexpr UINT64 PagesToBytes(UINT64 pages) { return pages << kPageShift; }
constexpr UINT64 BytesToPages(UINT64 bytes) { return (bytes >> kPageShift) + ((bytes & (kPageSize - 1)) ? 1 : 0); }

// Index of the highest set bit, or -1 for 0.
constexpr INT32 HighBitSet64(UINT64 v) { return v == 0 ? -1 : 63 - __builtin_clzll(v); }
// Index of the lowest set bit, or -1 for 0.
constexpr INT32 LowBitSet64(UINT64 v) { return v == 0 ? -1 : __builtin_ctzll(v); }

// a + b without wrapping past 2^64: false if the sum would overflow.
constexpr bool AddFits(UINT64 a, UINT64 b, UINT64* sum) { return !__builtin_add_overflow(a, b, sum); }

template <typename T>
inline T* AddressToPointer(UINT64 address) { return reinterpret_cast<T*>(static_cast<uintptr_t>(address)); }
template <typename T>
inline UINT64 PointerToAddress(const T* p) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(p)); }

// The record that embeds `member` at the given field: the fixed distance from
// an embedded link or interface back to the start of its record.
#define CONTAINER_OF(ptr, Type, member) \
  (reinterpret_cast<Type*>(reinterpret_cast<UINT8*>(ptr) - offsetof(Type, member)))

// Placement construction without <new>: a distinct overload so that it never
// collides with the standard one in host code that includes both.
struct PlacementTag {};
inline constexpr PlacementTag kPlace{};
inline void* operator new(size_t, void* where, PlacementTag) noexcept { return where; }
