// A plain model of the UEFI decompression decoder for differential tests: it
// reads the stream one bit at a time and keeps every rule in its most direct
// form, with nothing done for speed. Tests and fuzz targets compare the
// core's decoder with it, output and status, on any input.
//
// It matches the core where the core mends the format's faults: a match that
// reaches before the first output byte fails even when the wrapped source
// position is small enough to pass the bounds, and a tree walk of more than
// 32 steps (possible only through nodes left by earlier tables) fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace reference_decoder {

struct Result {
  bool Ok;                      // false: the decoder would return EFI_INVALID_PARAMETER
  uint32_t Position;            // bytes decoded when decoding stopped
  std::vector<uint8_t> Output;  // DecodedSize bytes; bytes never written keep the fill value
};

class Model {
 public:
  // `stream` and `compressed`: the bit stream behind the 8-byte header.
  Model(const uint8_t* stream, uint32_t compressed) : stream_(stream), compressed_(compressed) {}

  Result Run(uint32_t decodedSize, uint8_t fill) {
    Result r{true, 0, std::vector<uint8_t>(decodedSize, fill)};
    uint32_t& out = r.Position;
    uint32_t blockLeft = 0;
    while (out < decodedSize) {
      if (blockLeft == 0) {
        blockLeft = Get(16);
        if (!ReadSmallLengths(19, 5, 3)) return Fail(r);
        if (!ReadCharLengths()) return Fail(r);
        if (!ReadSmallLengths(31, 4, -1)) return Fail(r);
      }
      blockLeft = (blockLeft - 1) & 0xFFFF;
      int32_t c = Lookup(charTable_, 12, 510, 19);
      if (c < 0) return Fail(r);
      Skip(charLength_[c]);
      if (c < 256) {
        r.Output[out++] = uint8_t(c);
        continue;
      }
      uint32_t length = uint32_t(c) - 253;
      int32_t p = Lookup(smallTable_, 8, 31, 23);
      if (p < 0) return Fail(r);
      Skip(smallLength_[p]);
      uint32_t distance = uint32_t(p);
      if (p > 1) distance = (1u << (p - 1)) + Get(uint32_t(p - 1));
      uint32_t from = out - distance - 1;
      if (distance >= out || from > decodedSize || uint64_t(out) + length - 1 > decodedSize ||
          uint64_t(from) + length - 1 > decodedSize) {
        return Fail(r);
      }
      for (uint32_t i = 0; i < length && out < decodedSize; ++i) r.Output[out++] = r.Output[from++];
    }
    return r;
  }

 private:
  static Result& Fail(Result& r) {
    r.Ok = false;
    return r;
  }

  // The 32 bits from the read position on; past the stream's end, zeros.
  uint32_t Peek32() const {
    uint64_t first = position_ / 8, v = 0;
    for (uint64_t i = first; i < first + 5; ++i) v = v << 8 | (i < compressed_ ? stream_[i] : 0);
    return uint32_t(v >> (8 - position_ % 8));
  }
  void Skip(uint32_t n) { position_ += n; }
  uint32_t Get(uint32_t n) {
    uint32_t v = n == 0 ? 0 : Peek32() >> (32 - n);
    position_ += n;
    return v;
  }

  // A table entry, and for a node the walk down the child arrays with the
  // bits from `firstBit` of the 32-bit buffer. -1: the walk went on too long.
  int32_t Lookup(const uint16_t* table, uint32_t tableBits, uint32_t leafLimit, int32_t firstBit) const {
    uint32_t bits = Peek32();
    uint32_t node = table[bits >> (32 - tableBits)];
    for (int32_t step = 0; node >= leafLimit; ++step) {
      if (step == 32) return -1;
      int32_t bit = firstBit - step;
      node = (bit >= 0 && ((bits >> bit) & 1)) ? right_[node] : left_[node];
    }
    return int32_t(node);
  }

