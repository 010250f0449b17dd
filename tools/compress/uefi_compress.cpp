// Compressor of the UEFI compressed-data format.
//
// Parsing: hash chains over 3-byte prefixes; a first parse with one step of
// lazy matching prices the symbols, and a shortest-path parse under those
// prices gives the final symbols.
// Coding: per block, Huffman code lengths (limited to 16 bits) for the
// character/length set (510 symbols) and the position set (15 symbols in
// use), the character lengths themselves coded with the 19-symbol "T" set.
#include "tools/compress/uefi_compress.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "fv/decompress.h"

namespace uefi_compress {
namespace {

constexpr uint32_t kCharCount = 510;
constexpr uint32_t kMatchBase = 253;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 256;
constexpr uint32_t kTCount = 19;
constexpr uint32_t kPositionSymbols = 15;  // a 4-bit count codes symbols 0..14
constexpr uint32_t kWideOffset = 16384;     // distance 16383: position symbol 14
constexpr uint32_t kNarrowOffset = 8192;    // distance 8191: position symbol 13
constexpr uint32_t kMaxCodeBits = 16;
constexpr uint32_t kHashBits = 16;
constexpr uint32_t kRingSize = 32768;

class BitWriter {
 public:
  void Put(uint32_t value, uint32_t bits) {
    if (bits == 0) return;
    acc_ = (acc_ << bits) | (uint64_t(value) & ((uint64_t(1) << bits) - 1));
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      out_.push_back(uint8_t(acc_ >> count_));
    }
  }
  std::vector<uint8_t> Finish() {
    if (count_ > 0) Put(0, 8 - count_);
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  uint32_t count_ = 0;
};

// Huffman code lengths of at most `maxBits` bits for the symbols with a
// non-zero frequency. Needs at least two used symbols.
void BuildLengths(const uint32_t* freq, uint32_t n, uint32_t maxBits, uint8_t* lengths) {
  struct Node {
    uint64_t Weight;
    int32_t Left, Right;
  };
  std::vector<Node> nodes;
  using Item = std::pair<uint64_t, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (uint32_t i = 0; i < n; ++i) {
    lengths[i] = 0;
    if (freq[i] == 0) continue;
    nodes.push_back({freq[i], -1, int32_t(i)});
    heap.push({freq[i], int32_t(nodes.size() - 1)});
  }
  while (heap.size() > 1) {
    Item a = heap.top();
    heap.pop();
    Item b = heap.top();
    heap.pop();
    nodes.push_back({a.first + b.first, a.second, b.second});
    heap.push({a.first + b.first, int32_t(nodes.size() - 1)});
  }
  // Depth of every leaf, iteratively from the root.
  std::vector<uint32_t> depthCount(64, 0);
  std::vector<std::pair<int32_t, uint32_t>> stack{{heap.top().second, 0}};
  while (!stack.empty()) {
    auto [index, depth] = stack.back();
    stack.pop_back();
    const Node& node = nodes[size_t(index)];
    if (node.Left < 0) {
      ++depthCount[std::min<uint32_t>(depth, maxBits)];
    } else {
      stack.push_back({node.Left, depth + 1});
      stack.push_back({node.Right, depth + 1});
    }
  }
  // Leaves deeper than maxBits were counted at maxBits; move leaves down
  // from shorter lengths until the code space is exactly full again.
  uint64_t kraft = 0;
  for (uint32_t len = 1; len <= maxBits; ++len) kraft += uint64_t(depthCount[len]) << (maxBits - len);
  while (kraft > (uint64_t(1) << maxBits)) {
    --depthCount[maxBits];
    for (uint32_t len = maxBits - 1; len > 0; --len) {
      if (depthCount[len] != 0) {
        --depthCount[len];
        depthCount[len + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // The most frequent symbols get the shortest codes.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < n; ++i)
    if (freq[i] != 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return freq[a] > freq[b]; });
  size_t k = 0;
  for (uint32_t len = 1; len <= maxBits; ++len)
    for (uint32_t c = 0; c < depthCount[len]; ++c) lengths[order[k++]] = uint8_t(len);
}

// Canonical codes in the decoder's order: by length, then by symbol.
void MakeCodes(const uint8_t* lengths, uint32_t n, uint16_t* codes) {
  uint32_t count[kMaxCodeBits + 2] = {};
  for (uint32_t i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  uint32_t next[kMaxCodeBits + 2] = {};
  for (uint32_t len = 1; len <= kMaxCodeBits; ++len) next[len + 1] = (next[len] + count[len]) << 1;
  for (uint32_t i = 0; i < n; ++i)
    if (lengths[i] != 0) codes[i] = uint16_t(next[lengths[i]]++);
}

uint32_t PositionSymbol(uint32_t distance) {
  if (distance < 2) return distance;
  uint32_t bits = 0;
  while ((distance >> bits) > 1) ++bits;
  return bits + 1;  // distance lies in [2^(P-1), 2^P)
}

struct Symbol {
  uint16_t Code;      // character/length symbol
  uint16_t Distance;  // for matches
};

struct Coding {
  uint8_t Lengths[kCharCount] = {};
  uint16_t Codes[kCharCount] = {};
  uint32_t Used = 0;
  uint32_t Single = 0;  // the symbol when only one is used
};

void PrepareCoding(const uint32_t* freq, uint32_t n, Coding* coding) {
  coding->Used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (freq[i] != 0) {
      ++coding->Used;
      coding->Single = i;
    }
  }
  std::fill(coding->Lengths, coding->Lengths + n, 0);
  if (coding->Used >= 2) {
    BuildLengths(freq, n, kMaxCodeBits, coding->Lengths);
    MakeCodes(coding->Lengths, n, coding->Codes);
  }
}

void PutSymbol(BitWriter& w, const Coding& coding, uint32_t symbol) {
  if (coding.Used >= 2) w.Put(coding.Codes[symbol], coding.Lengths[symbol]);
}

// Writes a T or position length set: count, then 3-bit lengths with the
// unary extension for 7 and above, and the 2-bit zero run after `special`.
void WritePtLengths(BitWriter& w, const Coding& coding, uint32_t n, uint32_t countBits, int32_t special) {
  if (coding.Used < 2) {
    w.Put(0, countBits);
    w.Put(coding.Used == 1 ? coding.Single : 0, countBits);
    return;
  }
  uint32_t number = n;
  while (number > 0 && coding.Lengths[number - 1] == 0) --number;
  w.Put(number, countBits);
  uint32_t i = 0;
  while (i < number) {
    uint32_t len = coding.Lengths[i++];
    if (len < 7) {
      w.Put(len, 3);
    } else {
      w.Put(7, 3);
      for (uint32_t k = 7; k < len; ++k) w.Put(1, 1);
      w.Put(0, 1);
    }
    if (int32_t(i) == special) {
      uint32_t run = 0;
      while (run < 3 && i + run < number && coding.Lengths[i + run] == 0) ++run;
      w.Put(run, 2);
      i += run;
    }
  }
}

struct TItem {
  uint8_t Symbol;
  uint8_t ExtraBits;
  uint16_t Extra;
};

// The character lengths as T symbols: zero runs and lengths + 2.
std::vector<TItem> CharLengthItems(const Coding& chars, uint32_t* number) {
  uint32_t n = kCharCount;
  while (n > 0 && chars.Lengths[n - 1] == 0) --n;
  *number = n;
  std::vector<TItem> items;
  uint32_t i = 0;
  while (i < n) {
    if (chars.Lengths[i] != 0) {
      items.push_back({uint8_t(chars.Lengths[i] + 2), 0, 0});
      ++i;
      continue;
    }
    uint32_t run = 0;
    while (i + run < n && chars.Lengths[i + run] == 0) ++run;
    i += run;
    while (run > 0) {
      if (run <= 2) {
        items.push_back({0, 0, 0});
        --run;
      } else if (run <= 18) {
        items.push_back({1, 4, uint16_t(run - 3)});
        run = 0;
      } else if (run == 19) {
        items.push_back({0, 0, 0});
        items.push_back({1, 4, 15});
        run = 0;
      } else {
        uint32_t chunk = std::min<uint32_t>(run, 20 + 511);
        items.push_back({2, 9, uint16_t(chunk - 20)});
        run -= chunk;
      }
    }
  }
  return items;
}

void WriteBlock(BitWriter& w, const Symbol* symbols, size_t count) {
  uint32_t charFreq[kCharCount] = {};
  uint32_t posFreq[kPositionSymbols] = {};
  for (size_t i = 0; i < count; ++i) {
    ++charFreq[symbols[i].Code];
    if (symbols[i].Code >= 256) ++posFreq[PositionSymbol(symbols[i].Distance)];
  }
  Coding chars, positions, t;
  PrepareCoding(charFreq, kCharCount, &chars);
  PrepareCoding(posFreq, kPositionSymbols, &positions);

  w.Put(uint32_t(count), 16);
  if (chars.Used < 2) {
    // One character symbol: a constant T set, then a constant character set.
    t.Used = 0;
    WritePtLengths(w, t, kTCount, 5, 3);
    w.Put(0, 9);
    w.Put(chars.Single, 9);
  } else {
    uint32_t number = 0;
    std::vector<TItem> items = CharLengthItems(chars, &number);
    uint32_t tFreq[kTCount] = {};
    for (const TItem& item : items) ++tFreq[item.Symbol];
    PrepareCoding(tFreq, kTCount, &t);
    WritePtLengths(w, t, kTCount, 5, 3);
    w.Put(number, 9);
    for (const TItem& item : items) {
      PutSymbol(w, t, item.Symbol);
      w.Put(item.Extra, item.ExtraBits);
    }
  }
  WritePtLengths(w, positions, kPositionSymbols, 4, -1);

  for (size_t i = 0; i < count; ++i) {
    const Symbol& s = symbols[i];
    PutSymbol(w, chars, s.Code);
    if (s.Code < 256) continue;
    uint32_t p = PositionSymbol(s.Distance);
    PutSymbol(w, positions, p);
    if (p > 1) w.Put(s.Distance - (1u << (p - 1)), p - 1);
  }
}

class MatchFinder {
 public:
  MatchFinder(const uint8_t* data, size_t size, uint32_t chainLimit, uint32_t maxOffset)
      : data_(data),
        size_(size),
        chainLimit_(chainLimit),
        maxOffset_(maxOffset),
        head_(size_t(1) << kHashBits, -1),
        prev_(kRingSize, -1) {}

  // Adds position `pos` to the chains (needs 3 bytes from pos).
  void Insert(size_t pos) {
    if (pos + kMinMatch > size_) return;
    uint32_t h = Hash(pos);
    prev_[pos % kRingSize] = head_[h];
    head_[h] = int64_t(pos);
  }

  // Longest match at `pos` among earlier positions; returns its length (0 if
  // below the minimum) and the offset back. With `all`, also lists every
  // match that was longer than the ones before it (nearest first).
  uint32_t Find(size_t pos, uint32_t* offset, std::vector<std::pair<uint32_t, uint32_t>>* all = nullptr) const {
    if (all) all->clear();
    if (pos + kMinMatch > size_) return 0;
    const uint32_t limit = uint32_t(std::min<size_t>(kMaxMatch, size_ - pos));
    uint32_t best = kMinMatch - 1;
    int64_t cand = head_[Hash(pos)];
    for (uint32_t chain = 0; cand >= 0 && chain < chainLimit_; ++chain) {
      size_t c = size_t(cand);
      if (pos - c > maxOffset_) break;
      if (data_[c + best] == data_[pos + best] && data_[c] == data_[pos]) {
        uint32_t len = 0;
        while (len < limit && data_[c + len] == data_[pos + len]) ++len;
        if (len > best) {
          best = len;
          *offset = uint32_t(pos - c);
          if (all) all->push_back({len, uint32_t(pos - c)});
          if (len == limit) break;
        }
      }
      int64_t next = prev_[c % kRingSize];
      if (next >= int64_t(c)) break;  // the ring slot was reused
      cand = next;
    }
    return best >= kMinMatch ? best : 0;
  }

 private:
  uint32_t Hash(size_t pos) const {
    uint32_t v = uint32_t(data_[pos]) | uint32_t(data_[pos + 1]) << 8 | uint32_t(data_[pos + 2]) << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  const uint8_t* data_;
  size_t size_;
  uint32_t chainLimit_;
  uint32_t maxOffset_;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
};

// A short match far away costs more than its literals.
bool WorthIt(uint32_t length, uint32_t offset) {
  if (length == 3 && offset > 2048) return false;
  return true;
}

std::vector<Symbol> Parse(const uint8_t* data, size_t size, uint32_t chainLimit, uint32_t maxOffset) {
  std::vector<Symbol> symbols;
  symbols.reserve(size / 2 + 16);
  MatchFinder finder(data, size, chainLimit, maxOffset);
  size_t pos = 0;
  uint32_t offset = 0;
  uint32_t length = finder.Find(pos, &offset);
  while (pos < size) {
    if (length != 0 && !WorthIt(length, offset)) length = 0;
    if (length == 0) {
      symbols.push_back({data[pos], 0});
      finder.Insert(pos);
      ++pos;
      length = finder.Find(pos, &offset);
      continue;
    }
    // One step of lazy matching: prefer a longer match one byte later.
    finder.Insert(pos);
    uint32_t nextOffset = 0;
    uint32_t next = finder.Find(pos + 1, &nextOffset);
    if (next > length && WorthIt(next, nextOffset)) {
      symbols.push_back({data[pos], 0});
      ++pos;
      length = next;
      offset = nextOffset;
      continue;
    }
    symbols.push_back({uint16_t(length + kMatchBase), uint16_t(offset - 1)});
    for (size_t k = 1; k < length; ++k) finder.Insert(pos + k);
    pos += length;
    length = finder.Find(pos, &offset);
  }
  return symbols;
}

// Bit costs of symbols, from the code lengths a previous parse would get.
struct Costs {
  uint32_t Char[kCharCount];
  uint32_t Position[kPositionSymbols];

  uint32_t Match(uint32_t length, uint32_t offset) const {
    uint32_t p = PositionSymbol(offset - 1);
    return Char[length + kMatchBase] + Position[p] + (p > 1 ? p - 1 : 0);
  }
};

Costs CostsOf(const std::vector<Symbol>& symbols) {
  std::vector<uint32_t> charFreq(kCharCount, 0), posFreq(kPositionSymbols, 0);
  for (const Symbol& s : symbols) {
    ++charFreq[s.Code];
    if (s.Code >= 256) ++posFreq[PositionSymbol(s.Distance)];
  }
  // Unseen symbols still get a finite, pessimistic price.
  for (auto& f : charFreq) f = f * 16 + 1;
  for (auto& f : posFreq) f = f * 16 + 1;
  uint8_t charLen[kCharCount], posLen[kPositionSymbols];
  BuildLengths(charFreq.data(), kCharCount, kMaxCodeBits, charLen);
  BuildLengths(posFreq.data(), kPositionSymbols, kMaxCodeBits, posLen);
  Costs c;
  for (uint32_t i = 0; i < kCharCount; ++i) c.Char[i] = charLen[i];
  for (uint32_t i = 0; i < kPositionSymbols; ++i) c.Position[i] = posLen[i];
  return c;
}

// Shortest-path parse under the given costs: every position considers a
// literal and every match length up to the longest found there.
std::vector<Symbol> ParseOptimal(const uint8_t* data, size_t size, uint32_t chainLimit, uint32_t maxOffset,
                                 const Costs& costs) {
  constexpr uint32_t kNiceLength = 128;  // longer matches are taken as they are
  constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  std::vector<uint32_t> cost(size + 1, kInfinite);
  std::vector<uint16_t> stepLength(size + 1, 1);
  std::vector<uint16_t> stepOffset(size + 1, 0);
  cost[0] = 0;
  MatchFinder finder(data, size, chainLimit, maxOffset);
  std::vector<std::pair<uint32_t, uint32_t>> matches;
  size_t pos = 0;
  while (pos < size) {
    uint32_t offset = 0;
    uint32_t longest = finder.Find(pos, &offset, &matches);
    finder.Insert(pos);
    const uint32_t here = cost[pos];
    if (here + costs.Char[data[pos]] < cost[pos + 1]) {
      cost[pos + 1] = here + costs.Char[data[pos]];
      stepLength[pos + 1] = 1;
    }
    if (longest >= kNiceLength) {
      // Take the long match outright and skip the positions it covers.
      uint32_t c = here + costs.Match(longest, offset);
      if (c < cost[pos + longest]) {
        cost[pos + longest] = c;
        stepLength[pos + longest] = uint16_t(longest);
        stepOffset[pos + longest] = uint16_t(offset);
      }
      for (uint32_t k = 1; k < longest; ++k) finder.Insert(pos + k);
      pos += longest;
      continue;
    }
    uint32_t from = kMinMatch;
    for (auto [length, off] : matches) {
      for (uint32_t len = from; len <= length; ++len) {
        uint32_t c = here + costs.Match(len, off);
        if (c < cost[pos + len]) {
          cost[pos + len] = c;
          stepLength[pos + len] = uint16_t(len);
          stepOffset[pos + len] = uint16_t(off);
        }
      }
      from = length + 1;
    }
    ++pos;
  }
  // Walk back from the end, then emit in order.
  std::vector<Symbol> reversed;
  for (size_t at = size; at > 0;) {
    uint32_t len = stepLength[at];
    if (len == 1) {
      reversed.push_back({data[at - 1], 0});
    } else {
      reversed.push_back({uint16_t(len + kMatchBase), uint16_t(stepOffset[at] - 1)});
    }
    at -= len;
  }
  return std::vector<Symbol>(reversed.rbegin(), reversed.rend());
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

std::vector<uint8_t> Compress(const uint8_t* data, size_t size, const Options& options) {
  const uint32_t chain = std::max<uint32_t>(options.ChainLimit, 1);
  const uint32_t maxOffset = options.NarrowWindow ? kNarrowOffset : kWideOffset;
  std::vector<Symbol> symbols = Parse(data, size, chain, maxOffset);
  if (options.Optimal && size > 0) {
    // A second round prices the symbols by the optimal parse itself.
    for (int round = 0; round < 2; ++round)
      symbols = ParseOptimal(data, size, std::max<uint32_t>(chain / 8, 1), maxOffset, CostsOf(symbols));
  }
  BitWriter w;
  const size_t perBlock = std::clamp<uint32_t>(options.BlockSymbols, 1, 65535);
  for (size_t i = 0; i < symbols.size(); i += perBlock)
    WriteBlock(w, symbols.data() + i, std::min(perBlock, symbols.size() - i));
  std::vector<uint8_t> stream = w.Finish();
  std::vector<uint8_t> out(8 + stream.size());
  PutLe32(out.data(), uint32_t(stream.size()));
  PutLe32(out.data() + 4, uint32_t(size));
  std::copy(stream.begin(), stream.end(), out.begin() + 8);
  return out;
}

bool Decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  out->clear();
  if (size > 0xFFFFFFFFu) return false;
  UINT32 decoded = 0, scratchSize = 0;
  VOID* source = const_cast<uint8_t*>(data);
  if (EFI_ERROR(::GetInfo(&DecompressInstance, source, UINT32(size), &decoded, &scratchSize))) return false;
  out->resize(decoded);
  std::vector<uint8_t> scratch(scratchSize);
  uint8_t dummy = 0;
  EFI_STATUS status = ::Decompress(&DecompressInstance, source, UINT32(size), decoded ? out->data() : &dummy,
                                   decoded, scratch.data(), scratchSize);
  return !EFI_ERROR(status);
}

}  // namespace uefi_compress
