// compress / decompress: the UEFI compression format on files.
//   compress <input> <output>     writes the compressed form of <input>
//   decompress <input> <output>   decodes <input> with the core's decoder
#include <cstdio>
#include <string>
#include <vector>

#include "tools/compress/uefi_compress.h"
#include "tools/file_io/file_io.h"

int main(int argc, char** argv) {
#ifdef UEFI_COMPRESS_DECODE
  const bool decode = true;
  const char* name = "decompress";
#else
  const bool decode = false;
  const char* name = "compress";
#endif
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input> <output>\n", name);
    return 2;
  }
  std::vector<uint8_t> input;
  std::string error;
  if (!tools::ReadWholeFile(argv[1], &input, &error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 1;
  }
  std::vector<uint8_t> output;
  if (decode) {
    if (!uefi_compress::Decompress(input.data(), input.size(), &output)) {
      std::fprintf(stderr, "%s: %s is not valid compressed data\n", name, argv[1]);
      return 1;
    }
  } else {
    if (input.size() > 0xFFFFFFFFu) {
      std::fprintf(stderr, "%s: %s is 4 GiB or larger\n", name, argv[1]);
      return 1;
    }
    output = uefi_compress::Compress(input.data(), input.size());
  }
  if (!tools::WriteWholeFile(argv[2], output, &error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 1;
  }
  return 0;
}
