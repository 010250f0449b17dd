// The core's own pointers to the service tables, for every subsystem that
// calls a service through a table slot (status codes, performance records,
// checksums).
//
// Rules:
//   - all three are null until the start-up sequence has created the tables;
//   - BootServices becomes null when ExitBootServices succeeds: code that may
//     run after that tests it before every use.
#pragma once

#include "efi/tables.h"

extern EFI_SYSTEM_TABLE* SystemTable;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_RUNTIME_SERVICES* RuntimeServices;
