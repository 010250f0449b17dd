// Prints the GCD memory and I/O space maps and the memory map, as the core
// reports them through its services.
#pragma once

#include <cstdio>

#include "efi/memory.h"

namespace host {
// One line per GCD record of the memory space map, then of the I/O space map.
void PrintGcdMaps(std::FILE* out);
// One line per descriptor of the memory map that GetMemoryMap returns.
void PrintMemoryMap(std::FILE* out);
// One line of the memory map: range, type, pages, attributes, then `note`.
void PrintMemoryDescriptor(std::FILE* out, const EFI_MEMORY_DESCRIPTOR* Descriptor, const char* note = "");
// Both of the above.
void PrintSpaceMaps(std::FILE* out);
}  // namespace host
