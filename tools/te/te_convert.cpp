/*
 * Turns a PE32 or PE32+ image held in memory into a TE image. The headers are read and checked
 * first, then the sections are laid out in a buffer where file offset equals RVA, and debug
 * entries are adjusted to that layout. Last, the bytes up to the section table are replaced by a
 * TE header. The section headers are edited in a separate copy that goes back into the buffer
 * after the debug step, because that step may enlarge the last section. The result is assigned at
 * the very end, so a failure leaves the caller's output unchanged.
 */
#include "tools/te/te_convert.h"

#include <algorithm>
#include <cstring>

#include "efi/pe.h"

namespace te {
namespace {

// Comparing off with the size first keeps the subtraction from wrapping. On failure *v is left
// alone, so callers that ignore the result keep their initial value. memcpy allows for unaligned
// offsets.
template <typename T>
bool Get(const std::vector<uint8_t>& b, uint64_t off, T* v) {
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(v, b.data() + off, sizeof(T));
  return true;
}

template <typename T>
void Put(std::vector<uint8_t>* b, uint64_t off, T v) {
  std::memcpy(b->data() + off, &v, sizeof(T));
}

// Returns false so that a check can report and leave in one statement. A null error drops the
// message.
bool Fail(std::string* error, const char* why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool ConvertPeToTe(const std::vector<uint8_t>& pe, std::vector<uint8_t>* out, std::string* error) {
  uint16_t mz = 0;
  uint32_t nt = 0;
  // Without a DOS signature nt stays 0, so an image that begins directly with its PE signature is
  // accepted too.
  if (!Get(pe, 0, &mz)) return Fail(error, "file too short");
  if (mz == EFI_IMAGE_DOS_SIGNATURE && !Get(pe, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), &nt))
    return Fail(error, "truncated DOS header");
  uint32_t signature = 0;
  uint16_t machine = 0, sections = 0, optional_size = 0, magic = 0, subsystem = 0;
  if (!Get(pe, nt, &signature) || signature != EFI_IMAGE_NT_SIGNATURE) return Fail(error, "no PE signature");
  // These three results can go unchecked: the fields lie before the magic, so the checked read of
  // the magic proves they were inside the file.
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine), &machine);
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections), &sections);
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader), &optional_size);
  if (!Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic), &magic)) return Fail(error, "truncated");
  const bool plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  if (!plus && magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) return Fail(error, "unknown optional header magic");
  const uint64_t dirs = nt + (plus ? offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory)
                                   : offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory));
  uint32_t entry = 0, rva_count = 0, size_of_headers = 0, size_of_image = 0;
  uint64_t image_base = 0;
  // These four fields have the same offsets in PE32 and PE32+, so one structure serves for both.
  // ImageBase and the directory count differ and are read per format below.
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem), &subsystem);
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint), &entry);
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders), &size_of_headers);
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage), &size_of_image);
  if (plus) {
    Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase), &image_base);
    Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes), &rva_count);
  } else {
    uint32_t base32 = 0;
    Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase), &base32);
    image_base = base32;
    Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes), &rva_count);
  }
  // An index beyond the directory count yields zeros, the same as an empty directory. Entries are
  // 8 bytes, so index 5 lies 40 bytes into the table.
  auto directory = [&](uint32_t index) {
    EFI_IMAGE_DATA_DIRECTORY d{0, 0};
    if (index < rva_count) Get(pe, dirs + 8 * index, &d);
    return d;
  };
  const uint64_t table = uint64_t(nt) + kPeOptionalHeaderOffset + optional_size;
  // Section data must end within SizeOfImage, so this limit also bounds the layout buffer
  // allocated below.
  if (size_of_image > (256u << 20)) return Fail(error, "image larger than 256 MiB");
  if (sections == 0 || sections > 0xFF) return Fail(error, "a TE image holds 1 to 255 sections");
  if (subsystem > 0xFF) return Fail(error, "subsystem does not fit the TE header");
  // StrippedSize is a 16-bit field and receives this value.
  if (table > 0xFFFF) return Fail(error, "headers too large to strip");
  if (table + uint64_t(sections) * sizeof(EFI_IMAGE_SECTION_HEADER) > pe.size())
    return Fail(error, "truncated section table");
  uint16_t characteristics = 0;
  Get(pe, nt + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics), &characteristics);
  const EFI_IMAGE_DATA_DIRECTORY reloc = directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  // A TE image says "cannot be rebased" by a relocation directory of zeros;
  // an image that may be rebased but carries no directory would be told
  // apart from that by nothing.
  if ((characteristics & IMAGE_FILE_RELOCS_STRIPPED) == 0 && reloc.Size == 0)
    return Fail(error, "relocatable image without a relocation directory (no .reloc section): as TE it could only "
                       "load at its preferred base; link it with relocations, or as fixed");

  // Lay the file out with raw data at file offset == RVA. A loader copies
  // VirtualSize bytes of a section (all of SizeOfRawData when VirtualSize is 0
  // or larger), so that is what each section brings: the rest of a raw size
  // rounded up to the file alignment may overlap the next section.
  std::vector<EFI_IMAGE_SECTION_HEADER> headers(sections);
  std::memcpy(headers.data(), pe.data() + table, sections * sizeof(EFI_IMAGE_SECTION_HEADER));
  // With VirtualSize 0x1234 and a raw size of 0x1400 this gives 0x1234; with VirtualSize 0x3000
  // and a raw size of 0x200 it gives 0x200, and the rest is zero fill.
  auto copied = [](const EFI_IMAGE_SECTION_HEADER& s) {
    return (s.VirtualSize == 0 || s.VirtualSize > s.SizeOfRawData) ? s.SizeOfRawData : s.VirtualSize;
  };
  // End of the section in memory, zero fill included. It reads the header as it stands, so it
  // follows the last section as that grows in the debug step.
  auto memory_end = [&](const EFI_IMAGE_SECTION_HEADER& s) {
    return uint64_t(s.VirtualAddress) + std::max<uint64_t>(s.VirtualSize, copied(s));
  };
  uint64_t end = size_of_headers;
  uint64_t first_va = UINT64_MAX;
  uint64_t highest_end = 0;
  for (const auto& s : headers) {
    const uint32_t n = copied(s);
    if (n != 0 && uint64_t(s.PointerToRawData) + n > pe.size())
      return Fail(error, "section raw data past the file end");
    // The laid-out file is as large as the image, so raw data must lie in it.
    if (uint64_t(s.VirtualAddress) + n > size_of_image) return Fail(error, "section raw data past the image end");
    // Sections that occupy no memory do not count towards the first address.
    if (memory_end(s) > s.VirtualAddress) first_va = std::min<uint64_t>(first_va, s.VirtualAddress);
    end = std::max<uint64_t>(end, uint64_t(s.VirtualAddress) + n);
    highest_end = std::max(highest_end, memory_end(s));
  }
  if (end == size_of_headers || first_va == UINT64_MAX) return Fail(error, "no section with data");
  // A TE loader takes the image size from the last section header.
  if (memory_end(headers.back()) != highest_end)
    return Fail(error, "the last section does not end the image (sections out of address order)");
  // The section table is written back at its old offset, so it has to end before the first
  // section's data.
  if (size_of_headers > first_va || table + sections * sizeof(EFI_IMAGE_SECTION_HEADER) > first_va)
    return Fail(error, "headers overlap the first section");
  if (size_of_headers > pe.size()) return Fail(error, "headers past the file end");
  // Zero filling gives the gaps between sections a defined content.
  std::vector<uint8_t> laid(end, 0);
  std::memcpy(laid.data(), pe.data(), std::min<uint64_t>(size_of_headers, pe.size()));
  for (size_t i = 0; i < headers.size(); ++i) {
    auto& s = headers[i];
    const uint32_t n = copied(s);
    for (size_t j = 0; j < headers.size(); ++j) {
      const auto& o = headers[j];
      if (j == i || n == 0 || copied(o) == 0) continue;
      // Ranges are half open: data at 0x1000 of length 0x1000 may touch a section at 0x2000
      // without counting as overlap.
      if (s.VirtualAddress < uint64_t(o.VirtualAddress) + copied(o) &&
          o.VirtualAddress < uint64_t(s.VirtualAddress) + n)
        return Fail(error, "sections overlap once laid out by address");
    }
    if (n != 0) std::memcpy(laid.data() + s.VirtualAddress, pe.data() + s.PointerToRawData, n);
    // Lowering the raw size to n does not change what copied returns for this header, so later
    // overlap checks may mix edited and unedited headers.
    s.SizeOfRawData = n;
    s.PointerToRawData = n != 0 ? s.VirtualAddress : 0;
  }

  // Debug entries: mapped data now sits at its RVA. CodeView data that was
  // only in the file is mapped behind the last section, which grows to hold
  // it, so that a loader finds the record inside the image; other file-only
  // data stays in the file past every section.
  const EFI_IMAGE_DATA_DIRECTORY debug = directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  std::vector<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY> file_only;
  std::vector<uint32_t> file_only_at;
  if (debug.Size != 0) {
    bool mapped = false;
    for (const auto& s : headers)
      mapped |= debug.VirtualAddress >= s.VirtualAddress &&
                uint64_t(debug.VirtualAddress) + debug.Size <= uint64_t(s.VirtualAddress) + s.SizeOfRawData;
    if (!mapped) return Fail(error, "debug directory outside the sections");
    // A reference into headers, so the growth below reaches the output when the table is copied
    // back.
    EFI_IMAGE_SECTION_HEADER& last = headers.back();
    // A trailing partial entry is ignored.
    for (uint32_t off = 0; off + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= debug.Size;
         off += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
      EFI_IMAGE_DEBUG_DIRECTORY_ENTRY e;
      std::memcpy(&e, laid.data() + debug.VirtualAddress + off, sizeof(e));
      if (e.AddressOfRawData != 0) {
        e.PointerToRawData = e.AddressOfRawData;
      } else if (e.PointerToRawData != 0) {
        if (uint64_t(e.PointerToRawData) + e.SizeOfData > pe.size()) return Fail(error, "debug data past the file end");
        // Set aside until the loop is done: appended now, this data would lie where a later
        // CodeView record makes the last section grow.
        if (e.Type != IMAGE_DEBUG_TYPE_CODEVIEW) {
          file_only.push_back(e);
          file_only_at.push_back(debug.VirtualAddress + off);
          continue;
        }
        // Rounds up to 8 bytes: an end of 0x5003 gives 0x5008. The resize then writes out the last
        // section's zero fill, so the record follows it at a file offset equal to its RVA.
        const uint64_t at = (memory_end(last) + 7) & ~uint64_t{7};
        if (at + e.SizeOfData > UINT32_MAX) return Fail(error, "debug data past 4 GiB");
        laid.resize(at, 0);
        laid.insert(laid.end(), pe.begin() + e.PointerToRawData, pe.begin() + e.PointerToRawData + e.SizeOfData);
        last.VirtualSize = uint32_t(laid.size() - last.VirtualAddress);
        last.SizeOfRawData = last.VirtualSize;
        last.PointerToRawData = last.VirtualAddress;
        e.AddressOfRawData = uint32_t(at);
        e.PointerToRawData = uint32_t(at);
      }
      std::memcpy(laid.data() + debug.VirtualAddress + off, &e, sizeof(e));
    }
  }
  // The last section has its final size now, so this data lands behind it. AddressOfRawData stays
  // 0, which marks the data as not mapped.
  for (size_t i = 0; i < file_only.size(); ++i) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY e = file_only[i];
    const uint64_t at = laid.size();
    laid.insert(laid.end(), pe.begin() + e.PointerToRawData, pe.begin() + e.PointerToRawData + e.SizeOfData);
    e.PointerToRawData = uint32_t(at);
    std::memcpy(laid.data() + file_only_at[i], &e, sizeof(e));
  }
  std::memcpy(laid.data() + table, headers.data(), sections * sizeof(EFI_IMAGE_SECTION_HEADER));

  EFI_TE_IMAGE_HEADER te{};
  te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  te.Machine = machine;
  te.NumberOfSections = uint8_t(sections);
  te.Subsystem = uint8_t(subsystem);
  te.StrippedSize = uint16_t(table);
  te.AddressOfEntryPoint = entry;
  // Loaders copy everything before BaseOfCode as headers, so it is the
  // start of the first section rather than of the code.
  te.BaseOfCode = uint32_t(first_va);
  te.ImageBase = image_base;
  te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] = reloc;
  te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = debug;
  // The removed bytes must outnumber those of the TE header that takes their place.
  if (te.StrippedSize <= sizeof(te)) return Fail(error, "nothing to strip");

  out->assign(reinterpret_cast<const uint8_t*>(&te), reinterpret_cast<const uint8_t*>(&te) + sizeof(te));
  // Offsets in the headers still count from the unstripped layout. With 0x188 bytes stripped and a
  // 0x28-byte TE header, data at RVA 0x1000 lies at 0x1000 - 0x188 + 0x28 = 0xEA0 in the output.
  out->insert(out->end(), laid.begin() + table, laid.end());
  return true;
}

}  // namespace te
