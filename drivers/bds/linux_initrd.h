// The initial RAM disk of a Linux kernel the BDS starts: served through
// EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is
// VenMedia(LINUX_EFI_INITRD_MEDIA_GUID)/End, where the kernel's EFI stub
// looks for it, for as long as the kernel's image runs. One at a time.
#pragma once

#include "efi/base.h"

// Reads `length` bytes of the initrd at `offset` (inside it) into `buffer`.
typedef EFI_STATUS (*LinuxInitrdReader)(VOID* context, UINT64 offset, UINTN length, VOID* buffer);

// Publishes an initrd of `size` bytes that `read` delivers. EFI_ALREADY_STARTED
// when one is published; EFI_BAD_BUFFER_SIZE for a size no buffer can hold.
EFI_STATUS PublishLinuxInitrd(UINT64 size, LinuxInitrdReader read, VOID* context);
// Takes the published initrd back; true when none is left published (a
// protocol someone holds open stays, and with it what its reader needs).
bool WithdrawLinuxInitrd();
