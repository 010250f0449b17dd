// The PVH boot ABI: what the reset stage hands the stage when it enters its
// PVH entry (32-bit protected mode, paging off, EBX = address of the
// start-info record), as QEMU's own PVH boot of a `-kernel` would.
#pragma once

#include "efi/base.h"

inline constexpr UINT32 kPvhStartInfoMagic = 0x336EC578;

// ELF note of type XEN_ELFNOTE_PHYS32_ENTRY (owner "Xen") carries the
// physical address of the 32-bit entry point.
inline constexpr UINT32 kPvhEntryNoteType = 18;

struct PvhStartInfo {
  UINT32 Magic;
  UINT32 Version;  // 1 and above carry the memory map
  UINT32 Flags;
  UINT32 ModuleCount;
  UINT64 ModuleListAddress;
  UINT64 CommandLineAddress;  // NUL-terminated, 0 if none
  UINT64 RsdpAddress;
  UINT64 MemoryMapAddress;
  UINT32 MemoryMapEntries;
  UINT32 Reserved;
};
static_assert(sizeof(PvhStartInfo) == 56);
static_assert(offsetof(PvhStartInfo, ModuleListAddress) == 16);
static_assert(offsetof(PvhStartInfo, MemoryMapAddress) == 40);
static_assert(offsetof(PvhStartInfo, MemoryMapEntries) == 48);

struct PvhModule {
  UINT64 Address;
  UINT64 Size;
  UINT64 CommandLineAddress;
  UINT64 Reserved;
};
static_assert(sizeof(PvhModule) == 32);

// One range of the machine's memory map, with the E820 types.
struct PvhMemoryRange {
  UINT64 Address;
  UINT64 Size;
  UINT32 Type;
  UINT32 Reserved;
};
static_assert(sizeof(PvhMemoryRange) == 24);

inline constexpr UINT32 kE820Ram = 1;
inline constexpr UINT32 kE820Reserved = 2;
inline constexpr UINT32 kE820Acpi = 3;
inline constexpr UINT32 kE820Nvs = 4;
inline constexpr UINT32 kE820Unusable = 5;
