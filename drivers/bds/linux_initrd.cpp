#include "drivers/bds/linux_initrd.h"

#include "drivers/bds/load_option.h"
#include "drivers/lib/driver.h"
#include "efi/protocol/load_file.h"

namespace {

struct InitrdDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(InitrdDevicePath) == 24);

constinit InitrdDevicePath g_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    LINUX_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constinit EFI_HANDLE g_handle = nullptr;
constinit VOID* g_bytes = nullptr;
constinit UINTN g_size = 0;

// The file has no name below the handle: the path left must be its end.
EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                           UINTN* BufferSize, VOID* Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;
  if (!IsDevicePathEnd(FilePath)) return EFI_NOT_FOUND;
  if (g_bytes == nullptr) return EFI_NOT_FOUND;
  if (Buffer == nullptr || *BufferSize < g_size) {
    *BufferSize = g_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  BootServices->CopyMem(Buffer, g_bytes, g_size);
  *BufferSize = g_size;
  return EFI_SUCCESS;
}

constinit EFI_LOAD_FILE2_PROTOCOL g_load_file = {LoadFile};

}  // namespace

EFI_STATUS PublishLinuxInitrd(VOID* bytes, UINTN size) {
  if (g_handle != nullptr) return EFI_ALREADY_STARTED;
  g_bytes = bytes;
  g_size = size;
  const EFI_STATUS status = BootServices->InstallMultipleProtocolInterfaces(
      &g_handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &g_path,
      const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID), &g_load_file, nullptr);
  if (EFI_ERROR(status)) {
    g_handle = nullptr;
    g_bytes = nullptr;
    g_size = 0;
  }
  return status;
}

VOID WithdrawLinuxInitrd() {
  if (g_handle == nullptr) return;
  // A protocol that someone holds open stays, and so do the bytes it serves.
  if (EFI_ERROR(BootServices->UninstallMultipleProtocolInterfaces(
          g_handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &g_path,
          const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID), &g_load_file, nullptr))) {
    return;
  }
  BootServices->FreePool(g_bytes);
  g_handle = nullptr;
  g_bytes = nullptr;
  g_size = 0;
}
