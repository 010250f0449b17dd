// EFI_DISK_IO_PROTOCOL over any EFI_BLOCK_IO_PROTOCOL, as a driver of the
// driver model: ConnectController starts it on every handle with a block
// protocol, and it installs the disk protocol on the same handle.
//
// The driver can be unloaded: it stops on every controller first.
//
// A byte range is moved in up to three parts: the partial block at its
// start and the one at its end go through a bounce block (read, and for a
// write modified and written back), the whole blocks between go straight to
// or from the caller's buffer when that buffer meets the device's alignment,
// and through the bounce buffer in runs otherwise.
#include "drivers/lib/driver.h"
#include "efi/protocol/block_io.h"
#include "efi/protocol/component_name.h"
#include "efi/protocol/driver_binding.h"
#include "efi/protocol/handle_types.h"
#include "efi/protocol/loaded_image.h"

namespace {

inline constexpr UINT64 kDiskIoTag = 0x6F696B64;  // "dkio"
// The bounce buffer: at least one block, and runs of whole blocks up to this size.
inline constexpr UINTN kBounceBytes = 64 * 1024;

struct DiskIoDevice {
  UINT64 Tag;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL* BlockIo;
  VOID* BounceRaw;  // the device's bounce buffer (below), or null before its first need
  UINT8* BounceBytes;
  bool BounceBusy;
  // Transfers under way. A notification may run Stop in the middle of one
  // (inside the block driver's call); the record and its buffer must stay
  // until it has finished, so that Stop is refused.
  UINT32 Transfers;
};

// Counts a transfer under way for as long as it lives.
class TransferUnderWay {
 public:
  explicit TransferUnderWay(DiskIoDevice* device) : device_(device) { device_->Transfers++; }
  TransferUnderWay(const TransferUnderWay&) = delete;
  TransferUnderWay& operator=(const TransferUnderWay&) = delete;
  ~TransferUnderWay() { device_->Transfers--; }

 private:
  DiskIoDevice* device_;
};

DiskIoDevice* DeviceOf(EFI_DISK_IO_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* device = reinterpret_cast<DiskIoDevice*>(reinterpret_cast<UINT8*>(This) - offsetof(DiskIoDevice, DiskIo));
  return device->Tag == kDiskIoTag ? device : nullptr;
}

bool Aligned(const VOID* buffer, UINT32 io_align) {
  return io_align <= 1 || reinterpret_cast<UINTN>(buffer) % io_align == 0;
}

// The bounce buffer of one transfer. Most transfers are whole blocks into a
// buffer the device can use and need none; the others use the device's own,
// made on the first need and kept until Stop, since an allocation of that
// size is whole pages and every allocation of pages changes the memory map.
// A transfer that finds the device's buffer in use (it interrupted another
// at a higher priority level, which then waits until it has finished)
// makes one of its own.
class Bounce {
 public:
  explicit Bounce(DiskIoDevice* device) : device_(device) {}
  Bounce(const Bounce&) = delete;
  Bounce& operator=(const Bounce&) = delete;
  ~Bounce() {
    if (own_raw_ != nullptr) BootServices->FreePool(own_raw_);
    if (holds_device_buffer_) device_->BounceBusy = false;
  }

  // Room for kBounceBytes, aligned for the device; null when there is no memory.
  UINT8* Get(UINT32 io_align) {
    if (bytes_ != nullptr) return bytes_;
    if (!device_->BounceBusy) {
      if (device_->BounceRaw == nullptr) device_->BounceBytes = Allocate(io_align, &device_->BounceRaw);
      if (device_->BounceBytes != nullptr && Aligned(device_->BounceBytes, io_align)) {
        device_->BounceBusy = true;
        holds_device_buffer_ = true;
        bytes_ = device_->BounceBytes;
        return bytes_;
      }
    }
    bytes_ = Allocate(io_align, &own_raw_);
    return bytes_;
  }

 private:
  static UINT8* Allocate(UINT32 io_align, VOID** raw) {
    const UINTN extra = io_align > 1 ? io_align - 1 : 0;
    *raw = nullptr;
    if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, kBounceBytes + extra, raw))) {
      *raw = nullptr;
      return nullptr;
    }
    UINTN at = reinterpret_cast<UINTN>(*raw);
    if (io_align > 1) at = (at + io_align - 1) / io_align * io_align;
    return reinterpret_cast<UINT8*>(at);
  }

  DiskIoDevice* device_;
  UINT8* bytes_ = nullptr;
  VOID* own_raw_ = nullptr;
  bool holds_device_buffer_ = false;
};

