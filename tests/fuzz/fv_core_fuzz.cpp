// Fuzzes the core's volume layers over volume images as the core sees them:
// the block layer's checks of a volume in memory, the file layer's scan
// into its file list, and the file protocol's GetNextFile, ReadFile and
// ReadSection. The core is brought up once per process; each input frees
// what it built, and free memory must stay where it was.
//
// Input: one mode byte, then the image. The image lies in a heap block of
// exactly its size (64 KiB aligned), so AddressSanitizer sees any read
// outside it. Mode bits:
//   0x01  read it through a flash driver's block protocol, not the core's;
//   0x02  that flash is memory-mapped (read in place, not into a cache);
//   0x04  that flash reports erased bytes as ones;
//   0x38  its block size: 16 << n bytes (n = 7: one block for the whole image);
//   0x40  make the header checksum hold before reading;
//   0x80  make the checksums of the files it walks to hold before reading.
// Whatever the image, every listed file must lie in the image or in a copy
// the list owns, its size must agree between GetNextFile, ReadFile and a
// truncated read, and a second read must return the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/start.h"
#include "fv/volume_internal.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void BringUp() {
  static host::Machine* machine = nullptr;
  if (machine != nullptr) return;
  host::MachineOptions options;
  options.arena_size = 32ull << 20;
  machine = new host::Machine(options);
  CoreStartBringUp(machine->Finish());
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Header checksum of the image's own header, made to hold.
void ResealHeader(uint8_t* image, size_t size) {
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return;
  const size_t length = std::min<size_t>(image[0x30] | image[0x31] << 8, size);
  image[0x32] = image[0x33] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum = uint16_t(sum + (image[i] | image[i + 1] << 8));
  sum = uint16_t(-sum);
  image[0x32] = uint8_t(sum);
  image[0x33] = uint8_t(sum >> 8);
}

// Walks the files a naive reader would see and makes their header and data
// checksums hold; stops at the first header it cannot follow.
void ResealFiles(uint8_t* image, size_t size) {
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return;
  size_t at = image[0x30] | image[0x31] << 8;
  const size_t ext = image[0x34] | image[0x35] << 8;
  if (ext != 0 && ext + 20 <= size) at = (ext + Le32(image + ext + 16) + 7) & ~size_t{7};
  for (int files = 0; files < 256 && at + 24 <= size; ++files) {
    uint8_t* h = image + at;
    const size_t header = (h[0x13] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
    if (at + header > size) return;
    const size_t file = header == 32 ? Le32(h + 0x18) : (h[0x14] | h[0x15] << 8 | h[0x16] << 16);
    if (file < header || file > size - at) return;
    h[0x10] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < header; ++i) sum = uint8_t(sum + h[i]);
    h[0x10] = uint8_t(-(sum - h[0x11] - h[0x17]));
    if (h[0x13] & FFS_ATTRIB_CHECKSUM) {
      uint8_t data = 0;
      for (size_t i = header; i < file; ++i) data = uint8_t(data + h[i]);
      h[0x11] = uint8_t(-data);
    }
    at = (at + file + 7) & ~size_t{7};
  }
}

// A flash driver's block protocol over the image: equal blocks and, for the
// bytes left over, one shorter block, so that its geometry holds exactly
// the image (a memory-mapped volume is read in place up to what it claims).
struct Flash {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
  const uint8_t* Image;
  size_t Size;
  uint64_t BlockSize;
  EFI_FVB_ATTRIBUTES_2 Attributes;