  bool ReadSmallLengths(uint32_t nn, uint32_t countBits, int32_t special) {
    uint32_t number = Get(countBits);
    if (number == 0) {
      uint32_t c = Get(countBits);
      for (auto& e : smallTable_) e = uint16_t(c);
      for (uint32_t i = 0; i < nn; ++i) smallLength_[i] = 0;
      return true;
    }
    uint32_t i = 0;
    while (i < number && i < 31) {
      // Three bits; a 7 grows by the 1 bits that follow, as far as the
      // 32-bit buffer reaches, and the value's bits are consumed with the
      // 0 bit that ends it.
      uint32_t bits = Peek32();
      uint32_t c = bits >> 29;
      for (int32_t bit = 28; c >= 7 && bit >= 0 && ((bits >> bit) & 1); --bit) ++c;
      Skip(c < 7 ? 3 : c - 3);
      smallLength_[i++] = uint8_t(c);
      if (int32_t(i) == special) {
        for (uint32_t run = Get(2); run > 0 && i < 31; --run) smallLength_[i++] = 0;
      }
    }
    while (i < nn) smallLength_[i++] = 0;
    return Build(nn, smallLength_, 8, smallTable_);
  }

  bool ReadCharLengths() {
    uint32_t number = Get(9);
    if (number == 0) {
      uint32_t c = Get(9);
      for (auto& l : charLength_) l = 0;
      for (auto& e : charTable_) e = uint16_t(c);
      return true;
    }
    uint32_t i = 0;
    while (i < number && i < 510) {
      int32_t t = Lookup(smallTable_, 8, 19, 23);
      if (t < 0) return false;
      Skip(smallLength_[t]);
      if (t >= 3) {
        charLength_[i++] = uint8_t(t - 2);
        continue;
      }
      uint32_t run = t == 0 ? 1 : t == 1 ? Get(4) + 3 : Get(9) + 20;
      for (; run > 0 && i < 510; --run) charLength_[i++] = 0;
    }
    while (i < 510) charLength_[i++] = 0;
    (void)Build(510, charLength_, 12, charTable_);
    return true;
  }

  // Canonical codes in order of length, then of symbol; codes longer than
  // the table hang below their prefix entry in the shared child arrays.
  bool Build(uint32_t n, const uint8_t* lengths, uint32_t tableBits, uint16_t* table) {
    uint32_t count[17] = {};
    for (uint32_t i = 0; i < n; ++i) {
      if (lengths[i] > 16) return false;
      ++count[lengths[i]];
    }
    uint32_t space = 0;
    for (uint32_t len = 1; len <= 16; ++len) space += count[len] << (16 - len);
    if ((space & 0xFFFF) != 0) return false;
    uint32_t next[17];
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
      next[len] = code;
      code += count[len] << (16 - len);
    }
    const uint32_t size = 1u << tableBits;
    for (uint32_t i = 0; i < size; ++i) table[i] = 0;
    uint32_t avail = n;
    for (uint32_t symbol = 0; symbol < n; ++symbol) {
      uint32_t len = lengths[symbol];
      if (len == 0) continue;
      uint32_t start = next[len];  // the code, left-aligned in 16 bits
      next[len] += 1u << (16 - len);
      if (len <= tableBits) {
        uint32_t first = start >> (16 - tableBits);
        uint32_t entries = 1u << (tableBits - len);
        if (first + entries > size) return false;
        for (uint32_t k = 0; k < entries; ++k) table[first + k] = uint16_t(symbol);
        continue;
      }
      uint32_t index = start >> (16 - tableBits);
      if (index >= size) return false;
      uint16_t* slot = &table[index];
      for (uint32_t level = 0; level < len - tableBits; ++level) {
        if (*slot == 0) {
          if (avail >= 1019) return false;
          left_[avail] = right_[avail] = 0;
          *slot = uint16_t(avail++);
        }
        bool one = (start >> (16 - tableBits - 1 - level)) & 1;
        slot = one ? &right_[*slot] : &left_[*slot];
      }
      *slot = uint16_t(symbol);
    }
    return true;
  }

  const uint8_t* stream_;
  uint32_t compressed_;
  uint64_t position_ = 0;
  uint16_t left_[1019] = {}, right_[1019] = {};
  uint8_t charLength_[510] = {};
  uint8_t smallLength_[32] = {};
  uint16_t charTable_[4096] = {};
  uint16_t smallTable_[256] = {};
};

// Decodes a framed buffer (header and stream) whose header the caller has
// checked, into DecodedSize bytes that start as `fill`.
inline Result Decode(const uint8_t* framed, uint8_t fill) {
  uint32_t compressed, decoded;
  std::memcpy(&compressed, framed, 4);
  std::memcpy(&decoded, framed + 4, 4);
  Model m(framed + 8, compressed);
  return m.Run(decoded, fill);
}

}  // namespace reference_decoder
