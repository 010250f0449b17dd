// Firmware volumes for dxehost: volume files placed in the machine and
// listed in its hand-off list, and the volumes the core published, printed
// the way `fvtool inspect` prints a volume.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/machine.h"

namespace host {

// Copies each volume file into the machine (at the base alignment its
// header asks for) and adds a firmware-volume record for it to the hand-off
// list, in order. False, with a message naming the file, when one cannot be
// read or is empty. The bytes are placed as they are: a malformed volume is
// for the core to refuse.
bool PlaceVolumeFiles(Machine& machine, const std::vector<std::string>& paths, std::string* error);

// Prints every handle that carries a file protocol: the volume header read
// through its block protocol, then each file the file protocol lists (name,
// type, data size, alignment) with the sections of its data.
void PrintVolumes(std::FILE* out);

}  // namespace host
