// Prints the GCD memory and I/O space maps and the memory map, as the core
// reports them through its services.
#pragma once

#include <cstdio>

namespace host {
// One line per GCD record of each map, then one line per memory map descriptor.
void PrintSpaceMaps(std::FILE* out);
}  // namespace host
