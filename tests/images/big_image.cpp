// A 1 MiB table of pointers, every one a 64-bit base relocation: the
// benchmark image for placing and rebasing.
#include "efi/base.h"

namespace {

constexpr UINT32 kEntries = (1u << 20) / sizeof(VOID*);

const UINT8 g_anchor[4096] = {1};

struct Table {
  const UINT8* Entries[kEntries];
};

consteval Table MakeTable() {
  Table t{};
  for (UINT32 i = 0; i < kEntries; ++i) t.Entries[i] = &g_anchor[i % 4096];
  return t;
}

constinit Table g_table = MakeTable();

}  // namespace

extern "C" EFI_STATUS EFIAPI BigEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  (void)SystemTable;
  const UINT64 i = reinterpret_cast<UINT64>(ImageHandle) % kEntries;
  return *g_table.Entries[i];
}
