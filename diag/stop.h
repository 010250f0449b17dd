// Stopping start-up for good, with a reason.
//
// Any subsystem that finds, while the services are brought up, a state it
// cannot go on from (no first memory range, no pool for a record the core
// cannot do without) calls StopStartup; the start-up sequence does the same
// for a hand-off list it refuses.
#pragma once

#include "efi/base.h"

// Reports an unrecovered error code and halts with the reason, which the host
// platform prints.
[[noreturn]] void StopStartup(EFI_STATUS status, const char* reason);

// Error code of StopStartup: the DXE core found itself in a state it cannot
// go on from.
inline constexpr UINT32 kStartupStoppedCode = 0x03040007;

// File GUID of the core: the CallerId of the status codes the core reports.
inline constexpr EFI_GUID CoreFileGuid = MakeGuid("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");
