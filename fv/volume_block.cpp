// The block layer: the core's block protocol over volumes in memory, and
// the two readers that work through any block protocol.
#include "base/memory_routines.h"
#include "base/util.h"
#include "fv/volume_internal.h"
#include "handle/handle.h"
#include "memory/gcd.h"
#include "memory/memory.h"

namespace {

// Volume headers in memory need not be aligned (a volume copied into RAM may
// sit anywhere), so their fields are copied out rather than read in place.
EFI_FV_BLOCK_MAP_ENTRY BlockMapEntryAt(UINT64 address) {
  EFI_FV_BLOCK_MAP_ENTRY entry;
  CopyMem(&entry, AddressToPointer<VOID>(address), sizeof(entry));
  return entry;
}

VolumeBlockDevice* RecordOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* device = CONTAINER_OF(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(This), VolumeBlockDevice,
                              BlockProtocol);
  return device->Signature == kVolumeBlockTag ? device : nullptr;
}

EFI_STATUS EFIAPI VolumeBlockGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                           EFI_FVB_ATTRIBUTES_2* Attributes) {
  const VolumeBlockDevice* device = RecordOf(This);
  if (device == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  // The volume is read-only to everyone, whatever its header claims.
  *Attributes = device->Attributes & ~EFI_FVB2_WRITE_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VolumeBlockSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VolumeBlockGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                EFI_PHYSICAL_ADDRESS* Address) {
  const VolumeBlockDevice* device = RecordOf(This);
  if (device == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  if ((device->Attributes & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
  *Address = device->BaseAddress;
  return EFI_SUCCESS;
}

// The block size at Lba and how many blocks of the same run follow from it,
// Lba included, from the header's block map.
EFI_STATUS EFIAPI VolumeBlockGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                          UINTN* BlockSize, UINTN* NumberOfBlocks) {
  const VolumeBlockDevice* device = RecordOf(This);
  if (device == nullptr || BlockSize == nullptr || NumberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
  if (Lba >= device->BlockCount) return EFI_INVALID_PARAMETER;
  UINT64 running = 0;
  const UINT64 map = device->BaseAddress + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  for (UINT32 run = 0; run < device->RunCount; ++run) {
    const EFI_FV_BLOCK_MAP_ENTRY entry = BlockMapEntryAt(map + UINT64(run) * sizeof(entry));
    running += entry.NumBlocks;
    if (running > Lba) {
      *BlockSize = entry.Length;
      *NumberOfBlocks = running - Lba;
      return EFI_SUCCESS;
    }
  }
  // The header no longer holds the map that was vetted; the block table
  // still tells this block's size.
  *BlockSize = device->BlockTable[Lba].Length;
  *NumberOfBlocks = 1;
  return EFI_SUCCESS;
}

// Reads from one block, never into the next: a read that the block's end
// clips reports the bytes delivered and EFI_BAD_BUFFER_SIZE.
EFI_STATUS EFIAPI VolumeBlockRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                  UINTN* NumBytes, UINT8* Buffer) {
  const VolumeBlockDevice* device = RecordOf(This);
  if (device == nullptr || NumBytes == nullptr || (Buffer == nullptr && *NumBytes != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((device->Attributes & EFI_FVB2_READ_STATUS) == 0) return EFI_ACCESS_DENIED;
  if (Lba >= device->BlockCount || Offset > device->BlockTable[Lba].Length) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  const BlockExtent& block = device->BlockTable[Lba];
  const UINTN count = Min<UINT64>(*NumBytes, block.Length - Offset);
  UINT8* source = AddressToPointer<UINT8>(device->BaseAddress + block.Start + Offset);
  if (count != 0 && Buffer != source) CopyMem(Buffer, source, count);
  if (count == *NumBytes) return EFI_SUCCESS;
  *NumBytes = count;
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS EFIAPI VolumeBlockWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_LBA, UINTN, UINTN*, UINT8*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VolumeBlockEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, ...) { return EFI_UNSUPPORTED; }

constinit const VolumeBlockDevice kVolumeBlockTemplate = {
    kVolumeBlockTag,
    nullptr,
    nullptr,
    {VolumeBlockGetAttributes, VolumeBlockSetAttributes, VolumeBlockGetPhysicalAddress, VolumeBlockGetBlockSize,
     VolumeBlockRead, VolumeBlockWrite, VolumeBlockEraseBlocks, nullptr},
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

// Unless the header waives it, the base must be aligned as the header asks
// (at least to 8 bytes); a volume copied into system memory may be anywhere.
bool BaseIsAcceptable(EFI_PHYSICAL_ADDRESS base, EFI_FVB_ATTRIBUTES_2 attributes) {
  if ((attributes & EFI_FVB2_WEIRD_ALIGNMENT) != 0) return true;
  const UINT32 exponent = (attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT;
  const UINT64 alignment = Max<UINT64>(UINT64{1} << exponent, 8);
  if (IsAligned(base, alignment)) return true;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  return GetMemorySpaceDescriptor(base, &descriptor) == EFI_SUCCESS &&
         descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory;
}

// The path that names the volume: its FvName when it has an extended
// header, its memory range otherwise.
EFI_DEVICE_PATH_PROTOCOL* BuildVolumeDevicePath(EFI_PHYSICAL_ADDRESS base, const EFI_FIRMWARE_VOLUME_HEADER& header) {
  const UINTN node_size = header.ExtHeaderOffset != 0 ? sizeof(MEDIA_FW_VOL_DEVICE_PATH) : sizeof(MEMMAP_DEVICE_PATH);
  auto* path = static_cast<UINT8*>(AllocateBootPool(node_size + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (path == nullptr) return nullptr;
  if (header.ExtHeaderOffset != 0) {
    MEDIA_FW_VOL_DEVICE_PATH node{};
    node.Header.Type = MEDIA_DEVICE_PATH;
    node.Header.SubType = MEDIA_PIWG_FW_VOL_DP;
    SetDevicePathNodeLength(&node.Header, sizeof(node));
    CopyMem(&node.FvName, AddressToPointer<VOID>(base + header.ExtHeaderOffset), sizeof(EFI_GUID));
    CopyMem(path, &node, sizeof(node));
  } else {
    MEMMAP_DEVICE_PATH node{};
    node.Header.Type = HARDWARE_DEVICE_PATH;
    node.Header.SubType = HW_MEMMAP_DP;
    SetDevicePathNodeLength(&node.Header, sizeof(node));
    node.MemoryType = EfiMemoryMappedIO;
    node.StartingAddress = base;
    node.EndingAddress = base + header.FvLength - 1;
    CopyMem(path, &node, sizeof(node));
  }
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path + node_size);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}

// Counts the blocks of the map that lies inside the header and fills the
// table with where each block starts. The map must end inside the header,
// and the blocks must add up to exactly FvLength.
EFI_STATUS BuildBlockTable(VolumeBlockDevice* device, const EFI_FIRMWARE_VOLUME_HEADER& header) {
  const UINT64 map = device->BaseAddress + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  const UINT64 map_end = device->BaseAddress + header.HeaderLength;
  UINT64 total = 0;
  UINT32 runs = 0;
  bool ended = false;
  for (UINT64 at = map; at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= map_end; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    const EFI_FV_BLOCK_MAP_ENTRY entry = BlockMapEntryAt(at);
    if (entry.NumBlocks == 0) {
      ended = true;
      break;
    }
    if (!AddFits(total, entry.NumBlocks, &total)) return EFI_VOLUME_CORRUPTED;
    ++runs;
  }
  if (!ended) return EFI_VOLUME_CORRUPTED;
  if (total >= 0x0FFFFFFFFFFFFFFFull) return EFI_OUT_OF_RESOURCES;

  device->BlockTable = static_cast<BlockExtent*>(AllocateBootPool(total * sizeof(BlockExtent)));
  if (device->BlockTable == nullptr) return EFI_OUT_OF_RESOURCES;
  device->BlockCount = total;
  device->RunCount = runs;
  UINT64 offset = 0;
  UINT64 block = 0;
  bool overflow = false;
  for (UINT32 run = 0; run < runs; ++run) {
    const EFI_FV_BLOCK_MAP_ENTRY entry = BlockMapEntryAt(map + UINT64(run) * sizeof(entry));
    for (UINT32 i = 0; i < entry.NumBlocks; ++i, ++block) {
      device->BlockTable[block] = BlockExtent{offset, entry.Length};
      overflow |= !AddFits(offset, entry.Length, &offset);
    }
  }
  if (overflow || offset != header.FvLength) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

}  // namespace

VolumeBlockDevice* OwnVolumeBlockDevice(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb) {
  // A foreign instance is told by its members before anything outside it
  // (where the core's record would keep its tag) is read.
  if (Fvb == nullptr || Fvb->Read != VolumeBlockRead || Fvb->GetBlockSize != VolumeBlockGetBlockSize) return nullptr;
  return RecordOf(Fvb);
}

void FreeVolumeBlockDevice(VolumeBlockDevice* Device) {
  if (Device == nullptr) return;
  if (Device->BlockTable != nullptr) (void)FreePool(Device->BlockTable);
  if (Device->DevicePath != nullptr) (void)FreePool(Device->DevicePath);
  Device->Signature = 0;
  (void)FreePool(Device);
}

EFI_STATUS BuildVolumeBlockDevice(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_HANDLE ParentHandle,
                                  UINT32 AuthenticationStatus, VolumeBlockDevice** Device) {
  *Device = nullptr;
  // Nothing past the caller's bytes is read: not even the fixed header.
  if (Length < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return EFI_VOLUME_CORRUPTED;
  EFI_FIRMWARE_VOLUME_HEADER header;
  CopyMem(&header, AddressToPointer<VOID>(BaseAddress), sizeof(header));
  if (header.Signature != EFI_FVH_SIGNATURE) return EFI_VOLUME_CORRUPTED;
  if (!BaseIsAcceptable(BaseAddress, header.Attributes)) return EFI_VOLUME_CORRUPTED;

  auto* device =
      static_cast<VolumeBlockDevice*>(DuplicatePool(EfiBootServicesData, sizeof(VolumeBlockDevice), &kVolumeBlockTemplate));
  if (device == nullptr) return EFI_OUT_OF_RESOURCES;
  device->BaseAddress = BaseAddress;
  device->Attributes = header.Attributes;
  device->BlockProtocol.ParentHandle = ParentHandle;
  if (ParentHandle != nullptr) device->AuthenticationStatus = AuthenticationStatus;

  EFI_STATUS status = EFI_SUCCESS;
  UINT64 last = 0;
  if (header.HeaderLength > header.FvLength || header.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      header.FvLength > Length) {
    status = EFI_VOLUME_CORRUPTED;
  } else if (!AddFits(BaseAddress, header.FvLength - 1, &last)) {
    status = EFI_OUT_OF_RESOURCES;
  } else {
    status = BuildBlockTable(device, header);
  }
  if (status == EFI_SUCCESS && header.ExtHeaderOffset != 0 &&
      (header.ExtHeaderOffset < header.HeaderLength ||
       header.ExtHeaderOffset > header.FvLength - sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) {
    status = EFI_VOLUME_CORRUPTED;
  }
  if (status == EFI_SUCCESS) {
    device->DevicePath = BuildVolumeDevicePath(BaseAddress, header);
    if (device->DevicePath == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(status)) {
    FreeVolumeBlockDevice(device);
    return status;
  }
  *Device = device;
  return EFI_SUCCESS;
}

EFI_STATUS ProduceVolumeBlockDevice(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_HANDLE ParentHandle,
                                    UINT32 AuthenticationStatus, EFI_HANDLE* FvHandle) {
  VolumeBlockDevice* device = nullptr;
  EFI_STATUS status = BuildVolumeBlockDevice(BaseAddress, Length, ParentHandle, AuthenticationStatus, &device);
  if (EFI_ERROR(status)) return status;
  // The file layer's notification runs when this installation restores the
  // priority level, with Handle already filled in.
  status = InstallMultipleProtocolInterfaces(&device->Handle, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID,
                                             &device->BlockProtocol, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             device->DevicePath, nullptr);
  if (EFI_ERROR(status)) {
    FreeVolumeBlockDevice(device);
    return status;
  }
  if (FvHandle != nullptr) *FvHandle = device->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID* FirmwareVolumeHeader, UINTN Size,
                                        EFI_HANDLE* FirmwareVolumeHandle) {
  if (FirmwareVolumeHeader == nullptr || FirmwareVolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FirmwareVolumeHandle = nullptr;
  EFI_STATUS status =
      ProduceVolumeBlockDevice(PointerToAddress(FirmwareVolumeHeader), Size, nullptr, 0, FirmwareVolumeHandle);
  if (EFI_ERROR(status)) return status;
  const auto file_protocol_present = [&] {
    VOID* interface = nullptr;
    return HandleProtocol(*FirmwareVolumeHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                          &interface) == EFI_SUCCESS &&
           interface != nullptr;
  };
  if (file_protocol_present()) return EFI_SUCCESS;
  // A caller at TPL_CALLBACK or above holds the file layer's notification
  // back until it returns: build the file protocol for this handle now, as
  // the notification would (which then finds it built).
  (void)PublishFileProtocol(*FirmwareVolumeHandle);
  return file_protocol_present() ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS ReadAcrossBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_LBA* Lba, UINTN* Offset, UINTN Count,
                            UINT8* Buffer) {
  if (Fvb == nullptr || Lba == nullptr || Offset == nullptr || (Buffer == nullptr && Count != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN delivered = Count;
  EFI_STATUS status = Fvb->Read(Fvb, *Lba, *Offset, &delivered, Buffer);
  if (status == EFI_SUCCESS) {
    // A block protocol that claims success for fewer bytes left a gap.
    if (delivered != Count) return EFI_DEVICE_ERROR;
    *Offset += Count;
    return EFI_SUCCESS;
  }
  if (status != EFI_BAD_BUFFER_SIZE) return status;
  if (delivered > Count) return EFI_DEVICE_ERROR;

  // The read stopped at the end of its block: go on from the next one.
  Buffer += delivered;
  UINTN remaining = Count - delivered;
  EFI_LBA lba = *Lba + 1;
  for (;;) {
    if (remaining == 0) {
      *Lba = lba;
      *Offset = 0;
      return EFI_SUCCESS;
    }
    UINTN block_size = 0;
    UINTN like_blocks = 0;
    status = Fvb->GetBlockSize(Fvb, lba, &block_size, &like_blocks);
    if (EFI_ERROR(status)) return status;
    // A geometry of empty blocks would never advance.
    if (block_size == 0 || like_blocks == 0) return EFI_DEVICE_ERROR;
    UINTN read = 0;
    while (read < like_blocks && remaining >= block_size) {
      delivered = block_size;
      status = Fvb->Read(Fvb, lba + read, 0, &delivered, Buffer);
      if (status != EFI_SUCCESS) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
      if (delivered != block_size) return EFI_DEVICE_ERROR;
      Buffer += block_size;
      remaining -= block_size;
      ++read;
    }
    lba += read;
    if (read == like_blocks) continue;
    // Less than one block remains: it comes from the start of this block.
    if (remaining != 0) {
      delivered = remaining;
      status = Fvb->Read(Fvb, lba, 0, &delivered, Buffer);
      if (status != EFI_SUCCESS) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
      if (delivered != remaining) return EFI_DEVICE_ERROR;
    }
    *Lba = lba;
    *Offset = remaining;
    return EFI_SUCCESS;
  }
}

EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_FIRMWARE_VOLUME_HEADER** Header) {
  if (Fvb == nullptr || Header == nullptr) return EFI_INVALID_PARAMETER;
  *Header = nullptr;
  EFI_FIRMWARE_VOLUME_HEADER fixed;
  EFI_LBA lba = 0;
  UINTN offset = 0;
  EFI_STATUS status = ReadAcrossBlocks(Fvb, &lba, &offset, sizeof(fixed), reinterpret_cast<UINT8*>(&fixed));
  if (EFI_ERROR(status)) return status;
  if (fixed.Signature != EFI_FVH_SIGNATURE) return EFI_INVALID_PARAMETER;
  if (!CompareGuid(&fixed.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
      !CompareGuid(&fixed.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID)) {
    return EFI_INVALID_PARAMETER;
  }
  // The rest is read behind the fixed part, which a shorter header would overlap.
  if (fixed.HeaderLength < sizeof(fixed)) return EFI_INVALID_PARAMETER;
  auto* header = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(AllocateBootPool(fixed.HeaderLength));
  if (header == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(header, &fixed, sizeof(fixed));
  status = ReadAcrossBlocks(Fvb, &lba, &offset, fixed.HeaderLength - sizeof(fixed),
                            reinterpret_cast<UINT8*>(header) + sizeof(fixed));
  if (EFI_ERROR(status)) {
    (void)FreePool(header);
    return status;
  }
  *Header = header;
  return EFI_SUCCESS;
}

bool VolumeHeaderChecksumHolds(const EFI_FIRMWARE_VOLUME_HEADER* Header) {
  // Read bytewise: a header in memory need not be aligned.
  const auto* bytes = reinterpret_cast<const UINT8*>(Header);
  constexpr UINTN kLengthAt = offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
  const UINTN length = UINTN(bytes[kLengthAt] | bytes[kLengthAt + 1] << 8);
  UINT16 sum = 0;
  for (UINTN i = 0; i + 1 < length; i += 2) sum = UINT16(sum + (bytes[i] | bytes[i + 1] << 8));
  return sum == 0;
}
