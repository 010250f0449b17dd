// Shared set-up of the image services tests: a booted core, the probe
// control record installed as a protocol, the built images, and views of
// the memory map and the handle database that show what a load left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "common/table_pointers.h"
#include "core/core_env.h"
#include "efi/pe.h"
#include "event/event_debug.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
#include "image/debug_image_info.h"
#include "image/device_path.h"
#include "image/image.h"
#include "image_services/images/probe_control.h"
#include "memory/gcd.h"
#include "memory/memory_debug.h"

namespace image_services_test {

// Supplies what the image service tests share: reading and altering PE files, building device
// paths, and looking at the memory map and handles before and after a load. ImageServicesTest ties
// these together: it boots the core, installs control_ as the probe's protocol, and offers helpers
// that load and start images. A test sets control_ before StartImage, the probe finds the record
// through LocateProtocol and writes its results there, and the test reads them afterwards. Helpers
// that return a value report problems with EXPECT, so callers may still receive a null or empty
// result.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test image " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Header fields of a PE file, for mutating test images.
struct PeFile {
  std::vector<uint8_t> bytes;
  explicit PeFile(const std::string& path) : bytes(ReadFileBytes(path)) {}

  // The DOS header holds the file offset of the NT headers at 0x3C. The other header offsets are
  // built on it.
  uint32_t Nt() const { return Get<uint32_t>(0x3C); }
  // Copies bytes instead of casting, so the offset need not be aligned. A read past the end
  // records a test failure and returns a zeroed value.
  template <typename T>
  T Get(uint64_t off) const {
    T v{};
    EXPECT_LE(off + sizeof(T), bytes.size());
    if (off + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
  }
  template <typename T>
  void Set(uint64_t off, T v) {
    EXPECT_LE(off + sizeof(T), bytes.size());
    if (off + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + off, &v, sizeof(T));
  }
  uint64_t OffMachine() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine); }
  uint64_t OffCharacteristics() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics); }
  uint64_t OffImageBase() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase); }
  uint64_t OffEntry() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint); }
  uint64_t OffSubsystem() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem); }
  uint32_t SizeOfImage() const {
    return Get<uint32_t>(Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage));
  }
  uint32_t SectionAlignment() const {
    return Get<uint32_t>(Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SectionAlignment));
  }

  // The file offset of an RVA inside a section's raw data.
  uint64_t FileOffset(uint32_t rva) const {
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header. With Nt at 0x80 and an optional header of 240 bytes it starts at 0x188.
    const uint64_t table = Nt() + 24 + Get<uint16_t>(Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader));
    const uint16_t count = Get<uint16_t>(Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections));
    for (uint16_t i = 0; i < count; ++i) {
      const auto s = Get<EFI_IMAGE_SECTION_HEADER>(table + 40u * i);
      // Bounded by the raw size, since memory beyond it has no bytes in the file. For a section at
      // RVA 0x2000 with raw data at 0x600, RVA 0x2010 gives 0x610.
      if (s.VirtualAddress <= rva && rva < s.VirtualAddress + s.SizeOfRawData) {
        return s.PointerToRawData + (rva - s.VirtualAddress);
      }
    }
    ADD_FAILURE() << "RVA " << rva << " is in no section's raw data";
    return 0;
  }
  // Makes the file one linked at `base`: the preferred base and every
  // 64-bit fix-up target move by the same amount, as a linker would have
  // written them.
  void LinkAt(uint64_t base) {
    // Unsigned arithmetic wraps, so moving to a lower base works too: adding the wrapped
    // difference lowers each target by the right amount.
    const uint64_t delta = base - Get<uint64_t>(OffImageBase());
    Set<uint64_t>(OffImageBase(), base);
    const auto dir = Get<EFI_IMAGE_DATA_DIRECTORY>(
        Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
    for (uint32_t at = 0; at < dir.Size;) {
      const auto block = Get<EFI_IMAGE_BASE_RELOCATION>(FileOffset(dir.VirtualAddress + at));
      // Besides protecting the subtraction below, this guarantees that the loop advances; a block
      // size of 0 would repeat forever.
      ASSERT_GE(block.SizeOfBlock, 8u);
      // An 8-byte header is followed by 2-byte entries, so a block of 12 bytes holds two.
      for (uint32_t i = 0; i < (block.SizeOfBlock - 8) / 2; ++i) {
        const uint16_t entry = Get<uint16_t>(FileOffset(dir.VirtualAddress + at + 8 + 2 * i));
        // These entries are padding that keeps blocks aligned and name no address to change.
        if (entry >> 12 == IMAGE_REL_BASED_ABSOLUTE) continue;
        ASSERT_EQ(entry >> 12, IMAGE_REL_BASED_DIR64);
        // The top four bits are the type and the low twelve an offset in the block's page: 0xA010
        // is type 10 at offset 0x10.
        const uint64_t target = FileOffset(block.VirtualAddress + (entry & 0xFFF));
        Set<uint64_t>(target, Get<uint64_t>(target) + delta);
      }
      at += block.SizeOfBlock;
    }
  }
};

