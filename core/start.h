// Core entry and the start-up sequence.
#pragma once

#include "efi/base.h"

// The image entry point: the address of the hand-off list is its only
// argument. It never returns.
extern "C" [[noreturn]] VOID EFIAPI DxeMain(VOID* hand_off_list);

// The fixed start-up sequence; never returns.
[[noreturn]] void CoreStart(VOID* hand_off_list);

// Ends start-up for good when the hand-off data cannot be trusted: reports
// the status as an error code (once status codes exist) and halts with the
// reason, which the host platform prints.
[[noreturn]] void StopStartup(EFI_STATUS status, const char* reason);

// File GUID of the core: the CallerId of the status codes the sequence reports.
inline constexpr EFI_GUID CoreFileGuid = MakeGuid("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");
