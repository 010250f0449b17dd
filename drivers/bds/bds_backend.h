// The machine half of the sample BDS: where its text goes once boot
// services are gone (the consoles go with them), the files the machine was
// told to boot besides its volumes, and the last resort when no reset
// driver ends the run.
#pragma once

#include "efi/base.h"

EFI_STATUS BdsBackEndInitialize();
EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length);
// Turns the machine off without the reset driver; does not return.
[[noreturn]] VOID BdsBackEndPowerOff(EFI_STATUS status);

// Boot files, numbered from 0 (on the host, dxehost --driver, --app and
// --initrd in the order given): drivers to start before the controllers are
// connected, applications to start in place of the volumes' applications,
// and an initial RAM disk offered to the applications.
enum class BootFileKind : UINT32 { Driver, Application, InitialRamDisk };
struct BootFile {
  BootFileKind Kind;
  VOID* Bytes;  // boot-services pool
  UINTN Size;
  CHAR16* Name;  // boot-services pool, NUL-terminated
  CHAR16* Options;  // boot-services pool, NUL-terminated, or null for none
  UINT32 OptionsSize;  // bytes of Options, the NUL included
};
// The kind of boot file `index`; EFI_NOT_FOUND past the last.
EFI_STATUS BdsBackEndBootFileKind(UINT32 index, BootFileKind* kind);
// Boot file `index` read into pool; on failure nothing is left allocated.
EFI_STATUS BdsBackEndReadBootFile(UINT32 index, BootFile* file);
// The size of boot file `index`, and `length` of its bytes at `offset`
// (which must lie inside it), without reading it whole.
EFI_STATUS BdsBackEndBootFileSize(UINT32 index, UINT64* size);
EFI_STATUS BdsBackEndReadBootFileAt(UINT32 index, UINT64 offset, UINTN length, VOID* buffer);

// The platform's own boot options, numbered from 0: EFI_LOAD_OPTION records
// (drivers/bds/load_option.h) in pool, which the BDS writes as Boot####
// variables when the machine's variables hold no BootOrder yet (on QEMU,
// the option the -append text asks for); EFI_NOT_FOUND past the last.
EFI_STATUS BdsBackEndPlatformLoadOption(UINT32 index, VOID** option, UINTN* size);

// Frees what BdsBackEndReadBootFile allocated (a null part is skipped);
// the BDS's own, for every back-end.
VOID FreeBootFile(BootFile* file);
