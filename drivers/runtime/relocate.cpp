/*
 * Adjusts a PE or TE image in place for a new base address by adding new_base - base to the fields
 * its relocation directory lists. FindDirectory locates the directory, then WalkFixups runs twice
 * over it, first to check and then to write. A log of recorded field values is read alongside: a
 * field is changed only if it still equals its record. Records have no index of their own, so the
 * log must follow the order, widths and alignment of the walk.
 */
#include "drivers/runtime/relocate.h"

#include "base/memory_routines.h"
#include "efi/pe.h"

namespace {

// Copies bytes instead of dereferencing, since header fields and fixups need not be aligned for T.
template <typename T>
T Read(UINT64 address) {
  T value;
  CopyMem(&value, reinterpret_cast<const VOID*>(address), sizeof(T));
  return value;
}

template <typename T>
void Write(UINT64 address, T value) {
  CopyMem(reinterpret_cast<VOID*>(address), &value, sizeof(T));
}

// The relocation directory of the image: its start (an address) and size,
// and the TE adjustment A (0 for PE), so that an RVA r lies at base - A + r.
struct Directory {
  UINT64 Start = 0;
  UINT32 Size = 0;
  UINT64 Adjust = 0;
};

// Subtracts only once offset <= size is known, so neither side can wrap, as offset + length could.
bool FitsIn(UINT64 offset, UINT64 length, UINT64 size) { return offset <= size && length <= size - offset; }

EFI_STATUS FindDirectory(UINT64 base, UINT64 size, Directory* out) {
  if (size < sizeof(EFI_TE_IMAGE_HEADER)) return EFI_LOAD_ERROR;
  UINT64 header = 0;
  if (Read<UINT16>(base) == EFI_IMAGE_DOS_SIGNATURE) {
    if (!FitsIn(0x3C, 4, size)) return EFI_LOAD_ERROR;
    header = Read<UINT32>(base + 0x3C);
  }
  // Also covers the 4-byte signature read below, for any header offset the DOS header gave.
  if (!FitsIn(header, sizeof(EFI_TE_IMAGE_HEADER), size)) return EFI_LOAD_ERROR;
  EFI_IMAGE_DATA_DIRECTORY directory{};
  if (Read<UINT16>(base + header) == EFI_TE_IMAGE_HEADER_SIGNATURE && header == 0) {
    const UINT16 stripped = Read<UINT16>(base + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
    if (stripped < sizeof(EFI_TE_IMAGE_HEADER)) return EFI_LOAD_ERROR;
    // A TE image lost StrippedSize bytes of headers and gained a 40-byte one. With 512 stripped, A
    // is 472 and RVA 4096 lies at base + 3624.
    out->Adjust = stripped - sizeof(EFI_TE_IMAGE_HEADER);
    directory = Read<EFI_IMAGE_DATA_DIRECTORY>(base + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory));
  } else if (Read<UINT32>(base + header) == EFI_IMAGE_NT_SIGNATURE) {
    if (!FitsIn(header, kPeOptionalHeaderOffset + 2, size)) return EFI_LOAD_ERROR;
    const UINT16 magic = Read<UINT16>(base + header + kPeOptionalHeaderOffset);
    UINT64 fixed = 0;
    if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      fixed = kPe32PlusOptionalFixedSize;
    } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      fixed = kPe32OptionalFixedSize;
    } else {
      return EFI_LOAD_ERROR;
    }
    const UINT64 optional = header + kPeOptionalHeaderOffset;
    if (!FitsIn(optional, fixed, size)) return EFI_LOAD_ERROR;
    const UINT32 count = Read<UINT32>(base + optional + fixed - 4);        // NumberOfRvaAndSizes
    if (count <= EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) return EFI_SUCCESS;  // no directory: nothing to move
    const UINT64 entry = optional + fixed + EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(EFI_IMAGE_DATA_DIRECTORY);
    if (!FitsIn(entry, sizeof(EFI_IMAGE_DATA_DIRECTORY), size)) return EFI_LOAD_ERROR;
    directory = Read<EFI_IMAGE_DATA_DIRECTORY>(base + entry);
  } else {
    return EFI_LOAD_ERROR;
  }
  // Size stays 0 in *out, which tells the caller there is nothing to relocate.
  if (directory.Size == 0) return EFI_SUCCESS;
  // RVAs count from base - A; the directory must lie inside the image.
  if (directory.VirtualAddress < out->Adjust || !FitsIn(directory.VirtualAddress - out->Adjust, directory.Size, size)) {
    return EFI_LOAD_ERROR;
  }
  out->Start = base + (directory.VirtualAddress - out->Adjust);
  out->Size = directory.Size;
  return EFI_SUCCESS;
}

