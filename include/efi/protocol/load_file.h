// The load-file and load-file-2 protocols: devices that deliver a file for a path.
#pragma once

#include "efi/device_path.h"

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = MakeGuid("56EC3091-954C-11D2-8E3F-00A0C969723B");
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = MakeGuid("4006C0C1-FCB3-403E-996D-4A6C8724E06D");

struct EFI_LOAD_FILE_PROTOCOL;
// With no buffer (or one too small) the device answers EFI_BUFFER_TOO_SMALL
// and the size it needs.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                          BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

// Load-file-2 has the same layout; its devices refuse BootPolicy TRUE.
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
