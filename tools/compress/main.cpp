// compress / decompress: the UEFI compression format on files.
//   compress <input> <output>     writes the compressed form of <input>
//   decompress <input> <output>   decodes <input> with the core's decoder
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/compress/uefi_compress.h"

namespace {
bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}
bool WriteFile(const char* path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}
}  // namespace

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
  if (!ReadFile(argv[1], &input)) {
    std::fprintf(stderr, "%s: cannot read %s\n", name, argv[1]);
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
  if (!WriteFile(argv[2], output)) {
    std::fprintf(stderr, "%s: cannot write %s\n", name, argv[2]);
    return 1;
  }
  return 0;
}
