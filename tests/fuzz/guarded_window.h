// A window at the start of the host arena for a hand-off list under fuzzing:
// the list is copied kGuard bytes in, and everything around it stays
// poisoned, so that AddressSanitizer reports any read outside the input.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "host/arena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOB_FUZZ_ASAN 1
#endif
#endif
#if !defined(HOB_FUZZ_ASAN) && defined(__SANITIZE_ADDRESS__)
#define HOB_FUZZ_ASAN 1
#endif
#ifdef HOB_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fuzz_window {

// 64 KiB of guard before the list and the rest of a 256 KiB window after it.
constexpr uint64_t kGuard = 0x10000;
constexpr uint64_t kWindow = 0x40000;
constexpr size_t kMaxInput = kWindow - 2 * kGuard;

// The window, mapped and poisoned on first use.
inline uint8_t* Window() {
  static uint8_t* window = nullptr;
  if (window == nullptr) {
    if (!host::MapArena()) std::abort();
    window = reinterpret_cast<uint8_t*>(host::ArenaBase());
    POISON(window, kWindow);
  }
  return window;
}

}  // namespace fuzz_window
