/*
 * Checks an ELF kernel and finds the address at which to enter it. ReadKernelHeaders comes first:
 * it validates the headers and records the loadable and note segments in the PvhKernel.
 * FindPvhEntry then uses those records to locate each note segment's bytes, either in the header
 * buffer or in the loaded segments, and searches them for the entry note. The segments' file bytes
 * must therefore be in memory at their recorded addresses before the second call. Both report
 * failure as a ResetFault that carries an exit code, a reason and, where useful, an address or
 * file offset.
 */
#include "platform/qemu/pvh_kernel.h"

#include "base/memory_routines.h"
#include "base/util.h"

namespace {

// The field order and sizes mirror the ELF64 file format, because the header is filled by a plain
// byte copy; the size assertion guards against padding.
struct ElfHeader {
  UINT8 Ident[16];
  UINT16 Type;
  UINT16 Machine;
  UINT32 Version;
  UINT64 Entry;
  UINT64 ProgramHeaderOffset;
  UINT64 SectionHeaderOffset;
  UINT32 Flags;
  UINT16 HeaderSize;
  UINT16 ProgramHeaderSize;
  UINT16 ProgramHeaderCount;
  UINT16 SectionHeaderSize;
  UINT16 SectionHeaderCount;
  UINT16 SectionNameIndex;
};
static_assert(sizeof(ElfHeader) == 64);

struct ElfProgramHeader {
  UINT32 Type;
  UINT32 Flags;
  UINT64 Offset;
  UINT64 VirtualAddress;
  UINT64 PhysicalAddress;
  UINT64 FileSize;
  UINT64 MemorySize;
  UINT64 Align;
};
static_assert(sizeof(ElfProgramHeader) == 56);

struct ElfNoteHeader {
  UINT32 NameSize;
  UINT32 DescriptionSize;
  UINT32 Type;
};
static_assert(sizeof(ElfNoteHeader) == 12);

constexpr UINT8 kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr UINT8 kElfClass64 = 2, kElfLittleEndian = 1, kElfCurrentVersion = 1;
constexpr UINT16 kElfExecutable = 2, kElfMachineX64 = 62;
constexpr UINT32 kProgramLoad = 1, kProgramNote = 4;
constexpr CHAR8 kXenOwner[4] = {'X', 'e', 'n', 0};

// A null Reason is what marks success; callers test that field and not the code.
constexpr ResetFault kNoFault = {};

ResetFault Fault(ResetExit code, const CHAR8* reason, UINT64 address = 0) { return {code, reason, address}; }

// [offset, offset + length) lies in `size` bytes.
bool Within(UINT64 offset, UINT64 length, UINT64 size) { return offset <= size && length <= size - offset; }

// The bytes of file range [offset, offset + length): in the header, or in
// one segment's file bytes in memory; null when neither holds all of them.
const UINT8* FileBytes(const UINT8* header, UINT64 header_size, const KernelMemory& memory, const PvhKernel& kernel,
                       UINT64 offset, UINT64 length) {
  // The header buffer is tried first because it needs no loaded segment. A range that straddles
  // the end of the buffer is not pieced together; it must then lie whole within one segment.
  if (Within(offset, length, header_size)) return header + offset;
  for (UINT32 i = 0; i < kernel.SegmentCount; ++i) {
    const PvhSegment& s = kernel.Segments[i];
    // The first comparison keeps the subtraction from wrapping. Only FileSize counts, since memory
    // beyond it has no counterpart in the file.
    if (offset >= s.FileOffset && Within(offset - s.FileOffset, length, s.FileSize)) {
      return memory.Bytes(memory.Context, s.Address + (offset - s.FileOffset), length);
    }
  }
  return nullptr;
}

// Walks the notes of one note segment (`length` bytes at `notes`) for the
// PVH entry; `found` stays false when the segment has none.
ResetFault FindEntryNote(const UINT8* notes, UINT64 length, UINT64 file_offset, bool* found, UINT64* entry) {
  UINT64 at = 0;
  // The size checks below keep `at` from passing `length`, so this subtraction cannot wrap. A tail
  // shorter than a note header ends the walk without a fault.
  while (length - at >= sizeof(ElfNoteHeader)) {
    ElfNoteHeader note;
    // Copied out because a note may start at an address that does not suit the struct's alignment.
    CopyMem(&note, notes + at, sizeof(note));
    const UINT64 name = at + sizeof(note);
    // Name and description are each padded to 4 bytes. A note with a 4-byte name and a 5-byte
    // description takes 12 + 4 + 8 = 24 bytes, so the next one starts 24 bytes on.
    const UINT64 name_bytes = AlignUp(note.NameSize, 4);
    const UINT64 description_bytes = AlignUp(note.DescriptionSize, 4);
    if (name_bytes > length - name || description_bytes > length - name - name_bytes) {
      return Fault(kResetBadKernel, "a note of the kernel runs past its segment", file_offset + at);
    }
    const UINT64 description = name + name_bytes;
    // The type number has meaning only together with the owner name, so both must match; the
    // name's size includes its NUL.
    if (note.Type == kPvhEntryNote && note.NameSize == sizeof(kXenOwner) &&
        CompareBytes(notes + name, kXenOwner, sizeof(kXenOwner)) == 0) {
      if (note.DescriptionSize != 4 && note.DescriptionSize != 8) {
        return Fault(kResetNoPvhEntry, "the kernel's PVH entry note holds neither 4 nor 8 bytes", file_offset + at);
      }
      UINT64 value = 0;
      // Starting from zero lets a 4-byte description fill the low half of the value and leave the
      // upper half 0, as the machine is little-endian.
      CopyMem(&value, notes + description, note.DescriptionSize);
      *found = true;
      *entry = value;
      return kNoFault;
    }
    at = description + description_bytes;
  }
  return kNoFault;
}

}  // namespace

