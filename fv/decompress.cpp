// Decoder of the UEFI compressed-data format.
//
// The stream is a sequence of blocks. Each block starts with its symbol count
// and three Huffman code-length sets: the "T" set that codes the character
// code lengths, the character/length set (510 symbols) and the position set.
// Codes of up to 12 bits (characters) or 8 bits (T and positions) resolve in
// one table lookup; longer ones walk a small tree kept in two child arrays.
//
// Most of the output comes from a fast loop that runs while the stream and
// the output are far from their ends, to the end of each block, so that
// bounds worked out once for many steps cover every read and write; a
// careful loop with every check decodes the symbols near the ends.
#include "fv/decompress.h"

#include "base/memory_routines.h"
#include "base/util.h"

namespace {

constexpr UINT32 kCharCount = 510;        // 256 literals + 254 match lengths
constexpr UINT32 kMatchBase = 253;        // length = symbol - 253
constexpr UINT32 kMaxMatch = 256;
constexpr UINT32 kCharCountBits = 9;
constexpr UINT32 kTCount = 19;
constexpr UINT32 kTCountBits = 5;
constexpr INT32 kTSpecialIndex = 3;
constexpr UINT32 kPositionCount = 31;
constexpr UINT32 kPositionCountBits = 4;
constexpr UINT32 kLengthArray = 32;       // T / position code lengths
constexpr UINT32 kMaxLengthsRead = 31;
constexpr UINT32 kMaxCodeBits = 16;
constexpr UINT32 kCharTableBits = 12;
constexpr UINT32 kPtTableBits = 8;
constexpr UINT32 kNodeCount = 2 * kCharCount - 1;  // 1019
// A well-formed code walks at most 16 - 8 levels below a table entry; a walk
// longer than this can only come from a corrupt stream and ends decoding.
constexpr UINT32 kMaxWalk = 32;

// Table entries as the decoders read them. A symbol's entry holds the
// symbol above its code length, so that one load gives both and the length
// sits in the low bits that a shift uses; an entry that leads to a longer
// code holds its tree node with the top bit set. The child arrays hold bare
// symbols and node indices.
constexpr UINT32 kLengthBits = 6;
constexpr UINT32 kLengthMask = (1u << kLengthBits) - 1;
constexpr UINT32 kNodeFlag = 0x8000;
static_assert(((kCharCount - 1) << kLengthBits | kMaxCodeBits) < kNodeFlag);

// The bit reader: the next bits of the stream, most significant bit first.
// The top `Count` bits of `Bits` are valid, and at least 40 are between the
// steps of the careful paths; the top 32 are the 32-bit bit buffer the
// format speaks of. Bits below the count are true stream bits or zeros.
// Past the last compressed byte, zero bits are fed.
struct BitReader {
  UINT64 Bits;
  const UINT8* Next;  // the first stream byte not loaded yet
  const UINT8* End;   // the end of the stream
  UINT32 Count;

  // Eight more stream bytes exist, so a whole-word load can top the buffer up.
  bool CanRefillByWord() const { return End - Next >= 8; }

  // Tops the buffer up to at least 56 valid bits with one load; afterwards
  // all 64 bits are true stream bits. Bits below the old count are OR-ed
  // with the same stream bits again.
  void RefillByWord() {
    UINT64 v;
    __builtin_memcpy(&v, Next, 8);
    Bits |= __builtin_bswap64(v) >> Count;
    Next += (63 - Count) >> 3;
    Count |= 56;
  }

  // The same near the end of the stream, byte by byte, feeding zeros past it.
  void Refill() {
    if (CanRefillByWord()) {
      RefillByWord();
      return;
    }
    while (Count <= 56) {
      UINT64 byte = Next < End ? *Next++ : 0;
      Bits |= byte << (56 - Count);
      Count += 8;
    }
  }

  void RefillIfLow() {
    if (Count < 40) Refill();
  }

  UINT32 Peek32() const { return UINT32(Bits >> 32); }

  // Drops n bits (below 64) without refilling; the caller knows that n are valid.
  void Drop(UINT32 n) {
    Bits <<= n & 63;
    Count -= n;
  }

