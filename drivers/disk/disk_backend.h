// The machine half of the disk driver: numbered byte stores of a fixed
// size, some of which take writes.
#pragma once

#include "efi/base.h"

EFI_STATUS DiskBackEndInitialize();
// The size of disk `disk` in bytes and whether it takes writes;
// EFI_NOT_FOUND for a number past the last.
EFI_STATUS DiskBackEndInfo(UINT32 disk, UINT64* size, BOOLEAN* writable);
// Byte transfers that lie inside the disk.
EFI_STATUS DiskBackEndRead(UINT32 disk, UINT64 offset, UINTN length, VOID* buffer);
EFI_STATUS DiskBackEndWrite(UINT32 disk, UINT64 offset, UINTN length, const VOID* buffer);
EFI_STATUS DiskBackEndFlush(UINT32 disk);
