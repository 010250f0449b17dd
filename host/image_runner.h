// Images given to dxehost on the command line: loaded and started through
// the boot services where the dispatcher starts drivers, so that a driver
// can be tried on the workstation without a firmware volume.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace host {

struct ImageFile {
  std::string Path;
  std::vector<unsigned char> Bytes;
};

// Reads each file; false (with the reason in *error) for one that cannot be read.
bool ReadImageFiles(const std::vector<std::string>& paths, std::vector<ImageFile>* files, std::string* error);

// Enters the core like EnterCore; once its services are up and the
// dispatcher has run, loads and starts each image in turn (LoadImage from
// its bytes, the core's image as parent, then StartImage), writing each
// outcome to `out`, runs the dispatcher again for the drivers they let run,
// then goes on to the hand-off. Returns the reason the core gave when it stopped.
std::string EnterCoreStartingImages(void* hob_list, const std::vector<ImageFile>& images, std::FILE* out);

}  // namespace host
