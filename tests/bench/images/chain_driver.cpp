// One link of the boot benchmark's chain: the driver installs a protocol
// whose GUID is its own file name, which the next file's dependency
// expression pushes. The same image sits in every file of the chain.
#include "efi/device_path.h"
#include "efi/protocol/loaded_image.h"
#include "efi/tables.h"

namespace {
UINT64 g_interface = 0;
}

extern "C" EFI_STATUS EFIAPI ChainEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  VOID* found = nullptr;
  EFI_STATUS status = bs->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &found);
  if (EFI_ERROR(status)) return status;
  // The loaded image's path is the file's node in its volume.
  const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(found)->FilePath);
  if (node == nullptr || node->Header.Type != MEDIA_DEVICE_PATH || node->Header.SubType != MEDIA_PIWG_FW_FILE_DP) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID name = node->FvFileName;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &name, EFI_NATIVE_INTERFACE, &g_interface);
}
