// dxehost --protocol-misses: what the programs asked the firmware for and
// did not get. From the hand-off to the BDS on, the lookup services of the
// boot services table (LocateProtocol, HandleProtocol, OpenProtocol,
// LocateHandle, LocateHandleBuffer, LocateDevicePath) go through wrappers
// that print, once per caller, service and GUID, each lookup that failed
// for a GUID no handle carries, with the GUID's name when the runner knows
// it; and the runtime services nobody provided are listed. Lookups that fail
// only for the handle asked about are a program's normal probing and are
// not printed.
#pragma once

#include <cstdio>

namespace host {

// Puts the wrappers into the boot services table (and fixes its checksum)
// and prints the runtime services still missing. Call once, while boot
// services run; output goes to `out`.
void TraceProtocolMisses(std::FILE* out);

}  // namespace host
