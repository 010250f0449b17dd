// Hand-built PE32+ files for the cases a linker will not produce: sections
// laid over the headers, CodeView data aimed at them, odd alignments. Every
// field the loader reads is set explicitly; the rest stays zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/pe.h"

namespace image_test {

struct CraftedSection {
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t PointerToRawData;
  uint32_t SizeOfRawData;
};

struct CraftedImage {
  static constexpr uint32_t kNt = 0x40;  // e_lfanew
  uint32_t SizeOfHeaders = 0x200;
  uint32_t SizeOfImage = 0x3000;
  uint32_t SectionAlignment = 0x1000;
  uint32_t FileAlignment = 0x200;
  uint32_t EntryPoint = 0x1000;
  uint64_t ImageBase = 0;
  uint16_t Subsystem = 11;
  std::vector<CraftedSection> Sections;
  EFI_IMAGE_DATA_DIRECTORY Directories[16] = {};
  uint64_t FileSize = 0x800;

  static constexpr uint64_t SectionTable() { return kNt + sizeof(EFI_IMAGE_NT_HEADERS64); }

  // The file: DOS and NT headers, the section table, zeros elsewhere.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> f(FileSize, 0);
    auto put16 = [&](uint64_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); };
    auto put32 = [&](uint64_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
    auto put64 = [&](uint64_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); };
    put16(0, EFI_IMAGE_DOS_SIGNATURE);
    put32(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), kNt);
    using Nt = EFI_IMAGE_NT_HEADERS64;
    put32(kNt, EFI_IMAGE_NT_SIGNATURE);
    put16(kNt + offsetof(Nt, FileHeader.Machine), IMAGE_FILE_MACHINE_AMD64);
    put16(kNt + offsetof(Nt, FileHeader.NumberOfSections), uint16_t(Sections.size()));
    put16(kNt + offsetof(Nt, FileHeader.SizeOfOptionalHeader), sizeof(EFI_IMAGE_OPTIONAL_HEADER64));
    put16(kNt + offsetof(Nt, FileHeader.Characteristics), 0x22);  // executable, large-address aware
    put16(kNt + offsetof(Nt, OptionalHeader.Magic), EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    put32(kNt + offsetof(Nt, OptionalHeader.AddressOfEntryPoint), EntryPoint);
    put64(kNt + offsetof(Nt, OptionalHeader.ImageBase), ImageBase);
    put32(kNt + offsetof(Nt, OptionalHeader.SectionAlignment), SectionAlignment);
    put32(kNt + offsetof(Nt, OptionalHeader.FileAlignment), FileAlignment);
    put32(kNt + offsetof(Nt, OptionalHeader.SizeOfImage), SizeOfImage);
    put32(kNt + offsetof(Nt, OptionalHeader.SizeOfHeaders), SizeOfHeaders);
    put16(kNt + offsetof(Nt, OptionalHeader.Subsystem), Subsystem);
    put32(kNt + offsetof(Nt, OptionalHeader.NumberOfRvaAndSizes), 16);
    std::memcpy(f.data() + kNt + offsetof(Nt, OptionalHeader.DataDirectory), Directories, sizeof(Directories));
    for (size_t i = 0; i < Sections.size(); ++i) {
      EFI_IMAGE_SECTION_HEADER s{};
      std::memcpy(s.Name, ".sect", 5);
      s.Name[5] = char('0' + i);
      s.VirtualSize = Sections[i].VirtualSize;
      s.VirtualAddress = Sections[i].VirtualAddress;
      s.SizeOfRawData = Sections[i].SizeOfRawData;
      s.PointerToRawData = Sections[i].PointerToRawData;
      s.Characteristics = 0xC0000040;  // initialised data, read, write
      std::memcpy(f.data() + SectionTable() + 40 * i, &s, sizeof(s));
    }
    return f;
  }
};

// Writes one debug directory entry of type CodeView at file offset `at`.
inline void PutCodeViewEntry(std::vector<uint8_t>* f, uint64_t at, uint32_t size, uint32_t rva, uint32_t file_offset) {
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY e{};
  e.Type = IMAGE_DEBUG_TYPE_CODEVIEW;
  e.SizeOfData = size;
  e.AddressOfRawData = rva;
  e.PointerToRawData = file_offset;
  std::memcpy(f->data() + at, &e, sizeof(e));
}

}  // namespace image_test
