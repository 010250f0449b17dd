// EFI_RNG_PROTOCOL: random numbers, by algorithm.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = MakeGuid("3152BCA5-EADE-433D-862E-C01CDC291F44");
// Output of an entropy source without a deterministic generator after it.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = MakeGuid("E43176D7-B6E8-4827-B784-7FFDC4B68561");

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;
struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)
  (EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize, EFI_RNG_ALGORITHM* RNGAlgorithmList);
  EFI_STATUS(EFIAPI* GetRNG)
  (EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength, UINT8* RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);
