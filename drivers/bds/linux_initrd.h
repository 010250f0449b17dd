// The initial RAM disk of a Linux kernel the BDS starts: its bytes served
// through EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is
// VenMedia(LINUX_EFI_INITRD_MEDIA_GUID)/End, where the kernel's EFI stub
// looks for it, for as long as the kernel's image runs.
#pragma once

#include "efi/base.h"

// Publishes `bytes` (`size` bytes, boot-services pool that the initrd now
// owns) as the initrd. EFI_ALREADY_STARTED when one is published.
EFI_STATUS PublishLinuxInitrd(VOID* bytes, UINTN size);
// Takes the published initrd back and frees its bytes (nothing when none is).
VOID WithdrawLinuxInitrd();
