// How a run on QEMU ends: values written to the isa-debug-exit device
// (iobase 0xF4), which makes QEMU exit with status (value << 1) | 1.
//
// The stage writes one of the kStage* values when it cannot hand over to the
// core; each failure has its own, so that a script can tell them apart
// without reading the serial log.
#pragma once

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
