// Prints the memory attributes table the core published, as an operating
// system finds it in the configuration table.
#pragma once

#include <cstdio>

namespace host {
// A header line (or that no table is installed), then one line per entry.
void PrintMemoryAttributesTable(std::FILE* out);
}  // namespace host
