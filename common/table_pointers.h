// The core's own pointers to the service tables, for every subsystem that
// calls a service through a table slot (status codes, performance records,
// checksums), and whether boot services are over.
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

// FALSE until ExitBootServices succeeds; set first thing on its way out.
extern BOOLEAN ExitBootServicesDone;

// Sets the header's CRC32 from the CalculateCrc32 slot over HeaderSize bytes;
// 0 and the slot's status when the slot has no real service yet.
EFI_STATUS RecomputeTableCrc(EFI_TABLE_HEADER* Header);