enum class Direction { Read, Write };

// Moves BufferSize bytes at Offset between the medium and Buffer.
EFI_STATUS Transfer(DiskIoDevice* device, Direction direction, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                    UINT8* Buffer) {
  EFI_BLOCK_IO_PROTOCOL* block_io = device->BlockIo;
  const EFI_BLOCK_IO_MEDIA* media = block_io->Media;
  if (!media->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != media->MediaId) return EFI_MEDIA_CHANGED;
  if (direction == Direction::Write && media->ReadOnly) return EFI_WRITE_PROTECTED;
  const UINT32 block_size = media->BlockSize;
  if (block_size == 0 || kBounceBytes < block_size) return EFI_DEVICE_ERROR;
  // The medium's size, without overflow for any LastBlock.
  const UINT64 blocks = media->LastBlock + 1;
  if (blocks == 0 || blocks > ~UINT64(0) / block_size) return EFI_DEVICE_ERROR;
  const UINT64 medium = blocks * block_size;
  if (Offset > medium || BufferSize > medium - Offset) return EFI_INVALID_PARAMETER;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;

  const TransferUnderWay under_way(device);
  Bounce bounce(device);
  const UINTN bounce_blocks = kBounceBytes / block_size;
  EFI_STATUS status = EFI_SUCCESS;
  while (BufferSize != 0 && !EFI_ERROR(status)) {
    const EFI_LBA lba = Offset / block_size;
    const UINTN within = UINTN(Offset % block_size);
    const bool partial = within != 0 || BufferSize < block_size;
    const bool straight = !partial && Aligned(Buffer, media->IoAlign);
    UINT8* through = straight ? nullptr : bounce.Get(media->IoAlign);
    if (!straight && through == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    UINTN length = 0;
    if (partial) {
      // A partial block: through the bounce block.
      length = block_size - within < BufferSize ? block_size - within : BufferSize;
      status = block_io->ReadBlocks(block_io, MediaId, lba, block_size, through);
      if (EFI_ERROR(status)) break;
      if (direction == Direction::Read) {
        BootServices->CopyMem(Buffer, through + within, length);
      } else {
        BootServices->CopyMem(through + within, Buffer, length);
        status = block_io->WriteBlocks(block_io, MediaId, lba, block_size, through);
      }
    } else if (straight) {
      // Whole blocks, straight.
      length = BufferSize / block_size * block_size;
      status = direction == Direction::Read ? block_io->ReadBlocks(block_io, MediaId, lba, length, Buffer)
                                            : block_io->WriteBlocks(block_io, MediaId, lba, length, Buffer);
    } else {
      // Whole blocks in a buffer the device cannot use: a run through the bounce buffer.
      UINTN count = BufferSize / block_size;
      if (count > bounce_blocks) count = bounce_blocks;
      length = count * block_size;
      if (direction == Direction::Read) {
        status = block_io->ReadBlocks(block_io, MediaId, lba, length, through);
        if (!EFI_ERROR(status)) BootServices->CopyMem(Buffer, through, length);
      } else {
        BootServices->CopyMem(through, Buffer, length);
        status = block_io->WriteBlocks(block_io, MediaId, lba, length, through);
      }
    }
    Offset += length;
    Buffer += length;
    BufferSize -= length;
  }
  return status;
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                           VOID* Buffer) {
  DiskIoDevice* device = DeviceOf(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  return Transfer(device, Direction::Read, MediaId, Offset, BufferSize, static_cast<UINT8*>(Buffer));
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                            VOID* Buffer) {
  DiskIoDevice* device = DeviceOf(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  return Transfer(device, Direction::Write, MediaId, Offset, BufferSize, static_cast<UINT8*>(Buffer));
}

// --- The driver binding ------------------------------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* block_io = nullptr;
  const EFI_STATUS status =
      BootServices->OpenProtocol(Controller, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &block_io,
                                 This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  BootServices->CloseProtocol(Controller, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                              This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* device = static_cast<DiskIoDevice*>(AllocateZeroPool(EfiBootServicesData, sizeof(DiskIoDevice)));
  if (device == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = BootServices->OpenProtocol(
      Controller, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), reinterpret_cast<VOID**>(&device->BlockIo),
      This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(status)) {
    device->Tag = kDiskIoTag;
    device->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
    status = BootServices->InstallProtocolInterface(&Controller, const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID),
                                                    EFI_NATIVE_INTERFACE, &device->DiskIo);
    if (EFI_ERROR(status)) {
      BootServices->CloseProtocol(Controller, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                  This->DriverBindingHandle, Controller);
    }
  }
  if (EFI_ERROR(status)) {
    device->Tag = 0;
    BootServices->FreePool(device);
  }
  return status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  EFI_DISK_IO_PROTOCOL* disk_io = nullptr;
  EFI_STATUS status = BootServices->OpenProtocol(
      Controller, const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID), reinterpret_cast<VOID**>(&disk_io),
      This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  DiskIoDevice* device = DeviceOf(disk_io);
  // Refused while a transfer is under way (this Stop interrupted it), and
  // while someone holds the disk protocol by driver; it stays as it was.
  if (device != nullptr && device->Transfers != 0) {
    status = EFI_ACCESS_DENIED;
  } else if (device != nullptr) {
    status = BootServices->UninstallProtocolInterface(Controller, const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID),
                                                      &device->DiskIo);
  }
  if (device == nullptr || EFI_ERROR(status)) {
    // The lookup's own open goes with the protocol when it is uninstalled;
    // a protocol that stays must not keep it.
    BootServices->CloseProtocol(Controller, const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID),
                                This->DriverBindingHandle, Controller);
    return device == nullptr ? EFI_UNSUPPORTED : status;
  }
  BootServices->CloseProtocol(Controller, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                              This->DriverBindingHandle, Controller);
  if (device->BounceRaw != nullptr) BootServices->FreePool(device->BounceRaw);
  device->Tag = 0;
  BootServices->FreePool(device);
  return EFI_SUCCESS;
}

constinit EFI_DRIVER_BINDING_PROTOCOL g_binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

// --- Names ---------------------------------------------------------------------------

constinit CHAR16 g_driver_name[] = u"Disk I/O over block I/O";
constinit CHAR8 g_languages[] = "en";

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL*, CHAR8* Language, CHAR16** DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (Language[0] != 'e' || Language[1] != 'n' || (Language[2] != 0 && Language[2] != '-')) return EFI_UNSUPPORTED;
  *DriverName = g_driver_name;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CHAR8*, CHAR16**) {
  return EFI_UNSUPPORTED;
}