// Bytes a fixup takes in the image and in the log. 0 marks padding entries, all ones a type that
// is not handled.
UINT64 FixupWidth(UINT16 type) {
  switch (type) {
    case IMAGE_REL_BASED_ABSOLUTE: return 0;
    case IMAGE_REL_BASED_HIGH:
    case IMAGE_REL_BASED_LOW: return 2;
    case IMAGE_REL_BASED_HIGHLOW: return 4;
    case IMAGE_REL_BASED_DIR64: return 8;
    default: return ~UINT64(0);
  }
}

// Walks every fixup of the directory: `visit`(type, address of the fixup,
// address of its log record) for each that is not ABSOLUTE. A failing visit
// or a malformed block stops the walk with its status.
template <typename Visit>
EFI_STATUS WalkFixups(UINT64 base, UINT64 size, const Directory& d, UINT64 log, Visit visit) {
  // Upper bound of the log: each 2-byte entry can use at most 8 bytes, so a 12-byte directory
  // allows 6 * 8 = 48.
  const UINT64 log_end = log + UINT64(d.Size / 2) * 8;
  UINT64 block = d.Start;
  const UINT64 end = d.Start + d.Size;
  while (end - block >= sizeof(EFI_IMAGE_BASE_RELOCATION)) {
    const auto header = Read<EFI_IMAGE_BASE_RELOCATION>(block);
    // A block smaller than its header is refused; a size of 0 would keep the loop on the same
    // block forever.
    if (header.SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) || header.SizeOfBlock > end - block) {
      return EFI_LOAD_ERROR;
    }
    for (UINT64 at = block + sizeof(EFI_IMAGE_BASE_RELOCATION); at + 2 <= block + header.SizeOfBlock; at += 2) {
      const UINT16 entry = Read<UINT16>(at);
      const UINT16 type = entry >> 12;
      const UINT64 width = FixupWidth(type);
      if (width == ~UINT64(0)) return EFI_UNSUPPORTED;
      if (width == 0) continue;
      // The top 4 bits of an entry are the type, the low 12 an offset in the block's page: 0xA010
      // in page 0x3000 is a DIR64 at RVA 0x3010.
      const UINT64 rva = UINT64(header.VirtualAddress) + (entry & 0xFFF);
      if (rva < d.Adjust || !FitsIn(rva - d.Adjust, width, size)) return EFI_LOAD_ERROR;
      // Log records are aligned to their width from the log's own address.
      if (width > 2) log = (log + width - 1) & ~(width - 1);
      // Aligning may have stepped past log_end, so that is tested before the subtraction.
      if (log > log_end || width > log_end - log) return EFI_LOAD_ERROR;
      const EFI_STATUS status = visit(type, base + (rva - d.Adjust), log);
      if (EFI_ERROR(status)) return status;
      log += width;
    }
    block += header.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RelocateImageForRuntime(UINT64 base, UINT64 size, UINT64 new_base, const VOID* log) {
  Directory directory;
  EFI_STATUS status = FindDirectory(base, size, &directory);
  // With no fixups or an unchanged base the log is not needed and may be null.
  if (EFI_ERROR(status) || directory.Size == 0 || new_base == base) return status;
  if (log == nullptr) return EFI_LOAD_ERROR;
  const UINT64 log_address = reinterpret_cast<UINT64>(log);
  // A first walk proves the whole directory before anything is written.
  status = WalkFixups(base, size, directory, log_address, [](UINT16, UINT64, UINT64) { return EFI_SUCCESS; });
  if (EFI_ERROR(status)) return status;
  // Wraps for a move to a lower address; adding it modulo the field's width still gives the right
  // result.
  const UINT64 delta = new_base - base;
  return WalkFixups(base, size, directory, log_address, [delta](UINT16 type, UINT64 fixup, UINT64 record) {
    if (type == IMAGE_REL_BASED_DIR64) {
      // A field that differs from its record keeps its current value, so data rewritten while the
      // image ran is not shifted.
      if (Read<UINT64>(fixup) == Read<UINT64>(record)) Write<UINT64>(fixup, Read<UINT64>(fixup) + delta);
    } else if (type == IMAGE_REL_BASED_HIGHLOW) {
      if (Read<UINT32>(fixup) == Read<UINT32>(record)) Write<UINT32>(fixup, UINT32(Read<UINT32>(fixup) + delta));
    } else if (Read<UINT16>(fixup) == Read<UINT16>(record)) {
      // HIGH holds bits 16 to 31 of an address and LOW bits 0 to 15, so each gets the matching
      // half of the delta.
      const UINT16 add = type == IMAGE_REL_BASED_HIGH ? UINT16(delta >> 16) : UINT16(delta);
      Write<UINT16>(fixup, UINT16(Read<UINT16>(fixup) + add));
    }
    return EFI_SUCCESS;
  });
}
