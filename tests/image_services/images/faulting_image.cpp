// An image that reads through a null pointer as soon as it runs, so that the
// exception report must name it.
#include "efi/base.h"

namespace {
volatile UINT64* volatile g_nowhere = nullptr;
}

extern "C" EFI_STATUS EFIAPI FaultingEntry(EFI_HANDLE, VOID*) { return g_nowhere[1]; }
