// Shared helpers of the loader tests: the built test images, a view for
// mutating their headers, and a fixture that places images in the arena.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/arena.h"
#include "image/pe_loader.h"

namespace image_test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test image " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field access by file offset, for PE and TE files alike.
struct ImageBytes {
  std::vector<uint8_t> bytes;

  template <typename T>
  T Get(uint64_t off) const {
    T v{};
    if (off + sizeof(T) <= bytes.size())
      std::memcpy(&v, bytes.data() + off, sizeof(T));
    else
      ADD_FAILURE() << "read past the test file at " << off;
    return v;
  }
  template <typename T>
  void Set(uint64_t off, T v) {
    if (off + sizeof(T) <= bytes.size())
      std::memcpy(bytes.data() + off, &v, sizeof(T));
    else
      ADD_FAILURE() << "write past the test file at " << off;
  }

  bool IsTe() const { return Get<uint16_t>(0) == EFI_TE_IMAGE_HEADER_SIGNATURE; }
  uint32_t Adjust() const { return IsTe() ? Get<uint16_t>(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)) - 40u : 0u; }
  uint32_t Nt() const { return Get<uint16_t>(0) == EFI_IMAGE_DOS_SIGNATURE ? Get<uint32_t>(0x3C) : 0; }
  bool Plus() const { return Get<uint16_t>(Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic)) == 0x20B; }

  // Offsets of PE header fields (from the file start).
  uint64_t OffNumberOfSections() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections); }
  uint64_t OffSizeOfOptionalHeader() const {
    return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
  }
  uint64_t OffCharacteristics() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics); }
  uint64_t OffMachine() const { return IsTe() ? offsetof(EFI_TE_IMAGE_HEADER, Machine) : Nt() + 4; }
  uint64_t OffSizeOfImage() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage); }
  uint64_t OffSizeOfHeaders() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders); }
  uint64_t OffSubsystem() const { return Nt() + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem); }
  uint64_t OffImageBase() const {
    if (IsTe()) return offsetof(EFI_TE_IMAGE_HEADER, ImageBase);
    return Nt() + (Plus() ? offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase)
                          : offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase));
  }
  uint64_t OffRvaCount() const {
    return Nt() + (Plus() ? offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes)
                          : offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes));
  }
  // Offset of a data directory entry; TE images map index 5 to 0 and 6 to 1.
  uint64_t OffDir(uint32_t index) const {
    if (IsTe()) return offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * (index == 6 ? 1 : 0);
    return Nt() +
           (Plus() ? offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory)
                   : offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory)) +
           8 * index;
  }
  EFI_IMAGE_DATA_DIRECTORY Dir(uint32_t index) const { return Get<EFI_IMAGE_DATA_DIRECTORY>(OffDir(index)); }
  uint64_t ImageBase() const {
    return Plus() || IsTe() ? Get<uint64_t>(OffImageBase()) : Get<uint32_t>(OffImageBase());
  }

  uint32_t SectionCount() const {
    return IsTe() ? Get<uint8_t>(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections))
                  : Get<uint16_t>(OffNumberOfSections());
  }
  uint64_t SectionTable() const { return IsTe() ? 40 : Nt() + 24 + Get<uint16_t>(OffSizeOfOptionalHeader()); }
  uint64_t OffSection(uint32_t i) const { return SectionTable() + 40ull * i; }
  EFI_IMAGE_SECTION_HEADER Section(uint32_t i) const { return Get<EFI_IMAGE_SECTION_HEADER>(OffSection(i)); }
  void SetSection(uint32_t i, const EFI_IMAGE_SECTION_HEADER& s) { Set(OffSection(i), s); }
  int SectionByName(const char* name) const {
    for (uint32_t i = 0; i < SectionCount(); ++i) {
      const auto s = Section(i);
      if (std::strncmp(reinterpret_cast<const char*>(s.Name), name, 8) == 0) return int(i);
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // File offset of an RVA inside a section's raw data.
  uint64_t FileOffset(uint32_t rva) const {
    for (uint32_t i = 0; i < SectionCount(); ++i) {
      const auto s = Section(i);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
        return uint64_t(s.PointerToRawData) - Adjust() + (rva - s.VirtualAddress);
    }
    ADD_FAILURE() << "RVA " << rva << " is not in the file";
    return 0;
  }
  // The first debug entry (file offset).
  uint64_t OffDebugEntry() const { return FileOffset(Dir(6).VirtualAddress); }
};

struct RelocEntry {
  uint32_t Rva;
  uint16_t Type;
};
// Every relocation entry of the file, in order.
inline std::vector<RelocEntry> RelocEntries(const ImageBytes& f) {
  std::vector<RelocEntry> out;
  const auto dir = f.Dir(5);
  const uint64_t start = f.FileOffset(dir.VirtualAddress);
  for (uint64_t b = start; b < start + dir.Size;) {
    const uint32_t page = f.Get<uint32_t>(b);
    const uint32_t size = f.Get<uint32_t>(b + 4);
    if (size < 8) break;
    for (uint64_t p = b + 8; p + 2 <= b + size; p += 2) {
      const uint16_t e = f.Get<uint16_t>(p);
      out.push_back({page + (e & 0xFFFu), uint16_t(e >> 12)});
    }
    b += size;
  }
  return out;
}

// A read function that hands out the file like ReadFromImageBuffer but can
// be told to misbehave at one offset.
struct FaultyFile {
  std::vector<uint8_t> bytes;
  uint64_t fault_offset = UINT64_MAX;  // reads at this offset misbehave
  uint64_t deliver = 0;                // bytes delivered by the faulty read
  EFI_STATUS status = EFI_SUCCESS;     // status of the faulty read
  int reads = 0;
};
inline EFI_STATUS EFIAPI FaultyRead(VOID* handle, UINT64 offset, UINT64* count, VOID* destination) {
  auto* f = static_cast<FaultyFile*>(handle);
  ++f->reads;
  UINT64 n = *count;
  if (offset >= f->bytes.size())
    n = 0;
  else if (n > f->bytes.size() - offset)
    n = f->bytes.size() - offset;
  if (offset == f->fault_offset) n = std::min<UINT64>(n, f->deliver);
  if (n != 0) std::memcpy(destination, f->bytes.data() + offset, n);
  *count = n;
  return offset == f->fault_offset ? f->status : EFI_SUCCESS;
}

// Places images in the arena. The destination is surrounded by guard bytes
// that a sound loader never touches.
class ArenaTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kDestinationOffset = 16ull << 20;
  static constexpr uint64_t kDestinationSpan = 8ull << 20;
  static constexpr uint8_t kGuard = 0xCC;

  void SetUp() override {
    ASSERT_TRUE(host::MapArena());
    std::memset(Destination() - 4096, kGuard, kDestinationSpan + 8192);
  }
  static uint8_t* Destination() { return reinterpret_cast<uint8_t*>(host::ArenaBase() + kDestinationOffset); }
  static uint64_t DestinationAddress() { return host::ArenaBase() + kDestinationOffset; }

  // Opens `image` in `ctx` through ReadFromImageBuffer.
  EFI_STATUS Query(const ImageBytes& image, LoaderContext* ctx) {
    file_ = {kImageFileRecordTag, 0, image.bytes.data(), image.bytes.size()};
    *ctx = {};
    ctx->ReadImage = ReadFromImageBuffer;
    ctx->ReadHandle = &file_;
    return QueryImageInfo(ctx);
  }
  // Query, place at the destination with `size` bytes (0: the image size),
  // and load. The caller checks the steps' statuses.
  EFI_STATUS Load(const ImageBytes& image, LoaderContext* ctx, uint64_t size = 0) {
    const EFI_STATUS s = Query(image, ctx);
    if (EFI_ERROR(s)) return s;
    ctx->LoadAddress = DestinationAddress();
    if (size != 0) ctx->ImageSize = size;
    return LoadImageSections(ctx);
  }
  // Load and relocate; any failure fails the test.
  void LoadAndRelocate(const ImageBytes& image, LoaderContext* ctx) {
    ASSERT_EQ(Load(image, ctx), EFI_SUCCESS) << "diagnostic " << ctx->Diagnostic;
    ASSERT_EQ(ApplyRelocations(ctx), EFI_SUCCESS) << "diagnostic " << ctx->Diagnostic;
  }
  // True when no byte outside [Destination, Destination + size) changed.
  static bool GuardsIntact(uint64_t size) {
    const uint8_t* d = Destination();
    for (int64_t i = -4096; i < 0; ++i)
      if (d[i] != kGuard) return false;
    for (uint64_t i = size; i < kDestinationSpan + 4096; ++i)
      if (d[i] != kGuard) return false;
    return true;
  }

  ImageFileRecord file_{};
};

}  // namespace image_test

