// Core entry and the start-up sequence.
//
// CoreStart runs, in order: CoreStartBringUp (every service, the watches for
// architectural protocols, block and file protocols, and the built-in
// initialisers), the dispatcher, then CoreStartHandOff (the check of the
// architectural protocols and the call of boot-device selection). Tests run
// the two halves on their own and act as drivers, or run the dispatcher, in
// between.
#pragma once

#include "efi/tables.h"

// The image entry point: the address of the hand-off list is its only
// argument. It never returns.
extern "C" [[noreturn]] VOID EFIAPI DxeCoreEntry(VOID* hand_off_list);

// The fixed start-up sequence; never returns.
[[noreturn]] void CoreStart(VOID* hand_off_list);

// The checks of the hand-off list and the steps that bring the services up.
// Returns with the services ready for drivers, or stops start-up.
void CoreStartBringUp(VOID* hand_off_list);
// The steps after dispatch: the architectural protocol check, the hand-off
// progress code and the call of the boot-device selection protocol.
[[noreturn]] void CoreStartHandOff();

// Called in order, each like a driver's entry point, just before the
// dispatcher runs; a null entry ends the list.
extern EFI_IMAGE_ENTRY_POINT BuiltInInitialisers[];

// Pages asked for the debugger's pointer page: 4 MiB and one page, so that a
// 4 MiB boundary lies inside.
inline constexpr UINT64 kPointerPageRequest = 1025;
inline constexpr UINT64 kPointerPageAlignment = 0x400000;
