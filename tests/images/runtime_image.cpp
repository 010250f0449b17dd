// Runtime driver test image: a table of pointers to its own data, each a
// 64-bit base relocation, which the runtime fix-up log must record.
#include "efi/base.h"

namespace {

const CHAR8 kNames[8][8] = {"zero", "one", "two", "three", "four", "five", "six", "seven"};

const CHAR8* volatile g_table[8] = {kNames[0], kNames[1], kNames[2], kNames[3],
                                    kNames[4], kNames[5], kNames[6], kNames[7]};

}  // namespace

// Returns the first character of the name at the index given as the handle.
extern "C" EFI_STATUS EFIAPI RuntimeEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  (void)SystemTable;
  const UINT64 index = reinterpret_cast<UINT64>(ImageHandle) & 7;
  return static_cast<UINT8>(g_table[index][0]);
}
