// The dispatcher as dxehost shows it: a line for each driver as it starts
// and when it returns, and on request the whole order with the reason each
// driver waited (the part of its dependency expression that did not hold
// when its volume arrived) and the drivers that never started.
//
//   host::WatchDispatch(stdout);              // before the core is entered
//   ... host::EnterCore(list) ...
//   host::PrintDispatchOrder(stdout);         // --dispatch
#pragma once

#include <cstdio>
#include <string>

#include "efi/base.h"

namespace host {

// Follows the dispatcher from now on, writing the start lines to `out`
// (null: records only).
void WatchDispatch(std::FILE* out);

// The order drivers were queued and started in, each with its name, file
// GUID, why it was queued and what it waited for; then every driver that
// was found but never started, with its expression and what is missing now.
void PrintDispatchOrder(std::FILE* out);

// The user-interface name of the image `handle` was loaded from (a driver
// or an application of a volume), or "" when it has none.
std::string ImageName(EFI_HANDLE handle);

// The file's user-interface name in the volume behind `volume_handle`, or "".
std::string FileUiName(EFI_HANDLE volume_handle, const EFI_GUID& file);

}  // namespace host
