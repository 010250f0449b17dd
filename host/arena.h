// The host machine's "physical memory": one read-write-execute mapping at a
// fixed address, identity mapped (an EFI_PHYSICAL_ADDRESS is a pointer).
#pragma once

#include <cstdint>

namespace host {

inline constexpr uint64_t kArenaBase = 0x40000000;  // below 2 GiB, clear of the sanitizers' shadow
inline constexpr uint64_t kDefaultArenaSize = 64ull << 20;

// Maps the arena (once per process; a second call with the same size is a
// no-op). Returns false with a message on stderr if the address is taken.
bool MapArena(uint64_t size = kDefaultArenaSize);
uint64_t ArenaBase();
uint64_t ArenaSize();
bool InArena(uint64_t address, uint64_t length = 1);

}  // namespace host
