// The machine's disks: one handle per disk the back-end offers, with
// EFI_BLOCK_IO_PROTOCOL over 512-byte blocks and a vendor device path that
// holds the disk's number. The disk I/O driver (drivers/disk_io) gives each
// handle EFI_DISK_IO_PROTOCOL when the controllers are connected, and the
// file-system drivers bind to the pair.
//
// A disk is fixed, always present and read-only unless the back-end takes
// writes to it; bytes past its last whole block are not reachable. A disk
// smaller than one block gets no handle.
#include "drivers/disk/disk_backend.h"
#include "drivers/lib/driver.h"
#include "efi/device_path.h"
#include "efi/protocol/block_io.h"

namespace {

// Block offsets handed to the back-end are multiples of this, as CheckTransfer multiplies the LBA
// by the block size.
inline constexpr UINT32 kBlockSize = 512;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr EFI_GUID kDiskDeviceGuid = MakeGuid("3D3C2A6F-1E6B-4C1F-9A55-6E1C0B7A2D41");
inline constexpr UINT64 kDiskTag = 0x6B736468;  // "hdsk"
inline constexpr UINT32 kMaximumDisks = 64;

// A vendor node (4-byte header, GUID, number) followed by the end node. Code that walks the path
// steps by each node's length, so the fields must lie without gaps.
struct DiskDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  UINT32 Number;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// 4 + 16 + 4 + 4 bytes; padding would break the walk from node to node.
static_assert(sizeof(DiskDevicePath) == 28);

// One pool record per disk. The installed interfaces point into it, and BlockIo points at Media,
// so it must keep its address until both are uninstalled.
struct DiskDevice {
  UINT64 Tag;
  UINT32 Number;
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  DiskDevicePath Path;
};

// Steps back from the embedded BlockIo to the record around it. A null pointer or a wrong tag
// gives null, which the callers report as EFI_INVALID_PARAMETER.
DiskDevice* DeviceOf(EFI_BLOCK_IO_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* device =
      reinterpret_cast<DiskDevice*>(reinterpret_cast<UINT8*>(This) - offsetof(DiskDevice, BlockIo));
  return device->Tag == kDiskTag ? device : nullptr;
}

// Checks a transfer of BufferSize bytes from block Lba. On success *offset
// is its first byte, or *empty is set when there is nothing to move.
EFI_STATUS CheckTransfer(const DiskDevice* device, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID* Buffer,
                         UINT64* offset, bool* empty) {
  const EFI_BLOCK_IO_MEDIA& media = device->Media;
  *empty = false;
  if (!media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the block count check, whose subtraction would otherwise wrap.
  if (Lba > media.LastBlock) return EFI_INVALID_PARAMETER;
  // An empty transfer succeeds only after the media, buffer and LBA checks above.
  if (BufferSize == 0) {
    *empty = true;
    return EFI_SUCCESS;
  }
  if (BufferSize % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const UINT64 blocks = BufferSize / media.BlockSize;
  // With LastBlock 9 and Lba 8, two blocks remain: 1024 bytes pass, 1536 bytes (three blocks) are
  // refused.
  if (blocks > media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  if (media.IoAlign > 1 && reinterpret_cast<UINTN>(Buffer) % media.IoAlign != 0) return EFI_INVALID_PARAMETER;
  *offset = Lba * media.BlockSize;
  return EFI_SUCCESS;
}

// No device state to restore, so this only validates the interface pointer.
EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) {
  return DeviceOf(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                             VOID* Buffer) {
  DiskDevice* device = DeviceOf(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 offset = 0;
  bool empty = false;
  const EFI_STATUS status = CheckTransfer(device, MediaId, Lba, BufferSize, Buffer, &offset, &empty);
  if (EFI_ERROR(status) || empty) return status;
  // The range has been checked by now, so whatever the back-end reports becomes a device error.
  return EFI_ERROR(DiskBackEndRead(device->Number, offset, BufferSize, Buffer)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID* Buffer) {
  DiskDevice* device = DeviceOf(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  // Tested before CheckTransfer, so a read-only disk answers EFI_WRITE_PROTECTED even for a stale
  // MediaId or an empty write.
  if (device->Media.MediaPresent && device->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  UINT64 offset = 0;
  bool empty = false;
  const EFI_STATUS status = CheckTransfer(device, MediaId, Lba, BufferSize, Buffer, &offset, &empty);
  if (EFI_ERROR(status) || empty) return status;
  return EFI_ERROR(DiskBackEndWrite(device->Number, offset, BufferSize, Buffer)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) {
  DiskDevice* device = DeviceOf(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  if (!device->Media.MediaPresent) return EFI_NO_MEDIA;
  // WriteBlocks lets nothing through to a read-only disk, so there is nothing to flush.
  if (device->Media.ReadOnly) return EFI_SUCCESS;
  return EFI_ERROR(DiskBackEndFlush(device->Number)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The devices made so far, so that a failed start can take them back.
constinit DiskDevice* g_devices[kMaximumDisks] = {};
constinit UINT32 g_device_count = 0;

// Works from the newest device back and lowers the count as it goes, so a second call finds
// nothing left.
VOID RemoveDevices() {
  while (g_device_count != 0) {
    DiskDevice* device = g_devices[--g_device_count];
    // Comes before the pool is freed, because the handle database holds pointers into the record.
    BootServices->UninstallMultipleProtocolInterfaces(
        device->Handle, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &device->BlockIo,
        const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &device->Path, nullptr);
    device->Tag = 0;
    BootServices->FreePool(device);
  }
}

// Needs a size of at least one block, which DriverMain ensures. On failure the record is freed and
// g_devices is left unchanged.
EFI_STATUS AddDevice(UINT32 number, UINT64 size, BOOLEAN writable) {
  auto* device = static_cast<DiskDevice*>(AllocateZeroPool(EfiBootServicesData, sizeof(DiskDevice)));
  if (device == nullptr) return EFI_OUT_OF_RESOURCES;
  device->Tag = kDiskTag;
  device->Number = number;
  device->Media.MediaId = 0;
  device->Media.RemovableMedia = FALSE;
  device->Media.MediaPresent = TRUE;
  device->Media.LogicalPartition = FALSE;
  device->Media.ReadOnly = writable ? FALSE : TRUE;
  device->Media.WriteCaching = FALSE;
  device->Media.BlockSize = kBlockSize;
  // No alignment demand: CheckTransfer skips its test, and the disk I/O driver can pass whole
  // blocks straight through.
  device->Media.IoAlign = 0;
  // Rounds down: 1300 bytes make two blocks, so LastBlock is 1 and the final 276 bytes are out of
  // reach. A size below 512 would wrap here.
  device->Media.LastBlock = size / kBlockSize - 1;
  device->Media.LowestAlignedLba = 0;
  device->Media.LogicalBlocksPerPhysicalBlock = 1;
  device->Media.OptimalTransferLengthGranularity = 0;
  device->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &device->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  device->Path.Vendor = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {0, 0}};
  // The length is 24 bytes, up to but not including the end node.
  SetDevicePathNodeLength(&device->Path.Vendor, offsetof(DiskDevicePath, End));
  device->Path.Guid = kDiskDeviceGuid;
  // Keeps the device paths distinct; the firmware refuses to install a path that is already on
  // another handle.
  device->Path.Number = number;
  device->Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  // Handle is still null from the zeroed allocation, which asks for a new handle.
  const EFI_STATUS status = BootServices->InstallMultipleProtocolInterfaces(
      &device->Handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &device->Path,
      const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &device->BlockIo, nullptr);
  if (EFI_ERROR(status)) {
    device->Tag = 0;
    BootServices->FreePool(device);
    return status;
  }
  // Recorded only once installed, so RemoveDevices never meets a record that was freed above.
  g_devices[g_device_count++] = device;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = DiskBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  // Registered before the first AddDevice, so a failure partway through the loop also takes back
  // the disks already added.
  OnDriverFailure(RemoveDevices);
  for (UINT32 number = 0; number < kMaximumDisks; number++) {
    UINT64 size = 0;
    BOOLEAN writable = FALSE;
    status = DiskBackEndInfo(number, &size, &writable);
    // The normal end of the list; other errors fail the whole driver.
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) return status;
    // The number is skipped, not reused: sizes 1024, 100 and 2048 give handles for disks 0 and 2.
    if (size < kBlockSize) continue;
    status = AddDevice(number, size, writable);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
