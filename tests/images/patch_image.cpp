// patch_image IN OUT [--section-alignment N] [--reloc-page-shift N]
//
// Rewrites what a linker will not produce in a linked PE32+ test image:
//   --section-alignment N  stores N as SectionAlignment, so that the section
//                          addresses the linker chose need not be multiples
//                          of it;
//   --reloc-page-shift N   moves every relocation block's page N bytes down
//                          (and its entries N bytes up), so that pages are no
//                          longer 4 KiB-aligned; blocks whose page is below N
//                          or whose entries would leave the 12-bit offset
//                          field stay as they are.
// Numbers may be decimal or 0x-prefixed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "efi/pe.h"

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "patch_image: %s\n", why.c_str());
  std::exit(1);
}

template <typename T>
T Get(const std::vector<uint8_t>& f, uint64_t at) {
  if (at + sizeof(T) > f.size()) Die("field past the end of the file");
  T v;
  std::memcpy(&v, f.data() + at, sizeof(T));
  return v;
}

template <typename T>
void Put(std::vector<uint8_t>* f, uint64_t at, T v) {
  if (at + sizeof(T) > f->size()) Die("field past the end of the file");
  std::memcpy(f->data() + at, &v, sizeof(T));
}

uint32_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || v > UINT32_MAX) Die(std::string("not a number: ") + text);
  return uint32_t(v);
}

using Nt = EFI_IMAGE_NT_HEADERS64;

// File offset of an RVA inside some section's raw data.
uint64_t FileOffset(const std::vector<uint8_t>& f, uint64_t table, uint32_t count, uint32_t rva) {
  for (uint32_t i = 0; i < count; ++i) {
    const auto s = Get<EFI_IMAGE_SECTION_HEADER>(f, table + 40ull * i);
    if (rva >= s.VirtualAddress && rva < uint64_t(s.VirtualAddress) + s.SizeOfRawData)
      return uint64_t(s.PointerToRawData) + (rva - s.VirtualAddress);
  }
  Die("relocation directory outside every section's raw data");
}

void ShiftRelocPages(std::vector<uint8_t>* f, uint32_t nt, uint32_t shift) {
  const uint64_t table = nt + kPeOptionalHeaderOffset + Get<uint16_t>(*f, nt + offsetof(Nt, FileHeader.SizeOfOptionalHeader));
  const uint32_t count = Get<uint16_t>(*f, nt + offsetof(Nt, FileHeader.NumberOfSections));
  const auto dir = Get<EFI_IMAGE_DATA_DIRECTORY>(*f, nt + offsetof(Nt, OptionalHeader.DataDirectory) + 8 * 5);
  if (dir.Size == 0) Die("no relocation directory");
  const uint64_t start = FileOffset(*f, table, count, dir.VirtualAddress);
  int shifted = 0;
  for (uint64_t block = start; block + 8 <= start + dir.Size;) {
    const uint32_t page = Get<uint32_t>(*f, block);
    const uint32_t size = Get<uint32_t>(*f, block + 4);
    if (size < 8) Die("relocation block smaller than its header");
    bool fits = page >= shift;
    for (uint64_t e = block + 8; e + 2 <= block + size; e += 2)
      if ((Get<uint16_t>(*f, e) & 0xFFF) + shift > 0xFFF) fits = false;
    if (fits) {
      Put<uint32_t>(f, block, page - shift);
      for (uint64_t e = block + 8; e + 2 <= block + size; e += 2) {
        const uint16_t entry = Get<uint16_t>(*f, e);
        Put<uint16_t>(f, e, uint16_t((entry & 0xF000) | ((entry & 0xFFF) + shift)));
      }
      ++shifted;
    }
    block += size;
  }
  if (shifted == 0) Die("no relocation block could be shifted");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: patch_image IN OUT [--section-alignment N] [--reloc-page-shift N]");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) Die(std::string("cannot read ") + argv[1]);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t nt = Get<uint32_t>(f, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  if (Get<uint32_t>(f, nt) != EFI_IMAGE_NT_SIGNATURE ||
      Get<uint16_t>(f, nt + offsetof(Nt, OptionalHeader.Magic)) != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    Die("not a PE32+ image");
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) Die(option + " needs a value");
    const uint32_t value = Number(argv[++i]);
    if (option == "--section-alignment") {
      Put<uint32_t>(&f, nt + offsetof(Nt, OptionalHeader.SectionAlignment), value);
    } else if (option == "--reloc-page-shift") {
      ShiftRelocPages(&f, nt, value);
    } else {
      Die("unknown option " + option);
    }
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  if (!out) Die(std::string("cannot write ") + argv[2]);
  return 0;
}
