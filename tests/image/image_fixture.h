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
  // File offset of an RVA inside the bytes a loader copies for a section
  // (raw sizes rounded up to the file alignment may reach into the next).
  uint64_t FileOffset(uint32_t rva) const {
    for (uint32_t i = 0; i < SectionCount(); ++i) {
      const auto s = Section(i);
      const uint32_t copied = (s.VirtualSize == 0 || s.VirtualSize > s.SizeOfRawData) ? s.SizeOfRawData : s.VirtualSize;
      if (rva >= s.VirtualAddress && rva < uint64_t(s.VirtualAddress) + copied)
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
    ResetGuards();
  }
  // Fills the destination and the bytes around it with the guard byte again,
  // for a test that loads several images in turn.
  static void ResetGuards() { std::memset(Destination() - 4096, kGuard, kDestinationSpan + 8192); }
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

  // A TE conversion loads like its PE image: with RVA r at the same address
  // in both, every section holds the same bytes after relocation (but for
  // the file offsets in debug entries, which the conversion rewrites), the
  // entry point and the PDB name agree.
  void ExpectTeLoadsLikePe(const ImageBytes& pe, const ImageBytes& te) {
    LoaderContext pe_ctx;
    LoadAndRelocate(pe, &pe_ctx);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<uint8_t> pe_memory(Destination(), Destination() + pe_ctx.ImageSize);
    const std::string pe_pdb = pe_ctx.PdbName != nullptr ? pe_ctx.PdbName : "";
    const uint64_t pe_entry = pe_ctx.EntryAddress;

    std::memset(Destination(), 0, pe_ctx.ImageSize);
    LoaderContext te_ctx;
    const EFI_STATUS queried = Query(te, &te_ctx);
    ASSERT_EQ(queried, EFI_SUCCESS) << te_ctx.Diagnostic;
    te_ctx.LoadAddress = DestinationAddress() + te.Adjust();
    ASSERT_EQ(LoadImageSections(&te_ctx), EFI_SUCCESS) << te_ctx.Diagnostic;
    ASSERT_EQ(ApplyRelocations(&te_ctx), EFI_SUCCESS) << te_ctx.Diagnostic;
    EXPECT_EQ(te_ctx.EntryAddress, pe_entry);
    EXPECT_EQ(te_ctx.PdbName != nullptr ? te_ctx.PdbName : "", pe_pdb);

    std::vector<uint8_t> te_memory(Destination(), Destination() + pe_ctx.ImageSize);
    const auto debug = pe.Dir(6);
    for (uint64_t off = 0; off + 28 <= debug.Size; off += 28) {
      for (auto* memory : {&pe_memory, &te_memory}) {
        const uint64_t at = debug.VirtualAddress + off + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData);
        if (at + 8 <= memory->size()) std::memset(memory->data() + at, 0, 8);
      }
    }
    for (uint32_t i = 0; i < pe.SectionCount(); ++i) {
      const auto s = pe.Section(i);
      const uint64_t copied = (s.VirtualSize == 0 || s.VirtualSize > s.SizeOfRawData) ? s.SizeOfRawData : s.VirtualSize;
      const uint64_t end = std::min<uint64_t>(s.VirtualAddress + std::max<uint64_t>(s.VirtualSize, copied),
                                              pe_memory.size());
      uint64_t differ = 0, first = 0;
      for (uint64_t at = s.VirtualAddress; at < end; ++at) {
        if (pe_memory[at] == te_memory[at]) continue;
        if (differ++ == 0) first = at;
      }
      EXPECT_EQ(differ, 0u) << "section " << i << " differs first at RVA 0x" << std::hex << first;
    }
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
  uint32_t section_alignment;
  bool app;  // built from app_image.cpp: its entry checks its own relocated pointers
};
inline const BuiltImage kApp{"test_image_app", TEST_IMAGE_APP, TEST_IMAGE_APP_TE, 0x8664, 10, 0x1000, true};
inline const BuiltImage kDriver{"test_image_driver", TEST_IMAGE_DRIVER, TEST_IMAGE_DRIVER_TE, 0x8664, 11, 0x1000,
                                false};
inline const BuiltImage kRuntime{"test_image_runtime", TEST_IMAGE_RUNTIME, TEST_IMAGE_RUNTIME_TE, 0x8664, 12, 0x1000,
                                 false};
inline const BuiltImage kPe32{"test_image_pe32", TEST_IMAGE_PE32, TEST_IMAGE_PE32_TE, 0x14C, 10, 0x1000, false};
// Section alignment 0x20 with file alignment 0x200: raw sizes overlap the
// next section, and the relocation block of page 0 ends with an ABSOLUTE
// entry at RVA 0, inside the headers.
inline const BuiltImage kAlign20{"test_image_align20", TEST_IMAGE_ALIGN20, TEST_IMAGE_ALIGN20_TE, 0x8664, 10, 0x20,
                                 true};
inline const BuiltImage kAlign200{"test_image_align200", TEST_IMAGE_ALIGN200, TEST_IMAGE_ALIGN200_TE, 0x8664, 10,
                                  0x200, true};
// kAlign20 claiming alignment 0x40, which some of its sections do not keep.
inline const BuiltImage kMisaligned{"test_image_misaligned", TEST_IMAGE_MISALIGNED, TEST_IMAGE_MISALIGNED_TE, 0x8664,
                                    10, 0x40, true};
// kApp with its relocation blocks moved 0x100 bytes below their 4 KiB pages.
inline const BuiltImage kRelocPages{"test_image_reloc_pages", TEST_IMAGE_RELOC_PAGES, TEST_IMAGE_RELOC_PAGES_TE,
                                    0x8664, 10, 0x1000, true};

inline const BuiltImage* const kBuiltImages[] = {&kApp,     &kDriver,   &kRuntime,    &kPe32,
                                                 &kAlign20, &kAlign200, &kMisaligned, &kRelocPages};

inline ImageBytes Pe(const BuiltImage& i) { return {ReadFileBytes(i.pe_path)}; }
inline ImageBytes Te(const BuiltImage& i) { return {ReadFileBytes(i.te_path)}; }

typedef EFI_STATUS(EFIAPI* EntryPoint)(EFI_HANDLE, VOID*);
inline EntryPoint EntryOf(const LoaderContext& ctx) { return reinterpret_cast<EntryPoint>(ctx.EntryAddress); }

}  // namespace image_test
