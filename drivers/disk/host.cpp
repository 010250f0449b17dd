// The disks of the host: the files given to dxehost with --disk, as the
// runner's block stores.
#include "drivers/disk/disk_backend.h"
#include "drivers/host/host_client.h"

// The connection must succeed before Host() is used. All four block-store services are checked
// here, because the functions below call them without a test of their own.
EFI_STATUS DiskBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  const HOST_SERVICES& host = Host();
  return host.BlockStoreInfo != nullptr && host.BlockStoreRead != nullptr && host.BlockStoreWrite != nullptr &&
                 host.BlockStoreFlush != nullptr
             ? EFI_SUCCESS
             : EFI_UNSUPPORTED;
}

// The outputs are written only on success. The runner's status passes through unchanged, and the
// driver's loop relies on EFI_NOT_FOUND to end its count.
EFI_STATUS DiskBackEndInfo(UINT32 disk, UINT64* size, BOOLEAN* writable) {
  HOST_BLOCK_STORE_INFO info{};
  const EFI_STATUS status = Host().BlockStoreInfo(disk, &info);
  if (EFI_ERROR(status)) return status;
  *size = info.Size;
  *writable = info.Writable;
  return EFI_SUCCESS;
}

// Range checks are left to the caller and the runner; offset and length are in bytes.
EFI_STATUS DiskBackEndRead(UINT32 disk, UINT64 offset, UINTN length, VOID* buffer) {
  return Host().BlockStoreRead(disk, offset, length, buffer);
}

EFI_STATUS DiskBackEndWrite(UINT32 disk, UINT64 offset, UINTN length, const VOID* buffer) {
  return Host().BlockStoreWrite(disk, offset, length, buffer);
}

EFI_STATUS DiskBackEndFlush(UINT32 disk) { return Host().BlockStoreFlush(disk); }
