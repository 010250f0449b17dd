// Shared set-up of the GCD tests: a machine whose memory services and GCD
// maps are up, a recording processor protocol, and map snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/arch_slots.h"
#include "host/machine.h"
#include "memory/gcd.h"

namespace gcdtest {

// Unbacked addresses well above the arena: GCD-only operations there never
// reach the memory map, so nothing is ever allocated in them.
inline constexpr uint64_t kFarBase = 0x100000000ull;

// Memory services and both maps, built from a default machine's list.
void BringUpDefaultMachine(VOID** list_out = nullptr);
// Both maps from any list that the caller built in the arena.
void BringUp(VOID** list);

// A processor protocol that records SetMemoryAttributes and answers with `result`.
struct FakeCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  struct Call {
    uint64_t base, length, attributes;
  };
  std::vector<Call> calls;
  EFI_STATUS result = EFI_SUCCESS;
  FakeCpu();
  void Install();
};

// Snapshots and lookups; each first checks the invariants of both maps.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemoryMap();
std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> IoMap();
std::string Describe(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& map);
EFI_GCD_MEMORY_SPACE_DESCRIPTOR MemoryAt(uint64_t address);
// The descriptors GetMemoryMap returns, and the one holding `address` (or null).
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMemoryMap();
const EFI_MEMORY_DESCRIPTOR* DescriptorAt(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, uint64_t address);

// Asserts both maps keep their invariants.
#define EXPECT_GCD_SOUND()                                    \
  do {                                                        \
    const char* why = "";                                     \
    EXPECT_TRUE(CheckGcdInvariants(&why)) << why;             \
  } while (0)

}  // namespace gcdtest
