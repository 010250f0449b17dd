/*
 * Looks a name up in the device's file directory, read strictly forward from the stream, so each
 * call needs a directory stream at its start.
 */
#include "platform/qemu/fw_cfg.h"

FwCfgLookup FindFwCfgFile(const FwCfgStream& directory, const CHAR8* name, FwCfgFile* file) {
  UINT32 count = 0;
  if (!directory.Read(directory.Context, &count, sizeof(count))) return FwCfgLookup::kDeviceError;
  count = __builtin_bswap32(count);
  if (count > kFwCfgMaximumFiles) return FwCfgLookup::kMissing;
  for (UINT32 i = 0; i < count; ++i) {
    FwCfgDirectoryEntry entry;
    if (!directory.Read(directory.Context, &entry, sizeof(entry))) return FwCfgLookup::kDeviceError;
    UINT32 n = 0;
    while (n < kFwCfgNameSize && entry.Name[n] != 0 && entry.Name[n] == name[n]) ++n;
    // Both names must end at the same place, so a prefix such as "etc/e8" does not match
    // "etc/e820".
    if (n < kFwCfgNameSize && entry.Name[n] == 0 && name[n] == 0) {
      file->Select = __builtin_bswap16(entry.Select);
      file->Size = __builtin_bswap32(entry.Size);
      return FwCfgLookup::kFound;
    }
  }
  return FwCfgLookup::kMissing;
}