ResetFault ReadKernelHeaders(const UINT8* header, UINT64 header_size, PvhKernel* kernel) {
  // Clears the counts that the loops below append to, so a record can be reused for another
  // kernel.
  FillZero(kernel, sizeof(*kernel));
  ElfHeader elf;
  if (header_size < sizeof(elf)) return Fault(kResetBadKernel, "the kernel is too short to be an ELF image");
  CopyMem(&elf, header, sizeof(elf));
  if (CompareBytes(elf.Ident, kElfMagic, sizeof(kElfMagic)) != 0) {
    return Fault(kResetBadKernel, "the kernel is not an ELF image");
  }
  if (elf.Ident[4] != kElfClass64 || elf.Ident[5] != kElfLittleEndian || elf.Ident[6] != kElfCurrentVersion ||
      elf.Machine != kElfMachineX64) {
    return Fault(kResetBadKernel, "the kernel is not a 64-bit little-endian x86-64 ELF image");
  }
  if (elf.Type != kElfExecutable) return Fault(kResetBadKernel, "the kernel is not an ELF executable");
  if (elf.ProgramHeaderSize != sizeof(ElfProgramHeader)) {
    return Fault(kResetBadKernel, "the kernel's program headers are not 56 bytes long");
  }
  // The upper bound also limits the work of the loop below.
  if (elf.ProgramHeaderCount == 0 || elf.ProgramHeaderCount > kMaxProgramHeaders) {
    return Fault(kResetBadKernel, "the kernel has no program headers, or more than 64");
  }
  // The whole table must lie in the header buffer, which lets the loop copy each entry without a
  // check of its own.
  if (!Within(elf.ProgramHeaderOffset, UINT64(elf.ProgramHeaderCount) * sizeof(ElfProgramHeader), header_size)) {
    return Fault(kResetBadKernel, "the kernel's program headers lie beyond the header bytes QEMU passes",
                 elf.ProgramHeaderOffset);
  }

  for (UINT32 i = 0; i < elf.ProgramHeaderCount; ++i) {
    ElfProgramHeader program;
    CopyMem(&program, header + elf.ProgramHeaderOffset + i * sizeof(program), sizeof(program));
    // Only the place of a note segment is kept here; its bytes may lie beyond the header buffer
    // and are read by FindPvhEntry.
    if (program.Type == kProgramNote) {
      if (kernel->NoteSegmentCount == kMaxPvhNoteSegments) {
        return Fault(kResetBadKernel, "the kernel has more than 8 note segments");
      }
      kernel->NoteSegments[kernel->NoteSegmentCount++] = {program.Offset, program.FileSize};
      continue;
    }
    // Segments without memory are dropped before the checks, so they neither overlap anything nor
    // use up a slot.
    if (program.Type != kProgramLoad || program.MemorySize == 0) continue;
    if (program.FileSize > program.MemorySize) {
      return Fault(kResetBadKernel, "a loadable segment of the kernel has more file bytes than memory bytes",
                   program.PhysicalAddress);
    }
    // Comparing against the remaining room avoids an overflow in address plus size. A segment may
    // end exactly at the limit.
    if (program.PhysicalAddress >= kPvhAddressLimit || program.MemorySize > kPvhAddressLimit - program.PhysicalAddress) {
      return Fault(kResetBadKernel, "a loadable segment of the kernel reaches above 4 GiB", program.PhysicalAddress);
    }
    const PvhSegment segment = {program.Offset, program.FileSize, program.PhysicalAddress, program.MemorySize};
    for (UINT32 j = 0; j < kernel->SegmentCount; ++j) {
      const PvhSegment& other = kernel->Segments[j];
      // The ends are exclusive, so segments that merely touch pass: one at 0x100000 of 0x1000
      // bytes may be followed by one at 0x101000. The sums cannot wrap because both segments
      // passed the limit check.
      if (segment.Address < other.Address + other.MemorySize && other.Address < segment.Address + segment.MemorySize) {
        return Fault(kResetBadKernel, "two loadable segments of the kernel overlap", segment.Address);
      }
    }
    if (kernel->SegmentCount == kMaxPvhSegments) {
      return Fault(kResetBadKernel, "the kernel has more than 16 loadable segments");
    }
    kernel->Segments[kernel->SegmentCount++] = segment;
  }
  if (kernel->SegmentCount == 0) return Fault(kResetBadKernel, "the kernel has no loadable segment");
  return kNoFault;
}

