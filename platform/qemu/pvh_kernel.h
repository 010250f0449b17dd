// Vetting a PVH kernel (the -kernel file) that QEMU loaded: QEMU puts the
// ELF's loadable segments in memory itself and passes the file's first
// bytes (its ELF header and program headers) through fw_cfg. The reset
// stage reads the segments from those headers and the PVH entry from the
// kernel's note, in those bytes or in the segments in memory. Every offset
// and size read from the file is checked before it is followed.
#pragma once

#include "efi/base.h"
#include "platform/qemu/exit_codes.h"

// Why the reset stage cannot go on; Reason is null when nothing is wrong.
// Address, when not 0, is the address or file offset the fault is about.
struct ResetFault {
  ResetExit Code;
  const CHAR8* Reason;
  UINT64 Address;
};

inline constexpr UINT32 kMaxPvhSegments = 16;
inline constexpr UINT32 kMaxPvhNoteSegments = 8;
inline constexpr UINT32 kMaxProgramHeaders = 64;
// The PVH entry is entered in 32-bit mode: everything lies below 4 GiB.
inline constexpr UINT64 kPvhAddressLimit = 0x100000000;

// The ELF note owner "Xen", type XEN_ELFNOTE_PHYS32_ENTRY: the physical
// address of the 32-bit entry, 4 or 8 bytes long.
inline constexpr UINT32 kPvhEntryNote = 18;

struct PvhSegment {
  UINT64 FileOffset;
  UINT64 FileSize;
  UINT64 Address;     // physical: the program header's physical address
  UINT64 MemorySize;  // the bytes past FileSize are zero
};

struct PvhNoteSegment {
  UINT64 FileOffset;
  UINT64 FileSize;
};

struct PvhKernel {
  UINT64 Entry;
  UINT32 SegmentCount;
  UINT32 NoteSegmentCount;
  PvhSegment Segments[kMaxPvhSegments];
  PvhNoteSegment NoteSegments[kMaxPvhNoteSegments];
};

// Reads the ELF64 header and program headers in the file's first
// `header_size` bytes: the loadable segments (empty ones left out, none
// reaching above 4 GiB, no two overlapping) and the note segments.
ResetFault ReadKernelHeaders(const UINT8* header, UINT64 header_size, PvhKernel* kernel);

// Maps the physical address of `length` bytes the kernel's segments occupy
// to where the caller can read them.
struct KernelMemory {
  const UINT8* (*Bytes)(VOID* context, UINT64 address, UINT64 length);
  VOID* Context;
};

// Finds the PVH entry note in the note segments, each of which lies whole
// in the header bytes or in one segment's file bytes in memory, and sets
// kernel->Entry to its value, which lies in a segment's file bytes.
ResetFault FindPvhEntry(const UINT8* header, UINT64 header_size, const KernelMemory& memory, PvhKernel* kernel);
