// The file layer: a VolumeDevice with the file list of one volume for every
// block protocol that is installed, published as EFI_FIRMWARE_VOLUME2_PROTOCOL.
//
// The scan works in offsets from the volume's start, and every header it
// reads lies inside the file area it has proven: a block protocol that the
// core did not produce may hand over any bytes at all.
#include "base/memory_routines.h"
#include "base/util.h"
#include "fv/section_stream.h"
#include "fv/volume_internal.h"
#include "handle/handle.h"
#include "memory/memory.h"

VOID* VolumeBlockRegistration = nullptr;

namespace {

constexpr UINT32 kSmallHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 kLargeHeader = sizeof(EFI_FFS_FILE_HEADER2);
// Block attributes with no meaning to a file protocol's caller (sticky
// write, memory-mapped, erase polarity): GetVolumeAttributes clears them.
constexpr EFI_FV_ATTRIBUTES kBlockOnlyAttributes = 0xF00;
// A block protocol's geometry is walked at most this many runs: enough for
// 4 GiB of 4 KiB blocks told one block at a time.
constexpr UINT32 kMaxGeometryRuns = 1u << 20;

VolumeDevice* RecordOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* device = CONTAINER_OF(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This), VolumeDevice, Volume);
  return device->Signature == kVolumeFileTag ? device : nullptr;
}

FileEntry* EntryOf(LIST_ENTRY* link) { return CONTAINER_OF(link, FileEntry, Link); }

UINT8* DataOf(const FileEntry* entry) { return reinterpret_cast<UINT8*>(entry->FileHeader) + entry->HeaderSize; }
UINT32 DataSizeOf(const FileEntry* entry) { return entry->FileSize - entry->HeaderSize; }

UINT32 Le32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

// File headers are read bytewise: those of a volume that lies at an odd
// address (and that is read in place) are not aligned.
constexpr UINTN kFileSumAt = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1;
constexpr UINTN kTypeAt = offsetof(EFI_FFS_FILE_HEADER, Type);
constexpr UINTN kAttributesAt = offsetof(EFI_FFS_FILE_HEADER, Attributes);
constexpr UINTN kStateAt = offsetof(EFI_FFS_FILE_HEADER, State);

const UINT8* BytesOf(const FileEntry* entry) { return reinterpret_cast<const UINT8*>(entry->FileHeader); }
EFI_FV_FILETYPE TypeOf(const FileEntry* entry) { return BytesOf(entry)[kTypeAt]; }
// The name lies at the start of the header; GUIDs are compared bytewise.
const EFI_GUID* NameOf(const FileEntry* entry) { return reinterpret_cast<const EFI_GUID*>(entry->FileHeader); }

// The chain of the name index that holds `name`.
UINTN NameChainOf(const EFI_GUID* name) {
  UINT64 h = GuidHalf(name, 0) ^ GuidHalf(name, 1);
  h ^= h >> 32;
  h ^= h >> 16;
  h ^= h >> 8;
  return UINTN(h & (kFileNameChainCount - 1));
}

// The 8-bit sum of a file header with the file checksum and the state
// counted as zero.
UINT8 FileHeaderSum(const UINT8* header, UINT32 length) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = UINT8(sum + header[i]);
  return UINT8(sum - header[kFileSumAt] - header[kStateAt]);
}

bool FileChecksumHolds(const UINT8* header, UINT32 header_size, UINT32 file_size) {
  const UINT8 stored = header[kFileSumAt];
  if ((header[kAttributesAt] & FFS_ATTRIB_CHECKSUM) == 0) return stored == FFS_FIXED_CHECKSUM;
  const UINT8* data = header + header_size;
  UINT8 sum = 0;
  for (UINT32 i = 0; i < file_size - header_size; ++i) sum = UINT8(sum + data[i]);
  return UINT8(sum + stored) == 0;
}