constinit EFI_COMPONENT_NAME2_PROTOCOL g_names = {GetDriverName, GetControllerName, g_languages};

// --- Unload ----------------------------------------------------------------------------

// Visits every handle that carries this driver's disk protocol; returns
// how many there were. With `disconnect`, stops the driver on each.
UINTN ForEachOwnDevice(EFI_HANDLE image, bool disconnect) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID),
                                                 nullptr, &count, &handles))) {
    return 0;
  }
  UINTN own = 0;
  for (UINTN i = 0; i < count; i++) {
    EFI_DISK_IO_PROTOCOL* disk_io = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_DISK_IO_PROTOCOL_GUID),
                                               reinterpret_cast<VOID**>(&disk_io))) ||
        DeviceOf(disk_io) == nullptr) {
      continue;
    }
    own++;
    if (disconnect) BootServices->DisconnectController(handles[i], image, nullptr);
  }
  BootServices->FreePool(handles);
  return own;
}

// Stops on every controller the driver serves, then takes its protocols
// away. A controller that would not let go keeps the driver loaded.
EFI_STATUS EFIAPI Unload(EFI_HANDLE Image) {
  ForEachOwnDevice(Image, true);
  if (ForEachOwnDevice(Image, false) != 0) return EFI_ACCESS_DENIED;
  return BootServices->UninstallMultipleProtocolInterfaces(
      Image, const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID), &g_binding,
      const_cast<EFI_GUID*>(&EFI_COMPONENT_NAME2_PROTOCOL_GUID), &g_names, nullptr);
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS status = BootServices->HandleProtocol(Image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                                   reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(status)) return status;
  g_binding.ImageHandle = Image;
  g_binding.DriverBindingHandle = Image;
  EFI_HANDLE handle = Image;
  status = BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID), &g_binding,
      const_cast<EFI_GUID*>(&EFI_COMPONENT_NAME2_PROTOCOL_GUID), &g_names, nullptr);
  if (!EFI_ERROR(status)) loaded->Unload = Unload;
  return status;
}