ResetFault FindPvhEntry(const UINT8* header, UINT64 header_size, const KernelMemory& memory, PvhKernel* kernel) {
  bool found = false;
  UINT64 entry = 0;
  // The search stops at the first entry note; later note segments are not examined.
  for (UINT32 i = 0; i < kernel->NoteSegmentCount && !found; ++i) {
    const PvhNoteSegment& n = kernel->NoteSegments[i];
    const UINT8* notes = FileBytes(header, header_size, memory, *kernel, n.FileOffset, n.FileSize);
    if (notes == nullptr) {
      return Fault(kResetNoPvhEntry, "a note segment of the kernel lies where QEMU loaded none of the file",
                   n.FileOffset);
    }
    const ResetFault fault = FindEntryNote(notes, n.FileSize, n.FileOffset, &found, &entry);
    if (fault.Reason != nullptr) return fault;
  }
  if (!found) return Fault(kResetNoPvhEntry, "the kernel has no PVH entry note");
  for (UINT32 i = 0; i < kernel->SegmentCount; ++i) {
    const PvhSegment& s = kernel->Segments[i];
    // The entry must hit bytes that came from the file, not the rest of the segment's memory. With
    // a segment at 0x100000, 0x2000 file bytes and 0x5000 memory bytes, 0x101FFF is accepted and
    // 0x102000 is not.
    if (s.Address <= entry && entry - s.Address < s.FileSize) {
      kernel->Entry = entry;
      return kNoFault;
    }
  }
  return Fault(kResetNoPvhEntry, "the kernel's PVH entry lies outside its loaded bytes", entry);
}
