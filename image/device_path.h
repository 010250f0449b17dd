// Device path routines shared by the image services, the protocol database
// and the dispatcher: validity, size, copy and join, and a pool resize.
//
// Rules: paths from callers are checked before anything walks them; a node
// whose length is below 4 or an end node whose length is not 4 makes the
// whole path invalid. Buffers returned here are EfiBootServicesData pool
// that the caller frees.
#pragma once

#include "efi/device_path.h"

// TRUE when the path is a run of nodes of length >= 4 ended by an
// end-of-path node of length 4, all within MaxSize bytes (0: no limit).
BOOLEAN CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 MaxSize);
// Bytes of the path including its end node; 0 for a missing or invalid path.
UINT64 MeasureDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool copy of a valid path, or null.
EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool path holding `first` without its end node followed by `second`, or
// null when either is invalid or the pool is exhausted. A missing path
// counts as the empty path.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* first,
                                          const EFI_DEVICE_PATH_PROTOCOL* second);
// A zeroed pool buffer of NewSize bytes holding the first min(OldSize, NewSize)
// bytes of OldBuffer, which is freed; null (OldBuffer untouched) on failure.
VOID* GrowPoolBuffer(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
