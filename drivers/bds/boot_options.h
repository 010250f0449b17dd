// Booting the Boot#### load options in BootOrder's order, and the platform's
// own options for a machine whose variables hold none yet.
#pragma once

#include "efi/device_path.h"

// LoadImage for an image the BDS means to start, with the BDS as its
// parent. An image the security policy lets load but not start
// (EFI_SECURITY_VIOLATION) is unloaded again, and *image is null whenever
// the status is an error.
EFI_STATUS LoadImageToStart(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source, UINTN size,
                            EFI_HANDLE* image);

// Whether `image` is still loaded after its StartImage returned: a driver
// that returned success stays, and with it the load options it was given.
bool ImageStaysLoaded(EFI_HANDLE image);

// When there is no BootOrder variable, writes the platform's options (the
// back-end's BdsBackEndPlatformLoadOption) as Boot0000, Boot0001, ... and a
// BootOrder that lists them. Nothing when BootOrder exists.
VOID RegisterPlatformLoadOptions();

// Loads and starts, in BootOrder's order, every active option that holds
// together: the image of its first path, with the option's optional data as
// its load options, and the Linux initrd that a further path may name
// (load_option.h) published while it runs. `start` starts a loaded image
// (the BDS's own, under its watchdog). BootCurrent names the option while
// it runs. Returns how many options were tried.
UINTN BootLoadOptions(VOID (*start)(EFI_HANDLE image));

// A pool copy of the device path of `file` in the firmware volume that
// holds it: the volume's path and a firmware-file node. Null when no
// published volume holds the file. *name is its user-interface name (pool,
// or null when it has none).
EFI_DEVICE_PATH_PROTOCOL* VolumeFilePath(const EFI_GUID& file, CHAR16** name);
