// Names of the GUIDs a firmware engineer meets in dxehost's reports: the
// protocols and configuration tables the core knows or makes, the
// architectural protocols, the event groups and the core's own file. Where
// the UEFI and PI specifications name a GUID, the name is theirs without the
// _GUID ending; the few others are described in words.
#pragma once

#include <string>

#include "efi/base.h"

namespace host {

// The name of `guid`, or null when it is none the core knows.
const char* GuidName(const EFI_GUID& guid);

// "8-4-4-4-12" in capitals.
std::string GuidText(const EFI_GUID& guid);

// The GUID text followed by " (NAME)" when the GUID has a name.
std::string GuidTextAndName(const EFI_GUID& guid);

}  // namespace host
