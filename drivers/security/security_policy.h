// The security policy a platform may hand the security driver: the data of
// a GUID extension record named SECURITY_POLICY_GUID in the hand-off list.
// Without the record every file is admitted.
//
// A verdict is the status the security protocols answer: EFI_SUCCESS admits
// the file, EFI_SECURITY_VIOLATION loads it but refuses to start it,
// EFI_ACCESS_DENIED refuses it.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID SECURITY_POLICY_GUID = MakeGuid("8EBDE7B9-F7A9-4CA9-8D42-54BB75C63B68");
inline constexpr UINT32 SECURITY_POLICY_REVISION = 1;

// One rule: the verdict for the firmware file named FileName (the last
// firmware-file node of the device path), or, with MatchAll set, for every
// file that no earlier rule named.
struct SECURITY_POLICY_RULE {
  EFI_GUID FileName;
  EFI_STATUS Verdict;
  UINT32 MatchAll;
  UINT32 Reserved;
};
static_assert(sizeof(SECURITY_POLICY_RULE) == 32);

struct SECURITY_POLICY {
  UINT32 Revision;
  UINT32 RuleCount;  // rules that follow, checked in order
};
static_assert(sizeof(SECURITY_POLICY) == 8);
