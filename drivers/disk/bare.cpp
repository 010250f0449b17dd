// The disks of the QEMU machine: RAM disks, each filled at start from a file
// that the user passed with `-fw_cfg name=opt/dxecore/disk<N>,file=IMAGE`
// (N from 0, without gaps). QEMU hands the stage one module only (the
// firmware volume), so disk images come through its configuration device.
// The copies live in boot-services pages and take writes, which last until
// the machine resets.
#include "drivers/bare/fw_cfg.h"
#include "drivers/disk/disk_backend.h"
#include "drivers/lib/driver.h"

namespace {

constexpr UINT32 kMaximumRamDisks = 8;
constexpr CHAR8 kNamePrefix[] = "opt/dxecore/disk";

struct RamDisk {
  UINT8* Bytes;
  UINT64 Size;
};

constinit RamDisk g_disks[kMaximumRamDisks] = {};
constinit UINT32 g_disk_count = 0;

VOID FreeDisks() {
  for (UINT32 i = 0; i < g_disk_count; i++) {
    const UINT64 pages = (g_disks[i].Size + 0xFFF) >> 12;
    BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(g_disks[i].Bytes), pages);
    g_disks[i] = {};
  }
  g_disk_count = 0;
}

// The fw_cfg name of disk `number` (a single digit: there are fewer than ten).
VOID DiskName(UINT32 number, CHAR8 (&name)[sizeof(kNamePrefix) + 1]) {
  for (UINTN i = 0; i < sizeof(kNamePrefix) - 1; i++) name[i] = kNamePrefix[i];
  name[sizeof(kNamePrefix) - 1] = CHAR8('0' + number);
  name[sizeof(kNamePrefix)] = 0;
}

EFI_STATUS LoadDisk(const FwCfgFile& file) {
  EFI_PHYSICAL_ADDRESS address = 0;
  const UINT64 pages = (UINT64(file.Size) + 0xFFF) >> 12;
  EFI_STATUS status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &address);
  if (EFI_ERROR(status)) return status;
  auto* bytes = reinterpret_cast<UINT8*>(address);
  status = FwCfgRead(file, bytes, file.Size);
  if (EFI_ERROR(status)) {
    BootServices->FreePages(address, pages);
    return status;
  }
  g_disks[g_disk_count++] = {bytes, file.Size};
  return EFI_SUCCESS;
}

bool Inside(UINT32 disk, UINT64 offset, UINTN length) {
  return disk < g_disk_count && offset <= g_disks[disk].Size && length <= g_disks[disk].Size - offset;
}

}  // namespace

EFI_STATUS DiskBackEndInitialize() {
  if (!FwCfgPresent()) return EFI_UNSUPPORTED;
  for (UINT32 number = 0; number < kMaximumRamDisks; number++) {
    CHAR8 name[sizeof(kNamePrefix) + 1];
    DiskName(number, name);
    FwCfgFile file{};
    if (!FwCfgFind(name, &file)) break;
    const EFI_STATUS status = LoadDisk(file);
    if (EFI_ERROR(status)) {
      FreeDisks();
      return status;
    }
  }
  // No disk is no error: the driver then makes no handle.
  OnDriverFailure(FreeDisks);
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndInfo(UINT32 disk, UINT64* size, BOOLEAN* writable) {
  if (disk >= g_disk_count) return EFI_NOT_FOUND;
  *size = g_disks[disk].Size;
  *writable = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndRead(UINT32 disk, UINT64 offset, UINTN length, VOID* buffer) {
  if (!Inside(disk, offset, length)) return EFI_INVALID_PARAMETER;
  BootServices->CopyMem(buffer, g_disks[disk].Bytes + offset, length);
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndWrite(UINT32 disk, UINT64 offset, UINTN length, const VOID* buffer) {
  if (!Inside(disk, offset, length)) return EFI_INVALID_PARAMETER;
  BootServices->CopyMem(g_disks[disk].Bytes + offset, const_cast<VOID*>(buffer), length);
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndFlush(UINT32) { return EFI_SUCCESS; }
