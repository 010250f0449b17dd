/*
 * Keeps the size, reader and context of one initrd in globals and delivers its bytes when LoadFile
 * is called. Publishing fills the globals and installs the device path and the load protocol on
 * one new handle; withdrawing removes both and clears the globals. No copy of the data is held
 * here, so the reader and its context must stay usable until withdrawal succeeds. A non-null
 * g_handle is what marks an initrd as published.
 */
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
// The nodes must lie back to back, since a path is walked by the lengths in its nodes: 4 + 16
// bytes for the vendor node, then 4 for the end.
static_assert(sizeof(InitrdDevicePath) == 24);

constinit InitrdDevicePath g_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    LINUX_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constinit EFI_HANDLE g_handle = nullptr;
constinit UINT64 g_size = 0;
constinit LinuxInitrdReader g_read = nullptr;
constinit VOID* g_context = nullptr;

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                           UINTN* BufferSize, VOID* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;
  // The device is the file: nothing may follow its own path.
  if (FilePath != nullptr && !IsDevicePathEnd(FilePath)) return EFI_NOT_FOUND;
  if (g_read == nullptr) return EFI_NOT_FOUND;
  // A caller may ask for the size first: with 4096 bytes offered for an initrd of 5000,
  // *BufferSize becomes 5000 and nothing is read.
  if (Buffer == nullptr || *BufferSize < g_size) {
    *BufferSize = UINTN(g_size);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(g_read(g_context, 0, UINTN(g_size), Buffer))) return EFI_DEVICE_ERROR;
  *BufferSize = UINTN(g_size);
  return EFI_SUCCESS;
}

constinit EFI_LOAD_FILE2_PROTOCOL g_load_file = {LoadFile};

}  // namespace

EFI_STATUS PublishLinuxInitrd(UINT64 size, LinuxInitrdReader read, VOID* context) {
  if (read == nullptr) return EFI_INVALID_PARAMETER;
  if (g_handle != nullptr) return EFI_ALREADY_STARTED;
  if (size != UINTN(size)) return EFI_BAD_BUFFER_SIZE;
  // Set before the install, because LoadFile can be called as soon as the protocols are there.
  g_size = size;
  g_read = read;
  g_context = context;
  const EFI_STATUS status = BootServices->InstallMultipleProtocolInterfaces(
      &g_handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &g_path,
      const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID), &g_load_file, nullptr);
  if (EFI_ERROR(status)) {
    g_handle = nullptr;
    g_read = nullptr;
    g_context = nullptr;
    g_size = 0;
  }
  return status;
}

bool WithdrawLinuxInitrd() {
  if (g_handle == nullptr) return true;
  if (EFI_ERROR(BootServices->UninstallMultipleProtocolInterfaces(
          g_handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &g_path,
          const_cast<EFI_GUID*>(&EFI_LOAD_FILE2_PROTOCOL_GUID), &g_load_file, nullptr))) {
    return false;
  }
  g_handle = nullptr;
  g_read = nullptr;
  g_context = nullptr;
  g_size = 0;
  return true;
}
