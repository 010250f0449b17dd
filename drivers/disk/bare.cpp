// The disks of the QEMU machine, numbered in this order:
//
//   - RAM disks, each filled at start from a file that the user passed with
//     `-fw_cfg name=opt/dxecore/disk<N>,file=IMAGE` (N from 0, without gaps).
//     QEMU hands the stage one module only (the firmware volume), so disk
//     images come through its configuration device. The copies live in
//     boot-services pages and take writes, which last until the machine
//     resets;
//   - virtio block devices on PCI bus 0 (`-drive file=IMAGE,if=virtio`),
//     read and written through their request queue, in the order of their
//     PCI functions. They are reset at ExitBootServices, so that nothing
//     touches the memory the operating system takes over.
#include "drivers/bare/fw_cfg.h"
#include "drivers/bare/virtio_blk.h"
#include "drivers/disk/disk_backend.h"
#include "drivers/lib/driver.h"

namespace {

constexpr UINT32 kMaximumRamDisks = 8;
constexpr UINT32 kMaximumVirtioDisks = 8;
constexpr CHAR8 kNamePrefix[] = "opt/dxecore/disk";
constexpr UINT64 kSectorSize = 512;

struct RamDisk {
  UINT8* Bytes;
  UINT64 Size;
};

constinit RamDisk g_ram_disks[kMaximumRamDisks] = {};
constinit UINT32 g_ram_disk_count = 0;
constinit VirtioBlkDevice g_virtio_disks[kMaximumVirtioDisks] = {};
constinit UINT32 g_virtio_disk_count = 0;
constinit EFI_EVENT g_exit_event = nullptr;

VOID FreeDisks() {
  for (UINT32 i = 0; i < g_ram_disk_count; i++) {
    const UINT64 pages = (g_ram_disks[i].Size + 0xFFF) >> 12;
    BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(g_ram_disks[i].Bytes), pages);
    g_ram_disks[i] = {};
  }
  g_ram_disk_count = 0;
  for (UINT32 i = 0; i < g_virtio_disk_count; i++) VirtioBlkStop(&g_virtio_disks[i]);
  g_virtio_disk_count = 0;
  if (g_exit_event != nullptr) BootServices->CloseEvent(g_exit_event);
  g_exit_event = nullptr;
}

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID*) {
  for (UINT32 i = 0; i < g_virtio_disk_count; i++) VirtioBlkReset(&g_virtio_disks[i]);
}

// The fw_cfg name of RAM disk `number` (a single digit: there are fewer than ten).
VOID RamDiskName(UINT32 number, CHAR8 (&name)[sizeof(kNamePrefix) + 1]) {
  for (UINTN i = 0; i < sizeof(kNamePrefix) - 1; i++) name[i] = kNamePrefix[i];
  name[sizeof(kNamePrefix) - 1] = CHAR8('0' + number);
  name[sizeof(kNamePrefix)] = 0;
}

EFI_STATUS LoadRamDisk(const FwCfgFile& file) {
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
  g_ram_disks[g_ram_disk_count++] = {bytes, file.Size};
  return EFI_SUCCESS;
}

// A file that holds no whole block, or that does not fit in memory, is
// left out; the disks after it are still loaded.
VOID LoadRamDisks() {
  if (!FwCfgPresent()) return;
  for (UINT32 number = 0; number < kMaximumRamDisks; number++) {
    CHAR8 name[sizeof(kNamePrefix) + 1];
    RamDiskName(number, name);
    FwCfgFile file{};
    if (!FwCfgFind(name, &file)) break;
    if (file.Size < kSectorSize) continue;
    (void)LoadRamDisk(file);
  }
}

// A device that does not start is left out; the others stay usable.
VOID StartVirtioDisks() {
  PciFunction f = {0, 0xFF, 0};
  while (g_virtio_disk_count < kMaximumVirtioDisks && PciNextFunction(&f)) {
    if (!IsVirtioBlk(f)) continue;
    if (!EFI_ERROR(VirtioBlkStart(f, &g_virtio_disks[g_virtio_disk_count]))) g_virtio_disk_count++;
  }
}

bool Inside(UINT64 size, UINT64 offset, UINTN length) { return offset <= size && length <= size - offset; }

}  // namespace

EFI_STATUS DiskBackEndInitialize() {
  OnDriverFailure(FreeDisks);
  LoadRamDisks();
  StartVirtioDisks();
  if (g_virtio_disk_count != 0) {
    const EFI_STATUS status = BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr,
                                       &g_exit_event);
    if (EFI_ERROR(status)) return status;
  }
  // No disk is no error: the driver then makes no handle.
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndInfo(UINT32 disk, UINT64* size, BOOLEAN* writable) {
  if (disk < g_ram_disk_count) {
    *size = g_ram_disks[disk].Size;
    *writable = TRUE;
    return EFI_SUCCESS;
  }
  disk -= g_ram_disk_count;
  if (disk >= g_virtio_disk_count) return EFI_NOT_FOUND;
  *size = g_virtio_disks[disk].Sectors * kSectorSize;
  *writable = g_virtio_disks[disk].ReadOnly ? FALSE : TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS DiskBackEndRead(UINT32 disk, UINT64 offset, UINTN length, VOID* buffer) {
  if (disk < g_ram_disk_count) {
    if (!Inside(g_ram_disks[disk].Size, offset, length)) return EFI_INVALID_PARAMETER;
    BootServices->CopyMem(buffer, g_ram_disks[disk].Bytes + offset, length);
    return EFI_SUCCESS;
  }
  disk -= g_ram_disk_count;
  if (disk >= g_virtio_disk_count || offset % kSectorSize != 0) return EFI_INVALID_PARAMETER;
  return VirtioBlkTransfer(&g_virtio_disks[disk], false, offset / kSectorSize, buffer, length);
}

EFI_STATUS DiskBackEndWrite(UINT32 disk, UINT64 offset, UINTN length, const VOID* buffer) {
  if (disk < g_ram_disk_count) {
    if (!Inside(g_ram_disks[disk].Size, offset, length)) return EFI_INVALID_PARAMETER;
    BootServices->CopyMem(g_ram_disks[disk].Bytes + offset, const_cast<VOID*>(buffer), length);
    return EFI_SUCCESS;
  }
  disk -= g_ram_disk_count;
  if (disk >= g_virtio_disk_count || offset % kSectorSize != 0) return EFI_INVALID_PARAMETER;
  return VirtioBlkTransfer(&g_virtio_disks[disk], true, offset / kSectorSize, const_cast<VOID*>(buffer), length);
}

EFI_STATUS DiskBackEndFlush(UINT32 disk) {
  if (disk < g_ram_disk_count) return EFI_SUCCESS;
  disk -= g_ram_disk_count;
  if (disk >= g_virtio_disk_count) return EFI_INVALID_PARAMETER;
  return VirtioBlkFlush(&g_virtio_disks[disk]);
}
