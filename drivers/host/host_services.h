// The table of host services: everything of the workstation that the host
// back-ends of the platform drivers may use. dxehost puts one copy of the
// table into the hand-off list as the data of a GUID extension record named
// HOST_SERVICES_GUID; a driver finds the record through the hand-off list's
// configuration table when it starts and keeps its own copy, so the services
// stay reachable after ExitBootServices, when the list's memory is gone.
//
// Rules for both sides:
//   - every entry is an EFIAPI function with fixed-width arguments; the host
//     fills every entry it offers and leaves the others null;
//   - the revision's upper half changes when an entry changes meaning; new
//     entries are only appended, and Size tells a driver which ones exist;
//   - addresses passed in are identity-mapped arena addresses; nothing is
//     kept past the call unless an entry says so (TimerStart keeps its
//     callback and context);
//   - the entries may be called at any priority level and, except where an
//     entry says otherwise, from the tick callback;
//   - the functions live in the runner, not in the arena: they are not
//     relocated by SetVirtualAddressMap, and their addresses never change.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID HOST_SERVICES_GUID = MakeGuid("A5A0BA4D-8524-4908-9802-0E19D05A0935");
inline constexpr UINT32 HOST_SERVICES_REVISION = 0x00010001;
inline constexpr UINT32 HOST_SERVICES_MAJOR_MASK = 0xFFFF0000;

// Called for every timer tick with the time since the previous call in
// 100 ns units, in interrupt context: with the emulated interrupt flag clear,
// and never nested inside itself deeper than the host allows.
typedef VOID(EFIAPI* HOST_TICK_CALLBACK)(UINT64 Elapsed, VOID* Context);

// Wall-clock time: seconds since 1970-01-01 00:00:00 UTC and the nanoseconds
// within that second.
struct HOST_WALL_CLOCK {
  INT64 Seconds;
  UINT32 Nanoseconds;
  UINT32 Reserved;
};
static_assert(sizeof(HOST_WALL_CLOCK) == 16);

// A file-backed block store: its size in bytes, and whether writes are allowed.
struct HOST_BLOCK_STORE_INFO {
  UINT64 Size;
  BOOLEAN Writable;
  UINT8 Reserved[7];
};
static_assert(sizeof(HOST_BLOCK_STORE_INFO) == 16);

// A file the runner was told to boot besides its volumes: a driver to load
// and start before the controllers are connected (dxehost --driver), an
// application to start in place of the volumes' applications (--app), or
// an initial RAM disk for the applications that boot Linux (--initrd).
inline constexpr UINT32 HOST_BOOT_FILE_DRIVER = 0;
inline constexpr UINT32 HOST_BOOT_FILE_APPLICATION = 1;
inline constexpr UINT32 HOST_BOOT_FILE_INITRD = 2;
struct HOST_BOOT_FILE_INFO {
  UINT32 Kind;  // HOST_BOOT_FILE_DRIVER, HOST_BOOT_FILE_APPLICATION or HOST_BOOT_FILE_INITRD
  UINT32 Reserved;
  UINT64 Size;         // bytes of the file
  UINT64 NameSize;     // bytes of its name (the last part of its path) as UCS-2, the NUL included
  UINT64 OptionsSize;  // bytes of its load options as UCS-2, the NUL included; 0 for none
};
static_assert(sizeof(HOST_BOOT_FILE_INFO) == 32);
inline constexpr UINT32 HOST_BOOT_FILE_NAME = 0;
inline constexpr UINT32 HOST_BOOT_FILE_OPTIONS = 1;

struct HOST_SERVICES {
  UINT32 Revision;  // HOST_SERVICES_REVISION
  UINT32 Size;      // sizeof(HOST_SERVICES) as the runner built it

  // Console: bytes to the runner's terminal (UTF-8 text and terminal control
  // sequences), and bytes typed there. ConsoleRead never waits: it returns
  // what is available, up to Capacity, and EFI_SUCCESS with *Length 0 when
  // nothing is; EFI_END_OF_FILE once the input is closed.
  EFI_STATUS(EFIAPI* ConsoleWrite)(const VOID* Bytes, UINTN Length);
  EFI_STATUS(EFIAPI* ConsoleRead)(VOID* Bytes, UINTN Capacity, UINTN* Length);

  // Time: the wall clock, and a monotonic clock in nanoseconds that starts
  // near 0 when the runner starts and never goes back.
  EFI_STATUS(EFIAPI* WallClock)(HOST_WALL_CLOCK* Now);
  UINT64(EFIAPI* MonotonicNanoseconds)();

