// Image sources: the bytes of an image file named by a device path, asked in
// a fixed order of a firmware volume, a simple file system, a load-file-2
// device (never for a boot selection) and a load-file device.
//
// Rules: every interface found is another driver's code, called with no
// lock held; what those drivers hand back (buffers, sizes, file information)
// is checked before it is used. The buffer returned is EfiBootServicesData
// pool that the caller frees.
#pragma once

#include "efi/device_path.h"

// The file's bytes in a new pool buffer and their count, or null (*FileSize
// 0) when no source yields the file. *AuthenticationStatus is what a
// firmware volume reported, 0 for every other source.
VOID* ReadImageFromPath(BOOLEAN BootPolicy, const EFI_DEVICE_PATH_PROTOCOL* FilePath, UINT64* FileSize,
                        UINT32* AuthenticationStatus);
