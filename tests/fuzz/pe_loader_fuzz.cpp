// Fuzz target of the image loader: the input is an image file. It is
// queried, placed in a heap buffer of exactly the size the loader asks for
// (so that AddressSanitizer sees any access outside the image), loaded and
// relocated with a fix-up log, and its PDB name is looked up. Inputs that
// the TE converter accepts are loaded again as TE images.
//
// Run: scripts/fuzz.sh pe_loader 300   (seeds: the built test images)
#include <cstdint>
#include <string>
#include <vector>

#include "image_load.h"
#include "tools/te/te_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_fuzz::LoadOne(data, size);
  std::vector<uint8_t> te;
  std::string error;
  if (te::ConvertPeToTe(std::vector<uint8_t>(data, data + size), &te, &error)) {
    image_fuzz::LoadOne(te.data(), te.size());
  }
  return 0;
}