  // The periodic timer interrupt. TimerStart (Period in 100 ns units, not 0)
  // starts or re-arms it; the host may lengthen a period it cannot honour and
  // reports the period in force through ActualPeriod (when not null).
  // TimerStop stops it and forgets the callback; no call of the callback
  // begins after TimerStop returns.
  EFI_STATUS(EFIAPI* TimerStart)
  (UINT64 Period, HOST_TICK_CALLBACK Callback, VOID* Context, UINT64* ActualPeriod);
  EFI_STATUS(EFIAPI* TimerStop)();

  // The emulated processor's interrupt flag. Setting it delivers a tick that
  // arrived while it was clear.
  VOID(EFIAPI* InterruptEnable)();
  VOID(EFIAPI* InterruptDisable)();
  BOOLEAN(EFIAPI* InterruptEnabled)();

  // Ends the run: the runner reports the reset type (an EFI_RESET_TYPE value,
  // passed on unchecked), the status and the reset data (DataSize bytes: a
  // NUL-terminated UCS-2 text, optionally followed by binary data). Does not
  // return.
  VOID(EFIAPI* Reset)(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID* ResetData);

  // One status code, raw: the runner names and prints it. Data is the whole
  // extended data block (header included), DataSize bytes, or null.
  EFI_STATUS(EFIAPI* StatusCode)
  (UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId, const VOID* Data, UINTN DataSize);

  // File-backed block stores, numbered from 0; EFI_NOT_FOUND for a number
  // past the last. Reads and writes are byte-addressed and must lie inside
  // the store (EFI_INVALID_PARAMETER otherwise); a write to a read-only store
  // gives EFI_WRITE_PROTECTED. Not for the tick callback.
  EFI_STATUS(EFIAPI* BlockStoreInfo)(UINT32 Store, HOST_BLOCK_STORE_INFO* Info);
  EFI_STATUS(EFIAPI* BlockStoreRead)(UINT32 Store, UINT64 Offset, UINTN Length, VOID* Buffer);
  EFI_STATUS(EFIAPI* BlockStoreWrite)(UINT32 Store, UINT64 Offset, UINTN Length, const VOID* Buffer);
  EFI_STATUS(EFIAPI* BlockStoreFlush)(UINT32 Store);

  // Bytes from the host's random number source. Not for the tick callback.
  EFI_STATUS(EFIAPI* RandomBytes)(VOID* Buffer, UINTN Length);

  // Files to boot, numbered from 0 in the order given; EFI_NOT_FOUND for a
  // number past the last. BootFileRead's range must lie inside the file
  // (EFI_INVALID_PARAMETER otherwise). BootFileText copies the name or the
  // load options (HOST_BOOT_FILE_NAME, HOST_BOOT_FILE_OPTIONS), exactly the
  // size BootFileInfo gave, and gives EFI_BUFFER_TOO_SMALL when Capacity is
  // less. Not for the tick callback.
  EFI_STATUS(EFIAPI* BootFileInfo)(UINT32 File, HOST_BOOT_FILE_INFO* Info);
  EFI_STATUS(EFIAPI* BootFileRead)(UINT32 File, UINT64 Offset, UINTN Length, VOID* Buffer);
  EFI_STATUS(EFIAPI* BootFileText)(UINT32 File, UINT32 Which, CHAR16* Buffer, UINTN Capacity);
};
static_assert(offsetof(HOST_SERVICES, Size) == 4);
static_assert(offsetof(HOST_SERVICES, ConsoleWrite) == 8);
static_assert(offsetof(HOST_SERVICES, ConsoleRead) == 16);
static_assert(offsetof(HOST_SERVICES, WallClock) == 24);
static_assert(offsetof(HOST_SERVICES, MonotonicNanoseconds) == 32);
static_assert(offsetof(HOST_SERVICES, TimerStart) == 40);
static_assert(offsetof(HOST_SERVICES, TimerStop) == 48);
static_assert(offsetof(HOST_SERVICES, InterruptEnable) == 56);
static_assert(offsetof(HOST_SERVICES, InterruptDisable) == 64);
static_assert(offsetof(HOST_SERVICES, InterruptEnabled) == 72);
static_assert(offsetof(HOST_SERVICES, Reset) == 80);
static_assert(offsetof(HOST_SERVICES, StatusCode) == 88);
static_assert(offsetof(HOST_SERVICES, BlockStoreInfo) == 96);
static_assert(offsetof(HOST_SERVICES, BlockStoreRead) == 104);
static_assert(offsetof(HOST_SERVICES, BlockStoreWrite) == 112);
static_assert(offsetof(HOST_SERVICES, BlockStoreFlush) == 120);
static_assert(offsetof(HOST_SERVICES, RandomBytes) == 128);
static_assert(offsetof(HOST_SERVICES, BootFileInfo) == 136);
static_assert(offsetof(HOST_SERVICES, BootFileRead) == 144);
static_assert(offsetof(HOST_SERVICES, BootFileText) == 152);
static_assert(sizeof(HOST_SERVICES) == 160);
