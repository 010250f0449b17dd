// QEMU's firmware configuration device (fw_cfg): the named files that the
// machine's user passes with `-fw_cfg name=opt/...,file=PATH`, read by name.
//
// The device is a selector port (0x510, a 16-bit item key), a data port
// (0x511, the selected item's bytes in order) and, where the device offers
// it, a DMA address port (0x514) that moves a whole item into memory. Its
// file directory (item 0x19) is a big-endian count and one 64-byte entry per
// file: size, item key, and a name of up to 55 characters and a NUL.
#pragma once

#include "efi/base.h"

struct FwCfgFile {
  UINT32 Size;
  UINT16 Select;  // the item key that reads it
};

// The directory as a stream of bytes: the lookup below reads it through
// this, so that the host tests can feed it a directory of their own.
struct FwCfgDirectoryReader {
  // Reads the next `length` bytes of the directory into `buffer`.
  void (*Read)(VOID* context, VOID* buffer, UINT32 length);
  VOID* Context;
};

inline constexpr UINT32 kFwCfgNameSize = 56;
// More entries than any QEMU offers (its default is 4096 slots); a count
// above this is not a directory, and the walk stops there.
inline constexpr UINT32 kFwCfgMaximumFiles = 4096;

// Finds the file named exactly `name` (NUL-terminated, shorter than
// kFwCfgNameSize) in the directory; false when no entry has that name.
bool FwCfgFindInDirectory(const FwCfgDirectoryReader& reader, const CHAR8* name, FwCfgFile* file);

// --- The device itself (bare back-ends only) --------------------------------

// True when the machine has the device (its signature reads "QEMU").
bool FwCfgPresent();
// Looks `name` up in the device's directory.
bool FwCfgFind(const CHAR8* name, FwCfgFile* file);
// Reads the first `length` bytes (at most the file's size) of `file` into
// `buffer`, by DMA when the device offers it and byte by byte otherwise.
// EFI_DEVICE_ERROR when the device reports a failed transfer.
EFI_STATUS FwCfgRead(const FwCfgFile& file, VOID* buffer, UINT32 length);
