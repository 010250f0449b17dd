// A driver the dispatcher tests place in many files of their volumes: its
// entry point hands its image handle to the probe protocol that the test
// installed, and returns what the test answers. When the test asks for a
// fault, it reads through a null pointer in its own code, so that the
// exception report must name this image.
#include "efi/tables.h"

namespace {

constexpr EFI_GUID kProbeProtocolGuid = MakeGuid("5D0F6A3E-8C21-4B7A-9E44-1F2A3B4C5D6E");

struct PROBE_PROTOCOL {
  // Called once per start; *Fault set to 1 asks for a fault.
  EFI_STATUS(EFIAPI* Started)(EFI_HANDLE ImageHandle, UINT32* Fault);
};

volatile UINT64* volatile g_nowhere = nullptr;

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* found = nullptr;
  if (SystemTable->BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kProbeProtocolGuid), nullptr, &found) !=
          EFI_SUCCESS ||
      found == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 fault = 0;
  const EFI_STATUS status = static_cast<PROBE_PROTOCOL*>(found)->Started(ImageHandle, &fault);
  if (fault != 0) return EFI_STATUS(g_nowhere[1]);
  return status;
}
