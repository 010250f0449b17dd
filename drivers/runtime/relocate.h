// Moving a loaded runtime image to the virtual address the operating system
// gave it, by the fixup log the core's loader wrote when it placed the image.
#pragma once

#include "efi/base.h"

// Adds (new_base - base) to every fixup of the PE32, PE32+ or TE image that
// lies at `base` (`size` bytes) whose value is still the one recorded in
// `log`: the value the loader wrote. A fixup the image changed since (a
// pointer the driver converted itself) is left alone. Every read stays
// within the image and within the log's size, which the relocation
// directory fixes (8 bytes per entry). EFI_LOAD_ERROR, with nothing
// changed, when the headers or the relocation directory do not hold
// together; EFI_UNSUPPORTED for a fixup type other than those the loader
// logs (nothing changed either: the directory is checked before any write).
EFI_STATUS RelocateImageForRuntime(UINT64 base, UINT64 size, UINT64 new_base, const VOID* log);
