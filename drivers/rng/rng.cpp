// EFI_RNG_PROTOCOL over the machine's source of random bytes. The one
// algorithm offered is the source itself (the raw algorithm), which is also
// what a request without an algorithm gets.
#include "drivers/lib/driver.h"
#include "drivers/rng/rng_backend.h"
#include "efi/protocol/rng.h"

namespace {

EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize, EFI_RNG_ALGORITHM* RNGAlgorithmList) {
  if (This == nullptr || RNGAlgorithmListSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN needed = sizeof(EFI_RNG_ALGORITHM);
  if (*RNGAlgorithmListSize < needed) {
    *RNGAlgorithmListSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RNGAlgorithmList == nullptr) return EFI_INVALID_PARAMETER;
  RNGAlgorithmList[0] = EFI_RNG_ALGORITHM_RAW;
  *RNGAlgorithmListSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                         UINT8* RNGValue) {
  if (This == nullptr || RNGValueLength == 0 || RNGValue == nullptr) return EFI_INVALID_PARAMETER;
  if (RNGAlgorithm != nullptr && !CompareGuid(RNGAlgorithm, &EFI_RNG_ALGORITHM_RAW)) return EFI_UNSUPPORTED;
  return EFI_ERROR(RngBackEndFill(RNGValue, RNGValueLength)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

constinit EFI_RNG_PROTOCOL g_rng = {GetInfo, GetRNG};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  const EFI_STATUS status = RngBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, EFI_RNG_PROTOCOL_GUID, &g_rng);
}
