// The reset stage's view of memory: the memory map it hands the PVH kernel,
// made from QEMU's etc/e820 table, and the checks and placement of what it
// loads (the kernel's segments where they ask to be, the initrd as high as
// RAM below 4 GiB allows).
#pragma once

#include "efi/base.h"
#include "platform/qemu/fw_cfg.h"
#include "platform/qemu/pvh_kernel.h"
#include "platform/qemu/start_info.h"

// The legacy window of every PC: video memory and the BIOS area, never RAM
// to a kernel whatever the e820 table says.
inline constexpr UINT64 kLegacyWindowStart = 0xA0000;
inline constexpr UINT64 kLegacyWindowEnd = 0x100000;
inline constexpr UINT64 kResetPageSize = 0x1000;

// The start-info memory map: the table's entries, RAM with the legacy
// window and the flash [flash_base, 4 GiB) cut out of it, and those two
// added as reserved, sorted by address. Empty entries are left out. Returns
// the number of ranges, or 0 when they outgrow `capacity`.
UINT32 BuildMemoryMap(const E820Entry* table, UINT32 count, UINT64 flash_base, PvhMemoryRange* map, UINT32 capacity);

// Every segment of the kernel lies in RAM ranges of the map and clear of
// [0, reserved_end), the reset stage's own memory (page 0 included).
ResetFault CheckSegments(const PvhKernel& kernel, const PvhMemoryRange* map, UINT32 count, UINT64 reserved_end);

// The highest page-aligned base below 4 GiB at which `size` bytes lie in
// one RAM range, clear of the kernel's segments and of [0, reserved_end);
// 0 when there is none.
UINT64 PlaceInitrd(UINT64 size, const PvhKernel& kernel, const PvhMemoryRange* map, UINT32 count,
                   UINT64 reserved_end);
