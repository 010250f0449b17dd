// The EFI byte code interpreter's protocol, as the image services call it.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_EBC_PROTOCOL_GUID = MakeGuid("13AC6DD1-73D0-11D4-B06B-00AA00BD6DE7");

// Flushes the instruction cache over a range the interpreter wrote code to.
typedef EFI_STATUS(EFIAPI* EBC_ICACHE_FLUSH)(EFI_PHYSICAL_ADDRESS Start, UINT64 Length);

struct EFI_EBC_PROTOCOL;
struct EFI_EBC_PROTOCOL {
  // Makes a native entry point (the thunk) that runs the byte code at EbcEntryPoint.
  EFI_STATUS(EFIAPI* CreateThunk)
  (EFI_EBC_PROTOCOL* This, EFI_HANDLE ImageHandle, VOID* EbcEntryPoint, VOID** Thunk);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_EBC_PROTOCOL* This, EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* RegisterICacheFlush)(EFI_EBC_PROTOCOL* This, EBC_ICACHE_FLUSH Flush);
  EFI_STATUS(EFIAPI* GetVersion)(EFI_EBC_PROTOCOL* This, UINT64* Version);
};
static_assert(sizeof(EFI_EBC_PROTOCOL) == 32);
static_assert(offsetof(EFI_EBC_PROTOCOL, RegisterICacheFlush) == 16);
