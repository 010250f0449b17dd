// The boot option a machine's command line asks for (on QEMU the -append
// text, which the stage passes on), in words separated by spaces:
//
//   boot=<file GUID>     an application file of a firmware volume to boot
//   initrd=<file GUID>   a file whose raw section is a Linux initrd for it
//   -- <text>            everything after the word "--": the application's
//                        load options (its command line)
//
// Other words are left for others (the test drivers read their own).
#pragma once

#include "efi/base.h"

struct BootCommandLine {
  bool HasBoot;
  EFI_GUID Boot;
  bool HasInitrd;
  EFI_GUID Initrd;
  const CHAR8* Options;  // inside the text, or null when there is no "--"
  UINTN OptionsLength;
};

// Reads `length` bytes of `text` (a NUL ends it early). False, with a
// reason, when a boot= or initrd= word does not hold a GUID or is given
// twice.
bool ParseBootCommandLine(const CHAR8* text, UINTN length, BootCommandLine* line, const CHAR8** reason);

// A GUID in its registry form (8-4-4-4-12 hexadecimal digits, either case)
// of exactly `length` characters.
bool ParseGuidText(const CHAR8* text, UINTN length, EFI_GUID* guid);