struct MapEntry {
  uint32_t Type;
  uint64_t Start;
  uint64_t Pages;
  uint64_t Attribute;
  bool operator==(const MapEntry& o) const {
    return std::tie(Type, Start, Pages, Attribute) == std::tie(o.Type, o.Start, o.Pages, o.Attribute);
  }
};

inline std::vector<MapEntry> MemoryMap() {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  // The first call yields just the sizes. Sixteen spare descriptors leave room for the map to grow
  // before the second call.
  std::vector<uint8_t> raw(size + 16 * dsize);
  size = raw.size();
  EXPECT_EQ(
      BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(raw.data()), &key, &dsize, &version),
      EFI_SUCCESS);
  std::vector<MapEntry> map;
  // Steps by the descriptor size the core reports, which may be larger than the structure. A size
  // of 0 ends the loop at once.
  for (size_t off = 0; dsize != 0 && off + dsize <= size; off += dsize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(raw.data() + off);
    map.push_back({d->Type, d->PhysicalStart, d->NumberOfPages, d->Attribute});
  }
  return map;
}

// The memory type of the map range holding `address`, or ~0u.
inline uint32_t MapTypeAt(uint64_t address) {
  for (const MapEntry& e : MemoryMap()) {
    // The end is exclusive: a range at 0x1000 with 2 pages holds 0x2FFF but not 0x3000.
    if (e.Start <= address && address < e.Start + e.Pages * 4096) return e.Type;
  }
  return ~0u;
}

// Pages of a type in the whole map.
inline uint64_t PagesOfType(uint32_t type) {
  uint64_t pages = 0;
  for (const MapEntry& e : MemoryMap()) pages += e.Type == type ? e.Pages : 0;
  return pages;
}

inline std::vector<EFI_HANDLE> AllHandlesNow() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  std::vector<EFI_HANDLE> all(handles, handles + count);
  // LocateHandleBuffer leaves its pool buffer to the caller; keeping it would disturb the memory a
  // test is measuring.
  BootServices->FreePool(handles);
  return all;
}

// Compares the value without looking inside it, so the handle of an unloaded image may be passed.
inline bool HandleExists(EFI_HANDLE h) {
  for (EFI_HANDLE x : AllHandlesNow()) {
    if (x == h) return true;
  }
  return false;
}

inline void ExpectCoreInvariants() {
  const char* why = "";
  EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
  // Reset so that a failure does not print the reason left by the check before it.
  why = "";
  EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
  why = "";
  EXPECT_TRUE(CheckEventInvariants(&why)) << why;
}

