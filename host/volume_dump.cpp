/*
 * Serves both ends of a run: it loads firmware volume files into the machine before the core is
 * entered, and lists the volumes the core knows once its services work. PlaceVolumeFiles must come
 * before the machine's hand-off list is finished, because it adds a record for each volume.
 * PrintVolumes walks the handles that carry the volume protocol and gives each to PrintVolume,
 * which reads the header through the block protocol and the files through the volume protocol.
 * Buffers the core allocates on the way are returned to its pool here.
 */
#include "host/volume_dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fv/volume.h"
#include "handle/handle.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

namespace host {

namespace {

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIX64, v);
  return text;
}

// The base alignment the header asks for, at least a page.
uint64_t BaseAlignment(const std::vector<uint8_t>& image) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  // An image too short for a header is not rejected here; it just gets page alignment.
  if (image.size() < sizeof(header)) return 4096;
  std::memcpy(&header, image.data(), sizeof(header));
  if (header.Signature != EFI_FVH_SIGNATURE || (header.Attributes & EFI_FVB2_WEIRD_ALIGNMENT) != 0) return 4096;
  // The field is a power of two: 16 asks for 0x10000, while 3 asks for 8 and is raised to 4096.
  // The shift is done in 64 bits.
  const uint32_t exponent = (header.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT;
  return std::max<uint64_t>(uint64_t{1} << exponent, 4096);
}