  // Consumes n bits. n stays at or below 36 (a code length read from a
  // corrupt stream), and 40 bits are valid before, so the count never runs
  // below the 32 bits that lookups peek at.
  void Consume(UINT32 n) {
    Drop(n);
    RefillIfLow();
  }

  UINT32 Get(UINT32 n) {
    if (n == 0) return 0;
    UINT32 v = Peek32() >> (32 - n);
    Consume(n);
    return v;
  }
};

// The decoder's state. It lives in the caller's scratch area, which is
// zeroed at the start of every decompression; the destination and its size
// are the decode loop's arguments.
struct DecompressScratch {
  BitReader Reader;
  UINT16 CharTable[1u << kCharTableBits];
  UINT16 PtTable[1u << kPtTableBits];  // the T table, then the position table of a block
  UINT16 Left[kNodeCount];
  UINT16 Right[kNodeCount];
  UINT8 CharLength[kCharCount];
  UINT8 PtLength[kLengthArray];
  UINT32 OutputPosition;
  UINT16 BlockSize;  // symbols left in the current block
  UINT8 BadTable;
  UINT8 PositionBits;
};
// The caller's area need not be aligned: the record starts at its first
// 8-byte boundary, which the size leaves room for.
static_assert(sizeof(DecompressScratch) + 7 <= kDecompressScratchSize);

inline UINT32 ReadLe32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

// The checks a code-length set passes before its table is touched: no
// length above 16, and codes that cover the 16-bit code space exactly
// (checked modulo 2^16; an overfull set is caught by MakeTable when an entry
// falls outside the table).
bool CodeSpaceIsFull(UINT32 symbols, const UINT8* lengths) {
  UINT32 space = 0;
  for (UINT32 i = 0; i < symbols; ++i) {
    if (lengths[i] > kMaxCodeBits) return false;
    if (lengths[i] != 0) space += 1u << (kMaxCodeBits - lengths[i]);
  }
  return (space & 0xFFFF) == 0;
}

// The table entry of a value of a code set: a symbol with its code length
// (for a position symbol, with its extra bits too, P - 1 for P of 2 or more,
// which are consumed with the code), or a tree node.
inline UINT16 PackEntry(UINT32 value, const UINT8* lengths, UINT32 leafLimit) {
  if (value >= leafLimit) return UINT16(kNodeFlag | value);
  // At most 16 + 13 bits, or 29 extra bits of a symbol with no code (see
  // DecodeDistance): the sum fits the length field.
  const UINT32 extra = leafLimit == kPositionCount && value > 1 ? value - 1 : 0;
  return UINT16(value << kLengthBits | (lengths[value] + extra));
}

// Writes `count` copies of an entry from `first` on. A code's entries start
// at a multiple of their count, so counts of 4 and more are whole aligned
// words (fewer stores for the short codes that fill most of a table).
inline void FillEntries(UINT16* table, UINT32 first, UINT32 count, UINT16 entry) {
  if (count >= 4) {
    const UINT64 word = entry * 0x0001000100010001ull;
    for (UINT32 i = first; i < first + count; i += 4) __builtin_memcpy(&table[i], &word, 8);
    return;
  }
  for (UINT32 i = first; i < first + count; ++i) table[i] = entry;
}

// Builds the lookup table of a code-length set over `symbols` symbols.
// Returns false for a bad table; entries that no code reached by then hold
// symbol 0.
bool MakeTable(DecompressScratch* s, UINT32 symbols, const UINT8* lengths, UINT32 tableBits, UINT16* table) {
  if (!CodeSpaceIsFull(symbols, lengths)) return false;
  UINT32 count[kMaxCodeBits + 1] = {};
  for (UINT32 i = 0; i < symbols; ++i) ++count[lengths[i]];
  UINT32 start[kMaxCodeBits + 2];
  start[1] = 0;
  for (UINT32 len = 1; len <= kMaxCodeBits; ++len) start[len + 1] = start[len] + (count[len] << (kMaxCodeBits - len));

  const UINT32 tableSize = 1u << tableBits;
  const UINT32 jutBits = kMaxCodeBits - tableBits;
  UINT32 weight[kMaxCodeBits + 1];
  for (UINT32 len = 1; len <= tableBits; ++len) {
    start[len] >>= jutBits;
    weight[len] = 1u << (tableBits - len);
  }
  for (UINT32 len = tableBits + 1; len <= kMaxCodeBits; ++len) weight[len] = 1u << (kMaxCodeBits - len);

  FillEntries(table, 0, tableSize, PackEntry(0, lengths, symbols));

  UINT32 avail = symbols;
  const UINT32 mask = 1u << (kMaxCodeBits - 1 - tableBits);
  for (UINT32 symbol = 0; symbol < symbols; ++symbol) {
    const UINT32 len = lengths[symbol];
    if (len == 0) continue;
    const UINT32 next = start[len] + weight[len];
    if (len <= tableBits) {
      if (next > tableSize) return false;
      FillEntries(table, start[len], weight[len], PackEntry(symbol, lengths, symbols));
    } else {
      UINT32 code = start[len];
      if ((code >> jutBits) >= tableSize) return false;
      // The prefix entry of a long code is a node or still unreached: short
      // codes all come before the long ones.
      UINT16* entry = &table[code >> jutBits];
      if (!(*entry & kNodeFlag)) {
        if (avail >= kNodeCount) return false;
        s->Left[avail] = 0;
        s->Right[avail] = 0;
        *entry = UINT16(kNodeFlag | avail++);
      }
      UINT16* p = (code & mask) ? &s->Right[*entry & ~kNodeFlag] : &s->Left[*entry & ~kNodeFlag];
      code <<= 1;
      for (UINT32 level = len - tableBits - 1; level != 0; --level) {
        if (*p == 0) {
          if (avail >= kNodeCount) return false;
          s->Left[avail] = 0;
          s->Right[avail] = 0;
          *p = UINT16(avail++);
        }
        // Every stored value is a symbol or a node index below 1019.
        p = (code & mask) ? &s->Right[*p] : &s->Left[*p];
        code <<= 1;
      }
      *p = UINT16(symbol);
    }
    start[len] = next;
  }
  return true;
}

// Gives the entries of a character table that the previous block left the
// code lengths of the current one: a character set whose code space is not
// full leaves the table untouched, and its symbols are then consumed with
// the new lengths.
void RepackTable(UINT16* table, UINT32 tableSize, const UINT8* lengths, UINT32 leafLimit) {
  for (UINT32 i = 0; i < tableSize; ++i) {
    const UINT32 entry = table[i];
    table[i] = PackEntry((entry & kNodeFlag) ? entry & ~kNodeFlag : entry >> kLengthBits, lengths, leafLimit);
  }
}

// Resolves a tree node, following the stream bits from `firstBit` of the
// bit buffer down. A result at or above `leafLimit` means the walk went on
// too long: the stream is bad.
inline UINT32 WalkTree(const DecompressScratch* s, UINT32 node, UINT32 leafLimit, UINT32 firstBit, UINT32 bits) {
  UINT32 mask = 1u << firstBit;
  for (UINT32 step = 0; node >= leafLimit; ++step) {
    if (step == kMaxWalk) return leafLimit;
    node = (bits & mask) ? s->Right[node] : s->Left[node];
    mask >>= 1;
  }
  return node;
}

// The symbol of a packed entry for the code at the top of the buffer; drops
// the code. A result at or above `leafLimit` means a bad stream.
__attribute__((always_inline)) inline UINT32 ResolveEntry(const DecompressScratch* s, BitReader& r, UINT32 entry,
                                                          const UINT8* lengths, UINT32 leafLimit, UINT32 firstBit) {
  if (entry & kNodeFlag) {
    const UINT32 leaf = WalkTree(s, entry & ~kNodeFlag, leafLimit, firstBit, r.Peek32());
    if (leaf < leafLimit) r.Drop(lengths[leaf]);
    return leaf;
  }
  r.Drop(entry & kLengthMask);
  return entry >> kLengthBits;
}

__attribute__((always_inline)) inline UINT32 DecodeCharacter(const DecompressScratch* s, BitReader& r) {
  return ResolveEntry(s, r, s->CharTable[r.Bits >> (64 - kCharTableBits)], s->CharLength, kCharCount, 19);
}

// The top n bits of v moved to its bottom (one instruction on x86-64).
inline UINT64 RotateLeft(UINT64 v, UINT32 n) { return v << (n & 63) | v >> (-n & 63); }

// The distance of each position symbol P: for P of 2 or more, 2^(P-1)
// plus the P - 1 extra bits behind its code (`ExtraMask` selects them); for
// 0 and 1, P itself. A table lets the fast loop take any symbol the same
// way, without a branch on P.
struct DistanceCode {
  UINT32 Base;
  UINT32 ExtraMask;
};
struct DistanceCodes {
  DistanceCode Code[kPositionCount];
};
constexpr DistanceCodes MakeDistanceCodes() {
  DistanceCodes t{};
  for (UINT32 p = 0; p < kPositionCount; ++p) {
    t.Code[p] = p <= 1 ? DistanceCode{p, 0} : DistanceCode{1u << (p - 1), (1u << (p - 1)) - 1};
  }
  return t;
}
constexpr DistanceCodes kDistanceCodes = MakeDistanceCodes();

// A match distance: a position symbol and its extra bits. A bad tree walk
// gives 0xFFFFFFFF, which reaches before any output and so fails the match
// check.
//
// Code and extra bits take at most 29 bits: a coded symbol is one of the
// first 15 (the count has 4 bits), with at most 16 code bits and 13 extra;
// a symbol of 15 to 30 has a code length of 0.
__attribute__((always_inline)) inline UINT32 DecodeDistance(const DecompressScratch* s, BitReader& r) {
  const UINT32 entry = s->PtTable[r.Bits >> (64 - kPtTableBits)];
  if (__builtin_expect(entry & kNodeFlag, 0)) {
    const UINT32 p = WalkTree(s, entry & ~kNodeFlag, kPositionCount, 23, r.Peek32());
    if (p >= kPositionCount) return 0xFFFFFFFF;
    r.Drop(s->PtLength[p]);
    const UINT32 extra = p <= 1 ? 0 : p - 1;
    const UINT32 value = extra == 0 ? 0 : UINT32(r.Bits >> (64 - extra));
    r.Drop(extra);
    return kDistanceCodes.Code[p].Base + value;
  }
  // The entry's length counts the code and the extra bits, which end up in
  // the low bits when the buffer is rotated by it.
  const DistanceCode& code = kDistanceCodes.Code[entry >> kLengthBits];
  const UINT32 bits = entry & kLengthMask;
  const UINT32 value = UINT32(RotateLeft(r.Bits, bits)) & code.ExtraMask;
  r.Drop(bits);
  return code.Base + value;
}

bool ReadPtLength(DecompressScratch* s, UINT32 nn, UINT32 countBits, INT32 special) {
  BitReader& r = s->Reader;
  UINT32 number = r.Get(countBits);
  if (number == 0) {
    const UINT32 c = r.Get(countBits);
    for (UINT32 i = 0; i < nn; ++i) s->PtLength[i] = 0;
    FillEntries(s->PtTable, 0, 1u << kPtTableBits, PackEntry(c, s->PtLength, nn));
    return true;
  }
  UINT32 i = 0;
  while (i < number && i < kMaxLengthsRead) {
    UINT32 bits = r.Peek32();
    UINT32 c = bits >> 29;
    if (c == 7) {
      UINT32 mask = 1u << 28;
      while (mask & bits) {
        mask >>= 1;
        ++c;
      }
    }
    r.Consume(c < 7 ? 3 : c - 3);
    s->PtLength[i++] = UINT8(c);
    if (INT32(i) == special) {
      UINT32 run = r.Get(2);
      while (run-- > 0 && i < kMaxLengthsRead) s->PtLength[i++] = 0;
    }
  }
  while (i < nn) s->PtLength[i++] = 0;
  return MakeTable(s, nn, s->PtLength, kPtTableBits, s->PtTable);
}

// Reads the character code lengths through the T table and builds the
// character table. A bad T walk sets the bad-table flag.
void ReadCharLength(DecompressScratch* s) {
  BitReader& r = s->Reader;
  UINT32 number = r.Get(kCharCountBits);
  if (number == 0) {
    const UINT32 c = r.Get(kCharCountBits);
    for (UINT32 i = 0; i < kCharCount; ++i) s->CharLength[i] = 0;
    FillEntries(s->CharTable, 0, 1u << kCharTableBits, PackEntry(c, s->CharLength, kCharCount));
    return;
  }
  UINT32 i = 0;
  while (i < number && i < kCharCount) {
    const UINT32 c = ResolveEntry(s, r, s->PtTable[r.Bits >> (64 - kPtTableBits)], s->PtLength, kTCount, 23);
    if (c >= kTCount) {
      s->BadTable = 1;
      return;
    }
    r.RefillIfLow();
    if (c <= 2) {
      UINT32 run = c == 0 ? 1 : c == 1 ? r.Get(4) + 3 : r.Get(9) + 20;
      while (run-- > 0 && i < kCharCount) s->CharLength[i++] = 0;
    } else {
      s->CharLength[i++] = UINT8(c - 2);
    }
  }
  while (i < kCharCount) s->CharLength[i++] = 0;
  // A failed build leaves a partial table, or the previous block's; every
  // later lookup still stays inside the table and the child arrays, so
  // decoding goes on with it.
  if (!CodeSpaceIsFull(kCharCount, s->CharLength)) {
    RepackTable(s->CharTable, 1u << kCharTableBits, s->CharLength, kCharCount);
    return;
  }
  (void)MakeTable(s, kCharCount, s->CharLength, kCharTableBits, s->CharTable);
}

// Reads the three code sets of a new block. Returns false when decoding
// must stop.
bool StartBlock(DecompressScratch* s) {
  s->BlockSize = UINT16(s->Reader.Get(16));
  if (!ReadPtLength(s, kTCount, kTCountBits, kTSpecialIndex)) {
    s->BadTable = 1;
    return false;
  }
  ReadCharLength(s);
  if (s->BadTable) return false;
  if (!ReadPtLength(s, kPositionCount, s->PositionBits, -1)) {
    s->BadTable = 1;
    return false;
  }
  return true;
}

// Output the fast loop needs left at each symbol: the longest match and the
// bytes a match copy may write past its end, which the output that follows
// overwrites.
constexpr UINT32 kFastOutputRoom = kMaxMatch + kDecompressCopyOverrun;
// Output of one step of the fast loop at most: a match.
constexpr UINT32 kMaxStepOutput = kMaxMatch;

inline void CopyWord(UINT8* dst, const UINT8* src) {
  UINT64 v;
  __builtin_memcpy(&v, src, 8);
  __builtin_memcpy(dst, &v, 8);
}

// Copies a match `back` bytes back in the fast loop. A source at least a
// word back copies by words (each word reads only bytes already final),
// the first three without a loop test (they cover nearly all matches of
// machine code, and a loop test there mispredicts often); a distance of one
// is a run of one byte; other overlapping matches repeat byte by byte.
// Writes at most 24 bytes, or the length rounded up to whole words.
constexpr UINT32 kMinMatch = 256 - kMatchBase;
static_assert(24 - kMinMatch <= kDecompressCopyOverrun && 7 <= kDecompressCopyOverrun);
inline void CopyMatchFast(UINT8* dst, UINT32 back, UINT32 length) {
  const UINT8* src = dst - back;
  UINT8* const end = dst + length;
  if (back >= 8) {
    CopyWord(dst, src);
    CopyWord(dst + 8, src + 8);
    CopyWord(dst + 16, src + 16);
    for (dst += 24, src += 24; dst < end; dst += 8, src += 8) CopyWord(dst, src);
  } else if (back == 1) {
    const UINT64 v = UINT64(*src) * 0x0101010101010101ull;
    for (; dst < end; dst += 8) __builtin_memcpy(dst, &v, 8);
  } else {
    do *dst++ = *src++;
    while (dst < end);
  }
}

// Copies the first n bytes of a match exactly, near the end of the output.
inline void CopyMatchExact(UINT8* dst, UINT32 back, UINT32 n) {
  const UINT8* src = dst - back;
  if (back >= 8) {
    for (; n >= 8; n -= 8, dst += 8, src += 8) CopyWord(dst, src);
  }
  while (n-- > 0) *dst++ = *src++;
}

// Where the fast loop may run: a whole-word refill is possible, the output
// has `kFastOutputRoom` bytes left and the block has a symbol left.
inline bool FarFromTheEnds(const BitReader& r, UINT32 position, UINT32 size, UINT32 blockLeft) {
  return r.CanRefillByWord() && size - position >= kFastOutputRoom && blockLeft != 0;
}

// The fast loop; returns false for a bad stream. It works on local copies
// of the state: output stores may alias any byte of the scratch record, so
// state kept there would be reloaded after every store.
//
// It goes in steps of one symbol, each with one refill, after which at
// least 56 bits are valid: enough for a match of at most 45 (a character
// code of 16 bits and a distance of at most 29). The next character entry
// is looked up before the refill: the refill leaves all 64 bits true stream
// bits, so the top 12 still are after 45 bits. A step writes at most a
// match and loads at most 7 bytes, which bounds the steps the loop may take
// before it looks at the ends again; the count of block symbols left is
// then the only test per step. With `kFastOutputRoom` bytes left, a match
// that starts inside the output also ends inside it, so only its start is
// checked.
//
// (Steps that decode up to three literals after one refill, or a literal
// after a match, were slower on machine code: each further literal test is
// a branch of its own that mispredicts about as often as the first. So was
// a literal test before the test for a tree node, with clang.)
bool DecodeFar(const DecompressScratch* s, BitReader* reader, UINT8* const out, UINT32 size, UINT32* position,
               UINT32* blockLeft) {
  BitReader r = *reader;
  UINT8* dst = out + *position;
  UINT8* const dstLimit = out + (size - kFastOutputRoom);
  const UINT8* const inputLimit = r.End - 8;
  UINT32 left = *blockLeft;
  bool good = true;

  UINT32 entry = s->CharTable[r.Bits >> (64 - kCharTableBits)];
  do {
    const UINT32 steps = Min(UINT32((dstLimit - dst) / kMaxStepOutput) + 1, UINT32((inputLimit - r.Next) / 7) + 1);
    const UINT32 stop = left - Min(left, steps);
    while (left != stop) {
      r.RefillByWord();
      left -= 1;
      UINT32 c;
      if (__builtin_expect(entry & kNodeFlag, 0)) {
        c = WalkTree(s, entry & ~kNodeFlag, kCharCount, 19, r.Peek32());
        if (c >= kCharCount) {
          good = false;
          break;
        }
        r.Drop(s->CharLength[c]);
      } else {
        c = entry >> kLengthBits;
        r.Drop(entry & kLengthMask);
      }
      if (c < 256) {
        *dst++ = UINT8(c);
        entry = s->CharTable[r.Bits >> (64 - kCharTableBits)];
        continue;
      }
      const UINT32 distance = DecodeDistance(s, r);
      if (__builtin_expect(distance >= UINT64(dst - out), 0)) {
        good = false;
        break;
      }
      const UINT32 length = c - kMatchBase;
      CopyMatchFast(dst, distance + 1, length);
      dst += length;
      entry = s->CharTable[r.Bits >> (64 - kCharTableBits)];
    }
  } while (good && left != 0 && dst <= dstLimit && r.Next <= inputLimit);
  *reader = r;
  *position = UINT32(dst - out);
  *blockLeft = left;
  return good;
}

// The decode loop: the fast loop where it may run, else one symbol at a
// time with a refill check after each code and every match check.
void Decode(DecompressScratch* s, UINT8* const out, const UINT32 size) {
  BitReader r = s->Reader;
  UINT32 position = s->OutputPosition;
  UINT32 blockLeft = s->BlockSize;
  auto save = [&] {
    s->Reader = r;
    s->OutputPosition = position;
    s->BlockSize = UINT16(blockLeft);
  };

  while (position < size) {
    if (blockLeft == 0) {
      save();
      if (!StartBlock(s)) return;
      r = s->Reader;
      blockLeft = s->BlockSize;
    }
    if (FarFromTheEnds(r, position, size, blockLeft)) {
      if (!DecodeFar(s, &r, out, size, &position, &blockLeft)) {
        s->BadTable = 1;
        break;
      }
      r.RefillIfLow();
      continue;
    }

    blockLeft = (blockLeft - 1) & 0xFFFF;
    const UINT32 c = DecodeCharacter(s, r);
    if (c >= kCharCount) {
      s->BadTable = 1;
      break;
    }
    r.RefillIfLow();
    if (c < 256) {
      out[position++] = UINT8(c);
      continue;
    }
    const UINT32 length = c - kMatchBase;
    const UINT32 distance = DecodeDistance(s, r);
    r.RefillIfLow();
    // 32-bit arithmetic: a distance reaching before the first output byte
    // wraps around. The wrapped position can still lie at or below a
    // DecodedSize near 4 GiB, so such a distance is refused on its own.
    const UINT32 from = position - distance - 1;
    if (distance >= position || from > size || UINT64(position) + length - 1 > size || UINT64(from) + length - 1 > size) {
      s->BadTable = 1;
      break;
    }
    // The match may run one byte past the end; output stops when full.
    const UINT32 n = Min(length, size - position);
    CopyMatchExact(out + position, distance + 1, n);
    position += n;
  }
  save();
}

// The checks shared by GetInfo and Decompress.
EFI_STATUS CheckSource(const VOID* source, UINT32 sourceSize, UINT32* compressedSize, UINT32* decodedSize) {
  if (source == nullptr || sourceSize < kCompressedHeaderSize) return EFI_INVALID_PARAMETER;
  const UINT8* p = static_cast<const UINT8*>(source);
  UINT32 compressed = ReadLe32(p);
  if (compressed > 0xFFFFFFF7u || UINT64(sourceSize) < UINT64(compressed) + kCompressedHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  *compressedSize = compressed;
  *decodedSize = ReadLe32(p + 4);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI GetInfo(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, UINT32* DestinationSize,
                          UINT32* ScratchSize) {
  (void)This;
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 compressed = 0, decoded = 0;
  EFI_STATUS status = CheckSource(Source, SourceSize, &compressed, &decoded);
  if (EFI_ERROR(status)) return status;
  *ScratchSize = kDecompressScratchSize;
  *DestinationSize = decoded;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Decompress(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, VOID* Destination,
                             UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize) {
  (void)This;
  if (Source == nullptr || Destination == nullptr || Scratch == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 compressed = 0, decoded = 0;
  EFI_STATUS status = CheckSource(Source, SourceSize, &compressed, &decoded);
  if (EFI_ERROR(status)) return status;
  if (ScratchSize < kDecompressScratchSize || DestinationSize < decoded) return EFI_INVALID_PARAMETER;
  if (decoded == 0) return EFI_SUCCESS;

  FillZero(Scratch, kDecompressScratchSize);
  DecompressScratch* s = AddressToPointer<DecompressScratch>(AlignUp(PointerToAddress(Scratch), 8));
  s->PositionBits = UINT8(kPositionCountBits);
  s->Reader.Next = static_cast<const UINT8*>(Source) + kCompressedHeaderSize;
  s->Reader.End = s->Reader.Next + compressed;
  s->Reader.Refill();

  Decode(s, static_cast<UINT8*>(Destination), decoded);
  return s->BadTable ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

constinit EFI_DECOMPRESS_PROTOCOL DecompressInstance = {GetInfo, Decompress};
