/*
 * Prints the GCD and memory maps as text, one line per record. Each printer asks a core service
 * for a snapshot, walks the records and turns type numbers into names through the lookup helpers.
 * The GCD maps arrive in pool buffers that are freed here after printing, while the memory map is
 * copied into a local vector sized by asking the service first. When a map can't be fetched, its
 * heading is printed with no rows under it.
 */
#include "host/gcd_dump.h"

#include <cinttypes>
#include <vector>

#include "memory/gcd.h"
#include "memory/memory.h"

namespace host {

namespace {

const char* MemoryTypeName(uint32_t t) {
  static const char* const names[] = {"NonExistent", "Reserved", "SystemMemory", "MemoryMappedIo", "Persistent",
                                      "MoreReliable"};
  return t < 6 ? names[t] : "Invalid";
}
const char* IoTypeName(uint32_t t) {
  static const char* const names[] = {"NonExistent", "Reserved", "Io"};
  return t < 3 ? names[t] : "Invalid";
}
const char* DescriptorTypeName(uint32_t t) {
  static const char* const names[] = {"Reserved",    "LoaderCode",       "LoaderData",     "BootServicesCode",
                                      "BootServicesData", "RuntimeServicesCode", "RuntimeServicesData",
                                      "Conventional", "Unusable",         "ACPIReclaim",    "ACPIMemoryNVS",
                                      "MemoryMappedIO", "MemoryMappedIOPortSpace", "PalCode", "Persistent"};
  // Types from 15 up to 0x6FFFFFFF have no name; 0x70000000 to 0x7FFFFFFF print as OEM and
  // everything above as OS.
  if (t < 15) return names[t];
  return t >= 0x80000000u ? "OS" : (t >= 0x70000000u ? "OEM" : "Invalid");
}

}  // namespace

// The end address is inclusive: 16 pages from 0x100000 print as 100000-10FFFF. The type column is
// 23 wide to fit MemoryMappedIOPortSpace, the longest name.
void PrintMemoryDescriptor(std::FILE* out, const EFI_MEMORY_DESCRIPTOR* d, const char* note) {
  std::fprintf(out, "  %016" PRIx64 "-%016" PRIx64 " %-23s pages %10" PRIu64 " attr %016" PRIx64 "%s\n",
               d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * 4096 - 1, DescriptorTypeName(d->Type),
               d->NumberOfPages, d->Attribute, note);
}

void PrintGcdMaps(std::FILE* out) {
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* memory = nullptr;
  std::fprintf(out, "GCD memory space map:\n");
  if (GetMemorySpaceMap(&count, &memory) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) {
      const auto& d = memory[i];
      std::fprintf(out, "  %016" PRIx64 "-%016" PRIx64 " %-14s cap %016" PRIx64 " attr %016" PRIx64
                        " image %p device %p\n",
                   d.BaseAddress, d.BaseAddress + d.Length - 1, MemoryTypeName(d.GcdMemoryType), d.Capabilities,
                   d.Attributes, d.ImageHandle, d.DeviceHandle);
    }
    if (memory != nullptr) (void)FreePool(memory);
  }

  // `count` is reused here; the loop reads it only after a successful call has overwritten the
  // memory map's count.
  EFI_GCD_IO_SPACE_DESCRIPTOR* io = nullptr;
  std::fprintf(out, "GCD I/O space map:\n");
  if (GetIoSpaceMap(&count, &io) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) {
      const auto& d = io[i];
      std::fprintf(out, "  %016" PRIx64 "-%016" PRIx64 " %-14s image %p device %p\n", d.BaseAddress,
                   d.BaseAddress + d.Length - 1, IoTypeName(d.GcdIoType), d.ImageHandle, d.DeviceHandle);
    }
    if (io != nullptr) (void)FreePool(io);
  }
}

void PrintMemoryMap(std::FILE* out) {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // With size 0 and no buffer, this call is expected to answer EFI_BUFFER_TOO_SMALL and report the
  // needed size and the descriptor size.
  EFI_STATUS status = GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  std::vector<uint8_t> buffer;
  // The map may grow by the pool the buffer itself takes: retry a few times.
  for (int tries = 0; status == EFI_BUFFER_TOO_SMALL && tries < 4; ++tries) {
    // Slack for four more descriptors: 480 bytes needed at 48 each becomes 672. A further failure
    // updates `size`, so the next try grows from the new need.
    size += 4 * descriptor_size;
    buffer.assign(size, 0);
    status = GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                          &version);
  }
  std::fprintf(out, "Memory map (key %" PRIu64 "):\n", static_cast<uint64_t>(key));
  // Also rejects a zero descriptor size, with which the loop below would never advance.
  if (status != EFI_SUCCESS || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  // Steps by the reported descriptor size, which may exceed the struct's, so indexing the buffer
  // as an array would misread later records.
  for (UINTN at = 0; at + descriptor_size <= size; at += descriptor_size) {
    PrintMemoryDescriptor(out, reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buffer.data() + at));
  }
}

void PrintSpaceMaps(std::FILE* out) {
  PrintGcdMaps(out);
  PrintMemoryMap(out);
}

}  // namespace host
