// Writes the HII package list that the driver test image carries as its
// "HII" resource: a list header, one GUID package with a short payload and
// the end package. Usage: make_hii_package <output>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "images/hii_package.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output>\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> bytes = test_images::HiiPackageList();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
