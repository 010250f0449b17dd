// How a run on QEMU ends: values written to the isa-debug-exit device
// (iobase 0xF4), which makes QEMU exit with status (value << 1) | 1.
//
// The stage writes one of the kStage* values when it cannot hand over to the
// core, the reset stage one of the kReset* values when it cannot start the
// stage; each failure has its own, so that a script can tell them apart
// without reading the serial log.
#pragma once

// Written by the reset stage's entry code, before any C++ runs.
#define DXE_RESET_NO_LONG_MODE 0x30

#ifndef __ASSEMBLER__

#include "efi/base.h"

inline constexpr UINT16 kQemuDebugExitPort = 0xF4;

// The exit status QEMU reports for a value written to the device.
constexpr int QemuExitStatus(UINT32 value) { return int(((value << 1) | 1) & 0xFF); }

enum StageExit : UINT32 {
  kStageBadStartInfo = 0x20,    // EBX held no PVH start-info record
  kStageNoMemory = 0x21,        // the memory map leaves no room for the stage's allocations
  kStageNoVolume = 0x22,        // no module was passed (-initrd)
  kStageBadVolume = 0x23,       // the module is not a sound firmware volume
  kStageNoCoreFile = 0x24,      // the volume holds no DXE core file
  kStageBadCoreImage = 0x25,    // the core file holds no image the loader accepts
  kStageListTooLarge = 0x26,    // the hand-off list outgrew its buffer
  kStageException = 0x27,       // the stage itself took a processor exception
};

enum ResetExit : UINT32 {
  kResetNoLongMode = DXE_RESET_NO_LONG_MODE,  // the processor cannot run 64-bit code
  kResetNoFwCfg = 0x31,          // no fw_cfg device, or a transfer from it failed
  kResetNoMemoryMap = 0x32,      // fw_cfg holds no sound etc/e820 table
  kResetNoKernel = 0x33,         // no kernel was passed (-kernel)
  kResetBadKernel = 0x34,        // the kernel is not a sound 64-bit x86 ELF executable
  kResetNoPvhEntry = 0x35,       // the kernel has no sound PVH entry note
  kResetNoInitrd = 0x36,         // no initrd was passed (-initrd)
  kResetNoMemory = 0x37,         // RAM cannot hold the kernel's segments or the initrd
  kResetCommandLineTooLong = 0x38,  // the -append text outgrew the reset stage's buffer
  kResetException = 0x39,        // the reset stage itself took a processor exception
};

#endif  // __ASSEMBLER__