EFI_FV_FILE_ATTRIBUTES FileAttributesOf(const VolumeDevice* device, const FileEntry* entry) {
  const EFI_FFS_FILE_ATTRIBUTES bits = BytesOf(entry)[kAttributesAt];
  EFI_FV_FILE_ATTRIBUTES attributes =
      kFfsAlignmentExponent[(bits & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT];
  if ((bits & FFS_ATTRIB_FIXED) != 0) attributes |= EFI_FV_FILE_ATTRIB_FIXED;
  // From the header the volume was listed with, not from the block protocol.
  if ((device->VolumeHeader->Attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  }
  return attributes;
}

// Frees what the file list holds: each entry's stream and copy, the entry.
void ReleaseFileList(VolumeDevice* device) {
  for (FileEntry* entry : LIST_RANGE(&device->FileList, FileEntry, Link)) {
    RemoveEntryList(&entry->Link);
    if (entry->OpenStream != 0) (void)CloseSectionStream(entry->OpenStream, FALSE);
    if (entry->OwnsCopy != 0) (void)FreePool(entry->FileHeader);
    (void)FreePool(entry);
  }
  InitializeListHead(&device->FileList);
  FillZero(device->NameChains, sizeof(device->NameChains));
  device->LastReadKey = nullptr;
  device->LastNextKey = nullptr;
}

// Puts every listed file but pad files into the name index; walking the
// list backwards and pushing at each chain's head leaves the chains in
// volume order.
void IndexFileNames(VolumeDevice* device) {
  FillZero(device->NameChains, sizeof(device->NameChains));
  for (LIST_ENTRY* link = device->FileList.BackLink; link != &device->FileList; link = link->BackLink) {
    FileEntry* entry = EntryOf(link);
    if (TypeOf(entry) == EFI_FV_FILETYPE_FFS_PAD) continue;
    FileEntry** chain = &device->NameChains[NameChainOf(NameOf(entry))];
    entry->NameNext = *chain;
    *chain = entry;
  }
}

// True when the block protocol's blocks hold at least `bytes`: a memory-mapped
// volume is read in place up to its FvLength.
bool GeometryHolds(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, UINT64 bytes) {
  UINT64 held = 0;
  EFI_LBA lba = 0;
  for (UINT32 run = 0; run < kMaxGeometryRuns && held < bytes; ++run) {
    UINTN block_size = 0;
    UINTN blocks = 0;
    if (EFI_ERROR(fvb->GetBlockSize(fvb, lba, &block_size, &blocks)) || block_size == 0 || blocks == 0) return false;
    UINT64 run_bytes = 0;
    if (__builtin_mul_overflow(UINT64(block_size), UINT64(blocks), &run_bytes) || !AddFits(held, run_bytes, &held)) {
      return true;
    }
    lba += blocks;
  }
  return held >= bytes;
}

// Reads the file area of a volume that is not memory-mapped into the cache,
// block by block as the header's map lays them out. The map must fill the
// cache exactly: a map that runs past FvLength would write past it, one that
// falls short would leave bytes that were never read.
EFI_STATUS FillCache(VolumeDevice* device, UINT64 area_size) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = device->VolumeHeader;
  const auto* bytes = reinterpret_cast<const UINT8*>(header);
  UINT64 skip = header->HeaderLength;
  UINT64 filled = 0;
  EFI_LBA lba = 0;
  UINT32 at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  for (;; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > header->HeaderLength) return EFI_VOLUME_CORRUPTED;
    const UINT32 count = Le32(bytes + at);
    const UINT32 length = Le32(bytes + at + 4);
    if (count == 0 && length == 0) break;
    if (count != 0 && length == 0) return EFI_VOLUME_CORRUPTED;
    for (UINT32 i = 0; i < count; ++i, ++lba) {
      if (length <= skip) {
        skip -= length;  // a block wholly inside the header
        continue;
      }
      const UINTN start = skip;
      const UINTN wanted = length - start;
      skip = 0;
      if (wanted > area_size - filled) return EFI_VOLUME_CORRUPTED;
      UINTN got = wanted;
      const EFI_STATUS status =
          device->BlockAccess->Read(device->BlockAccess, lba, start, &got, device->FileAreaStart + filled);
      if (status != EFI_SUCCESS) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
      if (got != wanted) return EFI_DEVICE_ERROR;
      filled += wanted;
    }
  }
  return filled == area_size ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

// The scan proper, over the file area that BuildFileList set up. Positions
// are offsets from the volume's start; files start on 8-byte boundaries of
// the volume.
EFI_STATUS ScanFiles(VolumeDevice* device, UINT64 area_size) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = device->VolumeHeader;
  const UINT64 area_offset = header->HeaderLength;
  const UINT8 erased = device->ErasePolarity != 0 ? 0xFF : 0x00;

  UINT64 position = area_offset;
  if (header->ExtHeaderOffset != 0) {
    // The extended header must lie inside the file area before its size is read.
    if (header->ExtHeaderOffset < area_offset ||
        header->ExtHeaderOffset - area_offset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > area_size) {
      return EFI_VOLUME_CORRUPTED;
    }
    const UINT8* ext = device->FileAreaStart + (header->ExtHeaderOffset - area_offset);
    const UINT32 ext_size = Le32(ext + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    position = AlignUp(UINT64(header->ExtHeaderOffset) + ext_size, 8);
  }

  UINT8* copy = nullptr;  // a copy not yet handed to an entry
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    if (copy != nullptr) {
      (void)FreePool(copy);
      copy = nullptr;
    }
    const UINT64 at = position - area_offset;
    if (at > area_size || area_size - at < kSmallHeader) break;
    UINT8* place = device->FileAreaStart + at;
    bool free_space = true;
    for (UINT32 i = 0; i < kSmallHeader && free_space; ++i) free_space = place[i] == erased;
    if (free_space) break;

    const UINT8* file = place;
    const UINT32 header_size = FfsFileHeaderSize(file);
    EFI_FFS_FILE_STATE state = EffectiveFileState(file[kStateAt], device->ErasePolarity != 0);
    if (state == EFI_FILE_HEADER_INVALID || state == EFI_FILE_HEADER_CONSTRUCTION) {
      // An abandoned header: the next one is looked for right behind it.
      position += header_size;
      continue;
    }
    if (state != EFI_FILE_HEADER_VALID && state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE &&
        state != EFI_FILE_DELETED) {
      status = EFI_VOLUME_CORRUPTED;
      break;
    }
    if (area_size - at < header_size || FileHeaderSum(place, header_size) != 0) {
      status = EFI_VOLUME_CORRUPTED;
      break;
    }
    const UINT32 file_size = FfsFileSize(file);
    if (file_size < header_size || file_size > area_size - at) {
      status = EFI_VOLUME_CORRUPTED;
      break;
    }
    if ((file[kAttributesAt] & FFS_ATTRIB_CHECKSUM) != 0 && device->DirectlyAddressable != 0) {
      // The bytes whose checksum is proven are the bytes later served.
      copy = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, file_size, file));
      if (copy == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      file = copy;
      state = EffectiveFileState(file[kStateAt], device->ErasePolarity != 0);
    }
    if ((state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE && state != EFI_FILE_DELETED) ||
        !FileChecksumHolds(file, header_size, file_size)) {
      status = EFI_VOLUME_CORRUPTED;
      break;
    }
    position = AlignUp(position + file_size, 8);
    if (IsLargeFfsFile(file) && device->AllowsLargeFiles == 0) continue;
    if (state == EFI_FILE_DELETED) continue;

    auto* entry = static_cast<FileEntry*>(AllocateClearedPool(EfiBootServicesData, sizeof(FileEntry)));
    if (entry == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    entry->FileHeader = reinterpret_cast<EFI_FFS_FILE_HEADER*>(const_cast<UINT8*>(file));
    entry->OwnsCopy = copy != nullptr ? 1 : 0;
    entry->HeaderSize = UINT8(header_size);
    entry->FileSize = file_size;
    copy = nullptr;
    InsertTailList(&device->FileList, &entry->Link);
  }
  if (copy != nullptr) (void)FreePool(copy);
  return status;
}

