// Prints the GCD memory and I/O space maps and the memory map, as the core
// reports them through its services.
#pragma once

#include <cstdio>

namespace host {
// One line per GCD record of the memory space map, then of the I/O space map.
void PrintGcdMaps(std::FILE* out);
// One line per descriptor of the memory map that GetMemoryMap returns.
void PrintMemoryMap(std::FILE* out);
// Both of the above.
void PrintSpaceMaps(std::FILE* out);
}  // namespace host
