// Compressor of the UEFI compressed-data format, and a host wrapper around the
// core's decoder.
//
// The output is the 8-byte header (stream length, decoded length, both
// little-endian u32) followed by the bit stream: blocks of at most 65,535
// symbols, each with its own Huffman code sets (codes of at most 16 bits),
// LZ77 matches of 3 to 256 bytes at distances of at most 16,384 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uefi_compress {

struct Options {
  // Candidates examined per position by the match finder; more is slower
  // and finds longer matches.
  uint32_t ChainLimit = 1024;
  // A second, cost-based parse that uses the code lengths of the first.
  bool Optimal = true;
  // Matches at most 8 KiB back (position symbols 0 to 13) instead of 16 KiB,
  // for decoders that accept only the smaller position set.
  bool NarrowWindow = false;
  // Symbols per block (1 to 65,535).
  uint32_t BlockSymbols = 32768;
};

// Compresses `size` bytes (at most 4 GiB - 1). Never fails.
std::vector<uint8_t> Compress(const uint8_t* data, size_t size, const Options& options = {});

// Decodes a whole compressed buffer with the core's decoder. Returns false
// (and leaves `out` holding what was decoded) when the decoder refuses it.
bool Decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

}  // namespace uefi_compress
