// Fuzzes the volume reader of fvtool: the input is a volume image, held in a
// heap block of exactly its size, walked through its files and sections
// (compressed, LZMA and nested volumes included, with a small decode
// budget). The same bytes are also read as a dependency expression: one
// that reads back as well-formed text must compile from that text to the
// same opcodes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/fvtool/fvtool.h"

namespace {

// Decoding stays fast at this size; the budget's checks do not depend on it.
constexpr uint64_t kDecodeLimit = 4u << 20;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckDepexText(const uint8_t* data, size_t size) {
  bool well_formed = false;
  const std::string text = fvtool::DescribeDepex(data, size, &well_formed);
  // Too deep for a readable form: the opcode list, which is not compiled back.
  if (!well_formed || text.rfind("opcodes: ", 0) == 0) return;
  std::vector<uint8_t> compiled;
  std::string error;
  Require(fvtool::CompileDepex(text, &compiled, &error));
  // A satisfied push (0xFF) reads back as a plain PUSH.
  std::vector<uint8_t> expected(data, data + size);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == EFI_DEP_PUSH || expected[i] == 0xFF) {
      expected[i] = EFI_DEP_PUSH;
      i += 16;
    } else if (expected[i] == EFI_DEP_BEFORE || expected[i] == EFI_DEP_AFTER) {
      i += 16;
    }
  }
  Require(compiled == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  std::string tree;
  std::vector<std::string> faults;
  fvtool::InspectVolume(image.data(), image.size(), &tree, &faults, kDecodeLimit);
  // Every fault names where it was found.
  for (const std::string& f : faults) Require(f.rfind("volume", 0) == 0);
  CheckDepexText(image.data(), image.size());
  return 0;
}
