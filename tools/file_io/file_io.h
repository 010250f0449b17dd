// Whole-file reads and writes for the command-line tools. Every failure,
// a directory or a missing file among them, is a message that names the
// path, never an exception or an abort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);
bool ReadWholeFile(const std::string& path, std::string* out, std::string* error);
bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* error);
inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string* error) {
  return WriteWholeFile(path, data.data(), data.size(), error);
}

}  // namespace tools