inline EFI_LOADED_IMAGE_PROTOCOL* LoadedImageOf(EFI_HANDLE image) {
  VOID* interface = nullptr;
  if (BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
}

// Device paths built node by node.
class PathBuilder {
 public:
  // The stored length includes the 4-byte header and goes low byte first: a 16-byte GUID gives 20,
  // stored as 0x14, 0x00. It has to fit 16 bits, so data is limited to 65531 bytes.
  PathBuilder& Node(uint8_t type, uint8_t subtype, const void* data, size_t size) {
    const uint16_t length = static_cast<uint16_t>(4 + size);
    bytes_.push_back(type);
    bytes_.push_back(subtype);
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.push_back(static_cast<uint8_t>(length >> 8));
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  // A vendor hardware node naming a device of the test.
  PathBuilder& Vendor(uint32_t id) {
    EFI_GUID guid = MakeGuid("A1B2C3D4-0000-4000-8000-00000000CAFE");
    // Replacing the first field makes nodes with different ids compare as different devices.
    guid.Data1 = id;
    return Node(HARDWARE_DEVICE_PATH, 4, &guid, sizeof(guid));
  }
  PathBuilder& FirmwareFile(const EFI_GUID& name) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, 16); }
  PathBuilder& File(const std::u16string& name) {
    // The terminator is part of the node: u"x.efi" takes 12 bytes of data and a length of 16.
    std::u16string with_nul = name + u'\0';
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, with_nul.data(), with_nul.size() * 2);
  }
  // Adds bytes without a header or any check, so a test can append whole nodes copied from
  // elsewhere or malformed ones.
  PathBuilder& Raw(const std::vector<uint8_t>& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  PathBuilder& End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }

  // Points into the vector, so adding another node or destroying the builder can leave it
  // dangling. Call it after End, since code walking the path stops at the end node.
  EFI_DEVICE_PATH_PROTOCOL* Path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data()); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  return std::vector<uint8_t>(p, p + MeasureDevicePath(path));
}

class ImageServicesTest : public core_test::BootedCore {
 protected:
  void SetUp() override {
    BootedCore::SetUp();
    // Needs the booted core, so it follows the base set-up. The core holds the address of
    // control_, which is how probe and test see the same record.
    probe_handle_ = core_test::InstallThroughTable(kProbeControlGuid, &control_);
  }

  // Loads from a buffer with the core's image as parent.
  EFI_STATUS LoadBuffer(const std::vector<uint8_t>& bytes, EFI_HANDLE* image, EFI_DEVICE_PATH_PROTOCOL* path = nullptr,
                        BOOLEAN boot_policy = FALSE) {
    *image = nullptr;
    return BootServices->LoadImage(boot_policy, OwnImageHandle, path, const_cast<uint8_t*>(bytes.data()),
                                   bytes.size(), image);
  }
  EFI_HANDLE MustLoad(const std::vector<uint8_t>& bytes) {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(LoadBuffer(bytes, &image), EFI_SUCCESS);
    EXPECT_NE(image, nullptr);
    return image;
  }

  // Starts a probe that returns success at once; true when its entry point
  // ran exactly once more than before.
  bool StartsOnce(EFI_HANDLE image) {
    // The difference is what counts, because Entries adds up over all probes started in the test.
    const UINT32 before = control_.Entries;
    control_.Action = kProbeReturn;
    control_.ReturnStatus = EFI_SUCCESS;
    return BootServices->StartImage(image, nullptr, nullptr) == EFI_SUCCESS && control_.Entries == before + 1;
  }

  // A probe driver that has started and stayed, with or without its Unload function.
  EFI_HANDLE StartedDriver(bool with_unload) {
    EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_DRIVER));
    control_.Action = kProbeReturn;
    control_.ReturnStatus = EFI_SUCCESS;
    // Has to be set before StartImage, as the entry point reads it to decide whether to install
    // its Unload function.
    control_.SetUnload = with_unload ? 1 : 0;
    EXPECT_EQ(BootServices->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    return image;
  }

  // Zeroed at the start, which means kProbeReturn with a status of EFI_SUCCESS and no Unload
  // function.
  ProbeControl control_{};
  EFI_HANDLE probe_handle_ = nullptr;
};

}  // namespace image_services_test
