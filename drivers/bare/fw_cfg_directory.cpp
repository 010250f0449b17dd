#include "drivers/bare/fw_cfg.h"

namespace {

struct DirectoryEntry {
  UINT8 Size[4];    // big-endian
  UINT8 Select[2];  // big-endian
  UINT8 Reserved[2];
  CHAR8 Name[kFwCfgNameSize];
};
static_assert(sizeof(DirectoryEntry) == 64);

UINT32 BigEndian32(const UINT8* b) { return UINT32(b[0]) << 24 | UINT32(b[1]) << 16 | UINT32(b[2]) << 8 | b[3]; }
UINT16 BigEndian16(const UINT8* b) { return UINT16(b[0] << 8 | b[1]); }

// The entry's name is the one wanted: equal up to the wanted name's NUL,
// which the entry must also have there. An entry without a NUL in its 56
// bytes matches no name, since every wanted name is shorter.
bool SameName(const CHAR8 (&entry)[kFwCfgNameSize], const CHAR8* name) {
  for (UINT32 i = 0; i < kFwCfgNameSize; i++) {
    if (entry[i] != name[i]) return false;
    if (name[i] == 0) return true;
  }
  return false;
}

}  // namespace

bool FwCfgFindInDirectory(const FwCfgDirectoryReader& reader, const CHAR8* name, FwCfgFile* file) {
  UINT32 length = 0;
  while (name[length] != 0) {
    if (++length >= kFwCfgNameSize) return false;
  }
  if (length == 0) return false;
  UINT8 count_bytes[4];
  reader.Read(reader.Context, count_bytes, sizeof(count_bytes));
  const UINT32 count = BigEndian32(count_bytes);
  for (UINT32 i = 0; i < count && i < kFwCfgMaximumFiles; i++) {
    DirectoryEntry entry;
    reader.Read(reader.Context, &entry, sizeof(entry));
    if (!SameName(entry.Name, name)) continue;
    file->Size = BigEndian32(entry.Size);
    file->Select = BigEndian16(entry.Select);
    return true;
  }
  return false;
}
