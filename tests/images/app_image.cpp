// Application test image. Its entry point reaches data only through
// pointers stored in initialised data, so its result is right only once the
// base relocations of the placed image have been applied.
#include "efi/base.h"

namespace {

struct Operations {
  UINT64 (*Combine)(UINT64, UINT64);
  const UINT64* Seed;
};

UINT64 Combine(UINT64 seed, UINT64 handle) { return seed + handle; }

const UINT64 kSeed = 0x1200;
Operations g_operations = {Combine, &kSeed};
Operations* volatile g_operations_pointer = &g_operations;

}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  Operations* ops = g_operations_pointer;
  // The address taken here is RIP-relative and always right; the stored one
  // is right only after rebasing.
  if (ops != &g_operations) return EFI_LOAD_ERROR;
  return ops->Combine(*ops->Seed, reinterpret_cast<UINT64>(ImageHandle)) + (SystemTable != nullptr ? 1 : 0);
}
