// fvtool build <manifest> -o <volume> [-D NAME=VALUE]...
// fvtool inspect <volume>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/file_io/file_io.h"
#include "tools/fvtool/fvtool.h"

namespace {
// Returns 2 so that callers can write "return Usage()". A wrong command line thus exits with 2,
// while a failed read, parse, build or write exits with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: fvtool build <manifest> -o <volume> [-D NAME=VALUE]...\n"
               "       fvtool inspect <volume>\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // Both commands use argv[2] without a further check, so this test has to come first.
  if (argc < 3) return Usage();
  std::string command = argv[1];
  if (command == "inspect") {
    std::string image, error;
    if (!tools::ReadWholeFile(argv[2], &image, &error)) {
      std::fprintf(stderr, "fvtool: %s\n", error.c_str());
      return 1;
    }
    std::string tree;
    std::vector<std::string> faults;
    fvtool::InspectVolume(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &tree, &faults);
    std::fputs(tree.c_str(), stdout);
    for (const std::string& f : faults) std::printf("fault: %s\n", f.c_str());
    // The tree is printed even when faults were found, so the exit status is what tells a script
    // the result.
    return faults.empty() ? 0 : 1;
  }
  if (command != "build") return Usage();
  std::string manifest = argv[2], output;
  std::map<std::string, std::string> defines;
  for (int i = 3; i < argc; ++i) {
    // A trailing -o or -D without a value fails the i + 1 test and ends in the usage message.
    if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      output = argv[++i];
    } else if (!std::strcmp(argv[i], "-D") && i + 1 < argc) {
      std::string d = argv[++i];
      // Splits at the first '=', so A=B=C sets A to "B=C" and A= sets it to an empty string. A
      // repeated name keeps its last value.
      size_t eq = d.find('=');
      if (eq == std::string::npos) return Usage();
      defines[d.substr(0, eq)] = d.substr(eq + 1);
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  std::string text, error;
  if (!tools::ReadWholeFile(manifest, &text, &error)) {
    std::fprintf(stderr, "fvtool: %s\n", error.c_str());
    return 1;
  }
  size_t slash = manifest.find_last_of('/');
  std::string base = slash == std::string::npos ? "." : manifest.substr(0, slash);
  fvtool::Volume volume;
  std::vector<uint8_t> image;
  // BuildVolume runs only if parsing succeeded, and the output is written only after both, so a
  // bad manifest does not touch an existing volume file.
  if (!fvtool::ParseManifest(text, base, defines, &volume, &error) || !fvtool::BuildVolume(volume, &image, &error)) {
    std::fprintf(stderr, "fvtool: %s: %s\n", manifest.c_str(), error.c_str());
    return 1;
  }
  if (!tools::WriteWholeFile(output, image, &error)) {
    std::fprintf(stderr, "fvtool: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
