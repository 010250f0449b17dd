/*
 * Claims one fixed range of address space and tests addresses against it. g_size doubles as the
 * mapped flag: it is 0 until MapArena succeeds.
 */
#include "host/arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {
namespace {
uint64_t g_size = 0;
}

bool MapArena(uint64_t size) {
  if (g_size != 0) return g_size == size;
  void* p = mmap(reinterpret_cast<void*>(kArenaBase), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint, so a mapping
  // elsewhere is undone.
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != kArenaBase) {
    std::fprintf(stderr, "dxehost: cannot map the arena at 0x%llx (%llu bytes): %s\n",
                 static_cast<unsigned long long>(kArenaBase), static_cast<unsigned long long>(size),
                 std::strerror(errno));
    if (p != MAP_FAILED) munmap(p, size);
    return false;
  }
  g_size = size;
  return true;
}

uint64_t ArenaBase() { return kArenaBase; }
uint64_t ArenaSize() { return g_size; }
bool InArena(uint64_t address, uint64_t length) {
  // Subtracting keeps huge values from wrapping: with 64 MiB mapped and length 8, the last address
  // accepted is 0x43FFFFF8.
  return address >= kArenaBase && length <= g_size && address - kArenaBase <= g_size - length;
}

}  // namespace host
