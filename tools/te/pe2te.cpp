// pe2te <input.efi> <output.te>: converts a PE32 or PE32+ image to TE.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/file_io/file_io.h"
#include "tools/te/te_convert.h"

// Exits with 2 for a wrong argument count and with 1 when reading, converting or writing fails.
// The output is written only after the conversion has succeeded, so a refused image leaves an
// existing output file as it was.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input.efi> <output.te>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> pe;
  std::string error;
  if (!tools::ReadWholeFile(argv[1], &pe, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  std::vector<uint8_t> te;
  if (!te::ConvertPeToTe(pe, &te, &error)) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.c_str());
    return 1;
  }
  if (!tools::WriteWholeFile(argv[2], te, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
