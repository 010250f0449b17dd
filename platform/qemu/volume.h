// Finding the DXE core's image in the firmware volume QEMU passed as a module.
//
// The volume comes from outside: every offset and size read from it is
// checked against the bytes the module really has before it is followed.
// Only what the stage needs is read: the volume header, the file headers up
// to the core's file, and the core file's sections up to its image.
#pragma once

#include "efi/base.h"
#include "platform/qemu/exit_codes.h"

// Why the stage cannot go on; Reason is null when nothing is wrong. Offset
// is the volume offset of the header at fault, when there is one.
struct StageFault {
  StageExit Code;
  const char* Reason;
  UINT64 Offset;
};

struct CoreImage {
  EFI_GUID FileName;       // the core file's name, its ModuleName in the hand-off list
  const UINT8* Image;      // the PE32 or TE section's data
  UINT64 ImageSize;
  UINT64 VolumeLength;     // FvLength of the volume
};

// Vets the volume at `volume` (of which `available` bytes exist) and finds
// the first DXE core file in it and that file's PE32 or TE section.
StageFault FindCoreImage(const VOID* volume, UINT64 available, CoreImage* found);
