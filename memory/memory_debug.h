// Invariant checkers of the memory map and the pool, for tests of any
// subsystem: call them after an operation; they return false with a reason.
// They take no lock; call them where no memory operation is in progress.
#pragma once

#include "efi/base.h"

// The map: no pending reserve records, every record tagged and page-backed,
// page-granular, sorted, non-overlapping, and no two touching neighbours of
// equal type and attribute (they would have been merged).
bool CheckMemoryMapInvariants(const char** why);
// The pool: every free block tagged with its list's class, inside one page of
// a map range of the list's memory type, every created record tagged, and the
// page registry consistent: each entry findable, inside a map range of its
// type, and each small-block page walking cleanly with its live count right.
bool CheckPoolInvariants(const char** why);
// Bytes covered by the map's records, and bytes of free (conventional) memory.
UINT64 MemoryMapBytes();
UINT64 FreeMemoryBytes();
