// The protocol of the runtime probe image (runtime_probe.cpp).
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID RUNTIME_PROBE_PROTOCOL_GUID = MakeGuid("E0757096-6141-460E-AF1C-CFB690B3FF08");
// With a record of this name in the hand-off list the probe fails after it
// created its runtime events.
inline constexpr EFI_GUID RUNTIME_PROBE_FAIL_GUID = MakeGuid("DD43AAEA-0000-49DC-8D25-AEE941B93CC5");
inline constexpr UINT64 kProbePoolValue = 0x1111;
inline constexpr UINT64 kProbeLinkedValue = 0x2222;
inline constexpr UINT64 kProbeChangedValue = 0x3333;

struct RUNTIME_PROBE_READING {
  UINT64 Pool;
  UINT64 Linked;
  UINT64 Changed;
  UINT64 PoolAddress;
  UINT64 RuntimeServicesAddress;
  UINT32 VirtualEvents;
  UINT32 GoneVirtual;
  EFI_STATUS TimeStatus;
  EFI_TIME Time;
};

struct RUNTIME_PROBE_PROTOCOL;
struct RUNTIME_PROBE_PROTOCOL {
  EFI_STATUS(EFIAPI* Read)(RUNTIME_PROBE_PROTOCOL* This, RUNTIME_PROBE_READING* Reading);
};