namespace image_test {

// The built test images (paths come from the build).
struct BuiltImage {
  const char* name;
  const char* pe_path;
  const char* te_path;
  uint16_t machine;
  uint16_t subsystem;
};
inline const BuiltImage kApp{"test_image_app", TEST_IMAGE_APP, TEST_IMAGE_APP_TE, 0x8664, 10};
inline const BuiltImage kDriver{"test_image_driver", TEST_IMAGE_DRIVER, TEST_IMAGE_DRIVER_TE, 0x8664, 11};
inline const BuiltImage kRuntime{"test_image_runtime", TEST_IMAGE_RUNTIME, TEST_IMAGE_RUNTIME_TE, 0x8664, 12};
inline const BuiltImage kPe32{"test_image_pe32", TEST_IMAGE_PE32, TEST_IMAGE_PE32_TE, 0x14C, 10};

inline ImageBytes Pe(const BuiltImage& i) { return {ReadFileBytes(i.pe_path)}; }
inline ImageBytes Te(const BuiltImage& i) { return {ReadFileBytes(i.te_path)}; }

typedef EFI_STATUS(EFIAPI* EntryPoint)(EFI_HANDLE, VOID*);
inline EntryPoint EntryOf(const LoaderContext& ctx) { return reinterpret_cast<EntryPoint>(ctx.EntryAddress); }

}  // namespace image_test
