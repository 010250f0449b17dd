// Consistency proof of the protocol database, for tests.
#pragma once

#include "efi/base.h"

// Walks every record under DatabaseLock and proves: each handle on the chain
// carries its tag and at least one interface; each interface carries its tag,
// names the handle whose list holds it and the protocol whose list holds it,
// appears on exactly one of each, and has OpenEntryCount equal to its open
// records, each tagged; each registration is tagged and its cursor is the
// protocol's head or one of its interfaces. On failure *why (if given) says
// which rule broke.
bool CheckDatabaseInvariants(const char** why);
// Number of handles on the chain and of interfaces on all protocol lists.
UINTN CountHandlesSlow();
UINTN CountInterfacesSlow();
