#pragma once

#include <cstdio>

namespace host {
// Prints every handle of the protocol database in creation order with the
// GUIDs of its interfaces, newest first, naming the protocols it knows.
void PrintHandleDatabase(std::FILE* out);
}  // namespace host