  static Flash* Self(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p) {
    return reinterpret_cast<Flash*>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(p));
  }
  uint64_t FullBlocks() const { return Size / BlockSize; }
  uint64_t Blocks() const { return FullBlocks() + (Size % BlockSize != 0 ? 1 : 0); }
  uint64_t LengthOf(EFI_LBA lba) const { return lba < FullBlocks() ? BlockSize : Size % BlockSize; }
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_FVB_ATTRIBUTES_2* a) {
    *a = Self(p)->Attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_PHYSICAL_ADDRESS* a) {
    if ((Self(p)->Attributes & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
    *a = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Self(p)->Image);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN* size,
                                        UINTN* count) {
    const Flash* f = Self(p);
    if (lba >= f->Blocks()) return EFI_INVALID_PARAMETER;
    *size = f->LengthOf(lba);
    *count = lba < f->FullBlocks() ? f->FullBlocks() - lba : 1;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN offset, UINTN* n,
                                UINT8* buffer) {
    const Flash* f = Self(p);
    if (lba >= f->Blocks() || offset > f->LengthOf(lba)) {
      *n = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    const UINTN count = std::min<uint64_t>(*n, f->LengthOf(lba) - offset);
    if (count != 0) std::memcpy(buffer, f->Image + lba * f->BlockSize + offset, count);
    const bool clipped = count != *n;
    *n = count;
    return clipped ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Erase(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, ...) { return EFI_UNSUPPORTED; }
};

bool InImage(const void* p, size_t n, const uint8_t* image, size_t size) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= image && b <= image + size && n <= size_t(image + size - b);
}

void CheckDevice(const VolumeDevice* device, const uint8_t* image, size_t size) {
  const char* why = "";
  Require(CheckVolumeDeviceInvariants(device, &why));
  const LIST_ENTRY* head = &device->FileList;
  for (const LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    const FileEntry* entry = CONTAINER_OF(const_cast<LIST_ENTRY*>(link), FileEntry, Link);
    // In place, a file of a memory-mapped volume lies inside the image.
    if (entry->OwnsCopy == 0 && device->DirectlyAddressable != 0) {
      Require(InImage(entry->FileHeader, entry->FileSize, image, size));
    }
  }
}

void Exercise(VolumeDevice* device, const uint8_t* image, size_t size) {
  CheckDevice(device, image, size);
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = &device->Volume;
  EFI_FV_ATTRIBUTES volume_attributes = 0;
  Require(fv->GetVolumeAttributes(fv, &volume_attributes) == EFI_SUCCESS);
  Require((volume_attributes & 0xF00) == 0);

  // Every filter, then each file of the unfiltered list read three ways.
  // Reads by name find the first file of that name, whose size is kept.
  std::vector<std::pair<EFI_GUID, UINTN>> first_of_name;
  for (const EFI_FV_FILETYPE filter : {0x00, 0x01, 0x02, 0x07, 0x0B, 0x0D, 0x0E, 0xF0, 0xFF}) {
    UINT64 key = 0;
    for (int guard = 0; guard < 0x10000; ++guard) {
      EFI_FV_FILETYPE type = filter;
      EFI_GUID name;
      EFI_FV_FILE_ATTRIBUTES attributes = 0;
      UINTN file_size = 0;
      const EFI_STATUS listed = fv->GetNextFile(fv, &key, &type, &name, &attributes, &file_size);
      if (listed != EFI_SUCCESS) {
        Require(listed == EFI_NOT_FOUND || listed == EFI_ACCESS_DENIED);
        break;
      }
      Require(type != EFI_FV_FILETYPE_FFS_PAD && (filter == 0 || type == filter));
      if (filter != 0) continue;
      bool seen = false;
      for (const auto& [earlier, earlier_size] : first_of_name) {
        if (CompareGuid(&earlier, &name)) {
          seen = true;
          file_size = earlier_size;
          break;
        }
      }
      if (!seen) first_of_name.emplace_back(name, file_size);

      UINTN query = 0;
      EFI_FV_FILETYPE found = 0;
      UINT32 auth = 0;
      Require(fv->ReadFile(fv, &name, nullptr, &query, &found, &attributes, &auth) == EFI_SUCCESS);
      Require(query == file_size && (seen || found == type));
      VOID* whole = nullptr;
      UINTN whole_size = 0;
      Require(fv->ReadFile(fv, &name, &whole, &whole_size, &found, &attributes, &auth) == EFI_SUCCESS);
      Require(whole_size == file_size);
      std::vector<uint8_t> part(file_size / 2 + 1);
      VOID* into = part.data();
      UINTN room = file_size / 2;
      const EFI_STATUS cut = fv->ReadFile(fv, &name, &into, &room, &found, &attributes, &auth);
      Require(cut == (file_size / 2 < file_size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS) && room == file_size);
      Require(std::memcmp(part.data(), whole, file_size / 2) == 0);

      VOID* stream = nullptr;
      UINTN stream_size = 0;
      const EFI_STATUS sections = fv->ReadSection(fv, &name, EFI_SECTION_ALL, 0, &stream, &stream_size, &auth);
      if (sections == EFI_SUCCESS) {
        Require(stream_size == whole_size && std::memcmp(stream, whole, whole_size) == 0);
        Require(FreePool(stream) == EFI_SUCCESS);
      }
      Require(FreePool(whole) == EFI_SUCCESS);
    }
  }
  CheckDevice(device, image, size);
}

// The file layer over `fvb`, as the arrival builds it, exercised and freed.
void OverBlockProtocol(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, const uint8_t* image, size_t size) {
  EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
  if (ReadVolumeHeader(fvb, &header) != EFI_SUCCESS) return;
  if (!VolumeHeaderChecksumHolds(header)) {
    Require(FreePool(header) == EFI_SUCCESS);
    return;
  }
  VolumeDevice* device = NewVolumeDevice(fvb, nullptr, header);
  Require(device != nullptr);
  if (BuildFileList(device) == EFI_SUCCESS) Exercise(device, image, size);
  FreeVolumeDevice(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  static UINT64 steady_free = 0;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t image_size = size - 1;
  void* block = nullptr;
  Require(posix_memalign(&block, 0x10000, image_size == 0 ? 1 : image_size) == 0);
  auto* image = static_cast<uint8_t*>(block);
  std::memcpy(image, data + 1, image_size);
  if (mode & 0x80) ResealFiles(image, image_size);
  if (mode & 0x40) ResealHeader(image, image_size);

  if (mode & 0x01) {
    Flash flash{{Flash::GetAttributes, Flash::SetAttributes, Flash::GetPhysicalAddress, Flash::GetBlockSize,
                 Flash::Read, Flash::Write, Flash::Erase, nullptr},
                image,
                image_size,
                ((mode >> 3) & 7) == 7 ? std::max<uint64_t>(image_size, 1) : uint64_t{16} << ((mode >> 3) & 7),
                EFI_FVB2_READ_STATUS | ((mode & 0x02) ? EFI_FVB2_MEMORY_MAPPED : 0) |
                    ((mode & 0x04) ? EFI_FVB2_ERASE_POLARITY : 0)};
    OverBlockProtocol(&flash.Protocol, image, image_size);
  } else {
    VolumeBlockDevice* blocks = nullptr;
    if (BuildVolumeBlockDevice(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image), image_size, nullptr, 0, &blocks) ==
        EFI_SUCCESS) {
      const char* why = "";
      Require(blocks->BlockCount != 0 && blocks->BlockTable[blocks->BlockCount - 1].Start +
                                                 blocks->BlockTable[blocks->BlockCount - 1].Length <=
                                             image_size);
      OverBlockProtocol(&blocks->BlockProtocol, image, image_size);
      FreeVolumeBlockDevice(blocks);
      Require(CheckPoolInvariants(&why));
    }
  }
  std::free(block);

  // Nothing the input built may stay behind.
  const UINT64 free_now = FreeMemoryBytes();
  if (steady_free == 0) steady_free = free_now;
  Require(free_now + 0x20000 >= steady_free);
  return 0;
}