// The volume's FvName, read through the block protocol from where the
// header's block map puts the extended header; false without one.
bool ReadFvName(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, const EFI_FIRMWARE_VOLUME_HEADER* header,
                EFI_GUID* name) {
  // Zero means that the volume has no extended header, and so no name.
  if (header->ExtHeaderOffset == 0) return false;
  const auto* map = reinterpret_cast<const EFI_FV_BLOCK_MAP_ENTRY*>(reinterpret_cast<const uint8_t*>(header) +
                                                                    offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  // HeaderLength includes the block map, so this bounds the walk even without a terminator. With
  // the map at offset 56 and a length of 72 there is room for two entries, one run and the
  // all-zero end mark.
  const size_t entries = (header->HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) / sizeof(*map);
  uint64_t offset = header->ExtHeaderOffset;
  EFI_LBA lba = 0;
  for (size_t i = 0; i < entries && (map[i].NumBlocks != 0 || map[i].Length != 0); ++i) {
    // Such an entry would lead to a division by zero below.
    if (map[i].Length == 0) return false;
    const uint64_t run = uint64_t(map[i].NumBlocks) * map[i].Length;
    if (offset < run) {
      // Within the loop `offset` is relative to the current run. With 4 blocks of 0x1000 followed
      // by blocks of 0x10000, offset 0x15000 first drops to 0x11000 with lba 4, then gives block 5
      // and 0x1000 within it.
      lba += offset / map[i].Length;
      UINTN within = offset % map[i].Length;
      // The GUID is the first field of the extended header, so its start is the address to read.
      // The bytes may straddle a block boundary.
      return ReadAcrossBlocks(fvb, &lba, &within, sizeof(*name), reinterpret_cast<UINT8*>(name)) == EFI_SUCCESS;
    }
    offset -= run;
    lba += map[i].NumBlocks;
  }
  return false;
}

// The header line as fvtool inspect prints it.
std::string VolumeLine(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, const EFI_FIRMWARE_VOLUME_HEADER* header) {
  // Any other file system GUID is shown as ffs2.
  const bool ffs3 = CompareGuid(&header->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  std::string blocks;
  const auto* map = reinterpret_cast<const EFI_FV_BLOCK_MAP_ENTRY*>(reinterpret_cast<const uint8_t*>(header) +
                                                                    offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  const size_t entries = (header->HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) / sizeof(*map);
  for (size_t i = 0; i < entries && (map[i].NumBlocks != 0 || map[i].Length != 0); ++i) {
    // Gives count and block size, with runs separated by commas, as in "4x0x1000,8x0x10000".
    blocks += (blocks.empty() ? "" : ",") + std::to_string(map[i].NumBlocks) + "x" + Hex(map[i].Length);
  }
  std::string line = std::string("volume ") + (ffs3 ? "ffs3" : "ffs2") + " length " + Hex(header->FvLength) +
                     " blocks " + blocks + " attributes " + Hex(header->Attributes) + " erase-polarity " +
                     ((header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? "1" : "0");
  EFI_GUID name;
  if (ReadFvName(fvb, header, &name)) line += " name " + fvtool::GuidToString(name);
  return line;
}

void PrintVolume(std::FILE* out, EFI_HANDLE handle, const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  VOID* interface = nullptr;
  const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
  if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), &interface) ==
      EFI_SUCCESS) {
    fvb = static_cast<const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);
  }
  EFI_PHYSICAL_ADDRESS base = 0;
  // A volume without the block protocol or a physical address is still listed, by its handle
  // alone.
  if (fvb != nullptr && fvb->GetPhysicalAddress(fvb, &base) == EFI_SUCCESS) {
    std::fprintf(out, "handle %p, volume at 0x%" PRIx64 "\n", handle, base);
  } else {
    std::fprintf(out, "handle %p\n", handle);
  }
  EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
  // Copied out of the header because the file loop needs it after the header is freed; it stays
  // false when the header cannot be read.
  bool ffs3 = false;
  if (fvb != nullptr && ReadVolumeHeader(fvb, &header) == EFI_SUCCESS) {
    ffs3 = CompareGuid(&header->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    std::fprintf(out, "%s\n", VolumeLine(fvb, header).c_str());
    (void)FreePool(header);
  } else {
    std::fprintf(out, "volume (no readable header)\n");
  }

  // Gathered over all files and printed at the end, so that faults do not interrupt the listing.
  std::vector<std::string> faults;
  // Zero starts the enumeration; GetNextFile keeps its position here, so the key must live across
  // rounds.
  UINT64 key = 0;
  for (;;) {
    // An input and an output: it asks for files of every type and comes back as the type found, so
    // it has to be set again each round or the search would narrow to that type.
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    if (fv->GetNextFile(fv, &key, &type, &name, &attributes, &size) != EFI_SUCCESS) break;
    std::string line = "  file " + fvtool::GuidToString(name) + " " + fvtool::FileTypeName(type) + " size " + Hex(size);
    // Also an exponent: 12 prints as "align 0x1000", and 0 means no special alignment.
    const uint32_t exponent = attributes & EFI_FV_FILE_ATTRIB_ALIGNMENT;
    if (exponent != 0) line += " align " + Hex(uint64_t{1} << exponent);
    if ((attributes & EFI_FV_FILE_ATTRIB_FIXED) != 0) line += " fixed";
    std::fprintf(out, "%s\n", line.c_str());
    // The content of a raw file is not divided into sections, so there is no tree to print.
    if (type == EFI_FV_FILETYPE_RAW) continue;
    // A null pointer asks ReadFile to allocate the buffer, which is freed after the inspection. It
    // must be null again for each file, or the old address would be taken as a buffer to fill.
    VOID* data = nullptr;
    UINTN data_size = 0;
    EFI_FV_FILETYPE found = 0;
    UINT32 auth = 0;
    const EFI_STATUS status = fv->ReadFile(fv, &name, &data, &data_size, &found, &attributes, &auth);
    if (status != EFI_SUCCESS) {
      std::fprintf(out, "    (unreadable: status 0x%" PRIx64 ")\n", static_cast<uint64_t>(status));
      // One unreadable file does not end the walk, since the key has already moved past it.
      continue;
    }
    std::string tree;
    std::vector<std::string> file_faults;
    fvtool::InspectSections(name, static_cast<const uint8_t*>(data), data_size, ffs3, 2, &tree, &file_faults);
    std::fputs(tree.c_str(), out);
    faults.insert(faults.end(), file_faults.begin(), file_faults.end());
    (void)FreePool(data);
  }
  for (const std::string& f : faults) std::fprintf(out, "fault: %s\n", f.c_str());
}

}  // namespace

bool PlaceVolumeFiles(Machine& machine, const std::vector<std::string>& paths, std::string* error) {
  // Stops at the first bad file; volumes from earlier paths stay placed and recorded in the
  // machine.
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read the volume file '" + path + "'";
      return false;
    }
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
      *error = "the volume file '" + path + "' is empty";
      return false;
    }
    // Place copies the bytes, so the image may go away at the end of the round. It works downward
    // from the top, so later files end up at lower addresses.
    const uint64_t at = machine.Place(image.data(), image.size(), BaseAlignment(image));
    machine.Hobs().AddFv(at, image.size());
  }
  return true;
}

void PrintVolumes(std::FILE* out) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), nullptr, &count,
                         &handles) != EFI_SUCCESS) {
    std::fprintf(out, "volumes: none\n");
    return;
  }
  std::fprintf(out, "volumes: %" PRIu64 "\n", static_cast<uint64_t>(count));
  for (UINTN i = 0; i < count; ++i) {
    VOID* fv = nullptr;
    // A handle skipped here is still included in the total printed above.
    if (HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &fv) != EFI_SUCCESS ||
        fv == nullptr) {
      continue;
    }
    PrintVolume(out, handles[i], static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fv));
  }
  (void)FreePool(handles);
}

}  // namespace host