// Steps the file list from `*key` (null: the start) to the next file of
// `type` (0: any), never a pad file. The key follows every entry passed.
EFI_STATUS StepFileList(VolumeDevice* device, FileEntry** key, EFI_FV_FILETYPE type) {
  LIST_ENTRY* link = *key != nullptr ? &(*key)->Link : &device->FileList;
  for (link = link->ForwardLink; link != &device->FileList; link = link->ForwardLink) {
    FileEntry* entry = EntryOf(link);
    *key = entry;
    const EFI_FV_FILETYPE found = TypeOf(entry);
    if (found == EFI_FV_FILETYPE_FFS_PAD) continue;
    if (type == EFI_FV_FILETYPE_ALL || found == type) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes) {
  VolumeDevice* device = RecordOf(This);
  if (device == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  const EFI_STATUS status = device->BlockAccess->GetAttributes(device->BlockAccess, &attributes);
  *FvAttributes = EFI_FV_ATTRIBUTES(attributes) & ~kBlockOnlyAttributes;
  return status;
}

// The next file as GetNextFile finds it, after its checks of the volume.
EFI_STATUS NextFile(VolumeDevice* device, FileEntry** key, EFI_FV_FILETYPE type) {
  EFI_FV_ATTRIBUTES attributes = 0;
  const EFI_STATUS status = FvGetVolumeAttributes(&device->Volume, &attributes);
  if (EFI_ERROR(status)) return status;
  if ((attributes & EFI_FV2_READ_STATUS) == 0) return EFI_ACCESS_DENIED;
  if (type > EFI_FV_FILETYPE_MM_CORE) return EFI_NOT_FOUND;
  return StepFileList(device, key, type);
}

// Entries stay listed as long as the device lives, so the key handed out
// last needs no walk: a walk through the file list by GetNextFile costs one
// step per file.
bool IsListed(VolumeDevice* device, const FileEntry* entry) {
  if (entry == device->LastNextKey) return true;
  for (FileEntry* listed : LIST_RANGE(&device->FileList, FileEntry, Link)) {
    if (listed == entry) return true;
  }
  return false;
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  VolumeDevice* device = RecordOf(This);
  if (device == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key is the caller's: it is followed only when it names a listed entry.
  FileEntry* key = nullptr;
  CopyMem(&key, Key, sizeof(key));
  if (key != nullptr && !IsListed(device, key)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = NextFile(device, &key, *FileType);
  CopyMem(Key, &key, sizeof(key));
  if (key != nullptr) device->LastNextKey = key;
  if (EFI_ERROR(status)) return status;
  *FileType = TypeOf(key);
  CopyMem(NameGuid, NameOf(key), sizeof(EFI_GUID));
  *Attributes = FileAttributesOf(device, key);
  *Size = DataSizeOf(key);
  return EFI_SUCCESS;
}

// Finds the first listed file of that name (never a pad file), leaving
// LastReadKey on it, or null. The volume's attributes are asked as
// GetNextFile asks them; the search itself is the name index's alone.
EFI_STATUS FindFile(VolumeDevice* device, const EFI_GUID* name, FileEntry** found) {
  device->LastReadKey = nullptr;
  EFI_FV_ATTRIBUTES attributes = 0;
  if (EFI_ERROR(FvGetVolumeAttributes(&device->Volume, &attributes)) || (attributes & EFI_FV2_READ_STATUS) == 0) {
    return EFI_NOT_FOUND;
  }
  for (FileEntry* entry = device->NameChains[NameChainOf(name)]; entry != nullptr; entry = entry->NameNext) {
    if (CompareGuid(NameOf(entry), name)) {
      device->LastReadKey = entry;
      *found = entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// From its first read on, a file of a memory-mapped volume is served from a
// pool copy. The allocation may run notifications that read the same file;
// whichever copy is in place afterwards is kept.
EFI_STATUS ServeFromPool(const VolumeDevice* device, FileEntry* entry) {
  if (device->DirectlyAddressable == 0 || entry->OwnsCopy != 0) return EFI_SUCCESS;
  auto* copy = static_cast<EFI_FFS_FILE_HEADER*>(DuplicatePool(EfiBootServicesData, entry->FileSize, entry->FileHeader));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (entry->OwnsCopy != 0) {
    (void)FreePool(copy);
    return EFI_SUCCESS;
  }
  entry->FileHeader = copy;
  entry->OwnsCopy = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                             UINT32* AuthenticationStatus) {
  VolumeDevice* device = RecordOf(This);
  if (device == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FileEntry* entry = nullptr;
  if (FindFile(device, NameGuid, &entry) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_STATUS status = ServeFromPool(device, entry);
  if (EFI_ERROR(status)) return status;

  *FoundType = TypeOf(entry);
  *FileAttributes = FileAttributesOf(device, entry);
  *AuthenticationStatus = device->AuthenticationStatus;
  const UINTN room = *BufferSize;
  const UINTN size = DataSizeOf(entry);
  *BufferSize = size;
  if (Buffer == nullptr) return EFI_SUCCESS;

  UINTN count = size;
  status = EFI_SUCCESS;
  if (*Buffer == nullptr) {
    *Buffer = AllocateBootPool(size);
    if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (size > room) {
    count = room;
    status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (count != 0 && *Buffer != DataOf(entry)) CopyMem(*Buffer, DataOf(entry), count);
  return status;
}

// The sections of a file's data must tile it exactly: each starts on a
// 4-byte boundary of the data, and the last one ends at its end.
EFI_STATUS CheckSectionLayout(const UINT8* data, UINT64 size) {
  UINT64 total = 0;
  while (total < size) {
    if (size - total < sizeof(EFI_COMMON_SECTION_HEADER)) return EFI_INVALID_PARAMETER;
    const UINT8* section = data + total;
    UINT64 section_size = UINT32(section[0]) | UINT32(section[1]) << 8 | UINT32(section[2]) << 16;
    UINT64 header_size = sizeof(EFI_COMMON_SECTION_HEADER);
    if (section_size == kLargeSectionSize) {
      if (size - total < sizeof(EFI_COMMON_SECTION_HEADER2)) return EFI_INVALID_PARAMETER;
      section_size = Le32(section + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
      header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // A section smaller than its header would not move the walk.
    if (section_size < header_size) return EFI_INVALID_PARAMETER;
    total += section_size;
    if (total == size) return EFI_SUCCESS;
    total = AlignUp(total, 4);
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                UINTN* BufferSize, UINT32* AuthenticationStatus) {
  VolumeDevice* device = RecordOf(This);
  if (device == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The entry is kept here rather than read back from LastReadKey, which a
  // notification run by an allocation below could move.
  FileEntry* entry = nullptr;
  if (FindFile(device, NameGuid, &entry) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_STATUS status = ServeFromPool(device, entry);
  if (EFI_ERROR(status)) return status;
  *AuthenticationStatus = device->AuthenticationStatus;
  if (TypeOf(entry) == EFI_FV_FILETYPE_RAW) return EFI_NOT_FOUND;

  if (entry->OpenStream == 0) {
    const UINT32 size = DataSizeOf(entry);
    if (size == 0 || EFI_ERROR(CheckSectionLayout(DataOf(entry), size))) return EFI_INVALID_PARAMETER;
    UINTN stream = 0;
    status = OpenSectionStream(size, DataOf(entry), FALSE, 0, &stream);
    if (EFI_ERROR(status)) return status;
    // Opening may run notifications too; a stream one of them opened stays.
    if (entry->OpenStream != 0) {
      (void)CloseSectionStream(stream, FALSE);
    } else {
      entry->OpenStream = stream;
    }
  }
  const bool whole = SectionType == EFI_SECTION_ALL;
  status = GetSection(entry->OpenStream, whole ? nullptr : &SectionType, whole ? 0 : SectionInstance, Buffer,
                      BufferSize, AuthenticationStatus, device->AllowsLargeFiles);
  if (!EFI_ERROR(status)) *AuthenticationStatus |= device->AuthenticationStatus;
  return status;
}

EFI_STATUS EFIAPI FvSetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

constinit const VolumeDevice kVolumeDeviceTemplate = {
    kVolumeFileTag,
    nullptr,
    nullptr,
    {FvGetVolumeAttributes, FvSetVolumeAttributes, FvReadFile, FvReadSection, FvWriteFile, FvGetNextFile,
     sizeof(FileEntry*), nullptr, FvGetInfo, FvSetInfo},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    {nullptr, nullptr},
    {},
    0,
    0,
    0,
    0,
};

}  // namespace

VolumeDevice* OwnVolumeDevice(const EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv) {
  // A foreign instance is told by its members before anything outside it is read.
  if (Fv == nullptr || Fv->ReadFile != FvReadFile || Fv->GetNextFile != FvGetNextFile) return nullptr;
  return RecordOf(Fv);
}

VolumeDevice* NewVolumeDevice(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_HANDLE Handle,
                              EFI_FIRMWARE_VOLUME_HEADER* Header) {
  auto* device =
      static_cast<VolumeDevice*>(DuplicatePool(EfiBootServicesData, sizeof(VolumeDevice), &kVolumeDeviceTemplate));
  if (device == nullptr) return nullptr;
  InitializeListHead(&device->FileList);
  device->BlockAccess = Fvb;
  device->Handle = Handle;
  device->VolumeHeader = Header;
  device->AllowsLargeFiles = CompareGuid(&Header->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID) ? 1 : 0;
  device->Volume.ParentHandle = Fvb->ParentHandle;
  if (Fvb->ParentHandle != nullptr) {
    // Only the core's own block records know the status of their source.
    const VolumeBlockDevice* block = OwnVolumeBlockDevice(Fvb);
    device->AuthenticationStatus = block != nullptr ? block->AuthenticationStatus : 0;
  }
  return device;
}

EFI_STATUS BuildFileList(VolumeDevice* Device) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = Device->VolumeHeader;
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  EFI_STATUS status = Device->BlockAccess->GetAttributes(Device->BlockAccess, &attributes);
  if (EFI_ERROR(status)) return status;
  if (header->HeaderLength > header->FvLength) return EFI_VOLUME_CORRUPTED;
  const UINT64 area_size = header->FvLength - header->HeaderLength;

  if ((attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    Device->DirectlyAddressable = 1;
    EFI_PHYSICAL_ADDRESS base = 0;
    status = Device->BlockAccess->GetPhysicalAddress(Device->BlockAccess, &base);
    if (EFI_ERROR(status)) return status;
    UINT64 end = 0;
    if (!AddFits(base, header->FvLength, &end) || !GeometryHolds(Device->BlockAccess, header->FvLength)) {
      return EFI_VOLUME_CORRUPTED;
    }
    Device->FileAreaStart = AddressToPointer<UINT8>(base + header->HeaderLength);
  } else {
    Device->DirectlyAddressable = 0;
    Device->FileAreaStart = static_cast<UINT8*>(AllocateBootPool(area_size));
    if (Device->FileAreaStart == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  Device->FileAreaEnd = Device->FileAreaStart + area_size;
  if (Device->DirectlyAddressable == 0) status = FillCache(Device, area_size);

  Device->ErasePolarity = (attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  InitializeListHead(&Device->FileList);
  if (!EFI_ERROR(status)) status = ScanFiles(Device, area_size);
  if (!EFI_ERROR(status)) IndexFileNames(Device);
  if (EFI_ERROR(status)) {
    ReleaseFileList(Device);
    if (Device->DirectlyAddressable == 0) (void)FreePool(Device->FileAreaStart);
    Device->FileAreaStart = nullptr;
    Device->FileAreaEnd = nullptr;
  }
  return status;
}

void FreeVolumeDevice(VolumeDevice* Device) {
  if (Device == nullptr) return;
  ReleaseFileList(Device);
  if (Device->DirectlyAddressable == 0 && Device->FileAreaStart != nullptr) (void)FreePool(Device->FileAreaStart);
  if (Device->VolumeHeader != nullptr) (void)FreePool(Device->VolumeHeader);
  Device->Signature = 0;
  (void)FreePool(Device);
}

FilePublication PublishFileProtocol(EFI_HANDLE Handle) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
  if (HandleProtocol(Handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&fvb)) != EFI_SUCCESS ||
      fvb == nullptr) {
    return FilePublication::Refused;
  }
  EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
  if (ReadVolumeHeader(fvb, &header) != EFI_SUCCESS) return FilePublication::Refused;
  if (!VolumeHeaderChecksumHolds(header)) {
    (void)FreePool(header);
    return FilePublication::Refused;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* existing = nullptr;
  if (HandleProtocol(Handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&existing)) == EFI_SUCCESS) {
    // The block protocol was reinstalled: the file list stays as it was
    // built. Someone else's file protocol is left alone.
    (void)FreePool(header);
    VolumeDevice* own = OwnVolumeDevice(existing);
    if (own == nullptr) return FilePublication::Refused;
    own->BlockAccess = fvb;
    return FilePublication::Refreshed;
  }
  VolumeDevice* device = NewVolumeDevice(fvb, Handle, header);
  if (device == nullptr) {
    (void)FreePool(header);
    return FilePublication::NoRecord;
  }
  if (BuildFileList(device) != EFI_SUCCESS ||
      InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                               EFI_NATIVE_INTERFACE, &device->Volume) != EFI_SUCCESS) {
    FreeVolumeDevice(device);
    return FilePublication::Refused;
  }
  return FilePublication::Installed;
}

VOID EFIAPI OnVolumeBlockArrival(EFI_EVENT, VOID*) {
  if (VolumeBlockRegistration == nullptr) return;
  // One handle per search: each search consumes the registration's next
  // block protocol. A failure other than "none left" cannot come from a
  // well-formed search and would only repeat, so it ends the run as well.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (LocateHandle(ByRegisterNotify, nullptr, VolumeBlockRegistration, &size, &handle) != EFI_SUCCESS) return;
    // Without a record the later handles wait for the next signal.
    if (PublishFileProtocol(handle) == FilePublication::NoRecord) return;
  }
}

bool CheckVolumeDeviceInvariants(const VolumeDevice* Device, const char** why) {
  auto fail = [&](const char* reason) {
    *why = reason;
    return false;
  };
  if (Device->Signature != kVolumeFileTag) return fail("the device has no _FV2 tag");
  if (Device->FileAreaEnd < Device->FileAreaStart) return fail("the file area ends before it starts");
  const EFI_FIRMWARE_VOLUME_HEADER* header = Device->VolumeHeader;
  if (header == nullptr || UINT64(Device->FileAreaEnd - Device->FileAreaStart) != header->FvLength - header->HeaderLength) {
    return fail("the file area is not FvLength - HeaderLength long");
  }
  const UINT8* previous_end = Device->FileAreaStart;
  bool key_listed = Device->LastReadKey == nullptr;
  bool next_key_listed = Device->LastNextKey == nullptr;
  const LIST_ENTRY* head = &Device->FileList;
  for (const LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (link->ForwardLink->BackLink != link) return fail("a file entry's links disagree");
    const FileEntry* entry = CONTAINER_OF(const_cast<LIST_ENTRY*>(link), FileEntry, Link);
    key_listed |= entry == Device->LastReadKey;
    next_key_listed |= entry == Device->LastNextKey;
    if (entry->HeaderSize != kSmallHeader && entry->HeaderSize != kLargeHeader) return fail("a bad header size");
    if (entry->FileSize < entry->HeaderSize) return fail("a file smaller than its header");
    if (entry->HeaderSize == kLargeHeader && Device->AllowsLargeFiles == 0) return fail("a large file in FFS2");
    if (entry->OwnsCopy == 0) {
      const auto* start = reinterpret_cast<const UINT8*>(entry->FileHeader);
      if (start < previous_end || start > Device->FileAreaEnd ||
          UINT64(Device->FileAreaEnd - start) < entry->FileSize) {
        return fail("a file outside the file area or out of volume order");
      }
      previous_end = start + entry->FileSize;
    }
  }
  if (!key_listed) return fail("LastReadKey is not a listed entry");
  if (!next_key_listed) return fail("LastNextKey is not a listed entry");

  // The name index holds exactly the listed files but pad files, each in
  // the chain of its name, every chain in volume order.
  UINTN indexed = 0;
  for (UINTN chain = 0; chain < kFileNameChainCount; ++chain) {
    UINTN last_at = 0;
    for (const FileEntry* entry = Device->NameChains[chain]; entry != nullptr; entry = entry->NameNext) {
      UINTN at = 0;
      UINTN position = 0;
      for (const LIST_ENTRY* link = head->ForwardLink; link != head && at == 0; link = link->ForwardLink) {
        ++position;
        if (CONTAINER_OF(const_cast<LIST_ENTRY*>(link), FileEntry, Link) == entry) at = position;
      }
      if (at == 0) return fail("the name index holds an entry that is not listed");
      if (at <= last_at) return fail("a name chain is out of volume order");
      if (TypeOf(entry) == EFI_FV_FILETYPE_FFS_PAD) return fail("a pad file in the name index");
      if (NameChainOf(NameOf(entry)) != chain) return fail("an entry in the chain of another name");
      last_at = at;
      ++indexed;
    }
  }
  UINTN named = 0;
  for (const LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (TypeOf(CONTAINER_OF(const_cast<LIST_ENTRY*>(link), FileEntry, Link)) != EFI_FV_FILETYPE_FFS_PAD) ++named;
  }
  if (named != indexed) return fail("a listed file is missing from the name index");
  return true;
}
