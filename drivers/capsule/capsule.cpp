// The capsule architectural protocol and the capsule runtime services. The
// platform processes no capsule: every well-formed request is answered
// EFI_UNSUPPORTED after the checks that UEFI asks of any implementation.
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "efi/protocol/arch.h"

namespace {

inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;
// Most capsules one call may pass.
inline constexpr UINTN kMaximumCapsules = 1024;

// The checks shared by both services: every header present and sized
// sensibly, and flags that UEFI allows together.
EFI_STATUS CheckCapsules(EFI_CAPSULE_HEADER** headers, UINTN count, bool* persist) {
  if (headers == nullptr || count == 0 || count > kMaximumCapsules) return EFI_INVALID_PARAMETER;
  *persist = false;
  for (UINTN i = 0; i < count; i++) {
    const EFI_CAPSULE_HEADER* header = headers[i];
    if (header == nullptr || header->HeaderSize < sizeof(EFI_CAPSULE_HEADER) ||
        header->CapsuleImageSize < header->HeaderSize) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT32 flags = header->Flags;
    if ((flags & (CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE | CAPSULE_FLAGS_INITIATE_RESET)) != 0 &&
        (flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0) *persist = true;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList) {
  bool persist = false;
  const EFI_STATUS status = CheckCapsules(CapsuleHeaderArray, CapsuleCount, &persist);
  if (EFI_ERROR(status)) return status;
  if (persist && ScatterGatherList == 0) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType) {
  if (MaximumCapsuleSize == nullptr || ResetType == nullptr) return EFI_INVALID_PARAMETER;
  bool persist = false;
  const EFI_STATUS status = CheckCapsules(CapsuleHeaderArray, CapsuleCount, &persist);
  if (EFI_ERROR(status)) return status;
  return EFI_UNSUPPORTED;
}

// Presence only: the protocol has no members.
constinit UINT64 g_capsule_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_CAPSULE_ARCH_PROTOCOL_GUID, &g_capsule_arch);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->UpdateCapsule = UpdateCapsule;
  RuntimeServices->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
