// The QEMU command line's -append text, which the stage passes on to the
// DXE phase as the data of a GUID extension record (NUL-terminated ASCII).
// Drivers find it with the hand-off list the core publishes.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID kQemuCommandLineGuid = MakeGuid("3B1F6C2E-8A4D-4E97-B05C-7D21E9A4F6B3");
