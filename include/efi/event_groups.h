// The event groups of the UEFI specification that the core and its drivers
// signal or join.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");
inline constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = MakeGuid("13FA7698-C831-49C7-87EA-8F43FCC25196");
inline constexpr EFI_GUID EFI_EVENT_GROUP_MEMORY_MAP_CHANGE = MakeGuid("78BEE926-692F-48FD-9EDB-01422EF0D7AB");
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
