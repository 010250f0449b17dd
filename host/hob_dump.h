#pragma once

#include <cstdio>

namespace host {
// Prints every record of a checked hand-off list, one line each.
void PrintHobList(std::FILE* out, const void* list);
}  // namespace host
