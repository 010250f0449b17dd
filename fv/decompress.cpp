// Decoder of the UEFI compressed-data format.
//
// The stream is a sequence of blocks. Each block starts with its symbol count
// and three Huffman code-length sets: the "T" set that codes the character
// code lengths, the character/length set (510 symbols) and the position set.
// Codes of up to 12 bits (characters) or 8 bits (T and positions) resolve in
// one table lookup; longer ones walk a small tree kept in two child arrays.
#include "fv/decompress.h"

#include "base/memory_routines.h"
#include "base/util.h"

namespace {

constexpr UINT32 kCharCount = 510;        // 256 literals + 254 match lengths
constexpr UINT32 kMatchBase = 253;        // length = symbol - 253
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

// All decoder state. It lives in the caller's scratch area, which is zeroed
// at the start of every decompression.
struct DecompressScratch {
  const UINT8* Source;  // first byte of the bit stream
  UINT8* Destination;
  UINT32 OutputPosition;
  UINT32 InputPosition;
  // The next bits of the stream, most significant bit first. At least 32 are
  // always valid: the top 32 bits are the bit buffer the format speaks of.
  UINT64 BitBuffer;
  UINT32 CompressedSize;   // bytes of the bit stream
  UINT32 DecodedSize;
  UINT16 BlockSize;        // symbols left in the current block
  UINT8 BitCount;          // valid bits in BitBuffer
  UINT8 BadTable;
  UINT8 PositionBits;
  UINT16 Left[kNodeCount];
  UINT16 Right[kNodeCount];
  UINT8 CharLength[kCharCount];
  UINT8 PtLength[kLengthArray];
  UINT16 CharTable[1u << kCharTableBits];
  UINT16 PtTable[1u << kPtTableBits];
};
// The caller's area need not be aligned: the record starts at its first
// 8-byte boundary, which the size leaves room for.
static_assert(sizeof(DecompressScratch) + 7 <= kDecompressScratchSize);

inline UINT32 ReadLe32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

// Tops the bit buffer up to at least 56 valid bits. Past the end of the
// compressed bytes, zero bits are fed.
inline void Refill(DecompressScratch* s) {
  if (s->InputPosition + 8 <= s->CompressedSize) {
    const UINT8* p = s->Source + s->InputPosition;
    UINT64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    // Bits below the new count are the true next stream bits as well; they
    // are OR-ed in again, unchanged, by the next refill.
    s->BitBuffer |= v >> s->BitCount;
    s->InputPosition += (63 - s->BitCount) >> 3;
    s->BitCount = UINT8(s->BitCount | 56);
    return;
  }
  while (s->BitCount <= 56) {
    UINT64 byte = 0;
    if (s->InputPosition < s->CompressedSize) byte = s->Source[s->InputPosition++];
    s->BitBuffer |= byte << (56 - s->BitCount);
    s->BitCount = UINT8(s->BitCount + 8);
  }
}

inline UINT32 Peek32(const DecompressScratch* s) { return UINT32(s->BitBuffer >> 32); }

// Consumes n bits. n stays at or below 36 (a code length read from a corrupt
// stream), and at least 40 bits are valid between calls, so the count never
// runs below the 32 bits that lookups peek at.
inline void FillBuf(DecompressScratch* s, UINT32 n) {
  s->BitBuffer <<= n;
  s->BitCount = UINT8(s->BitCount - n);
  if (s->BitCount < 40) Refill(s);
}

inline UINT32 GetBits(DecompressScratch* s, UINT32 n) {
  if (n == 0) return 0;
  UINT32 v = Peek32(s) >> (32 - n);
  FillBuf(s, n);
  return v;
}

// Builds the lookup table of a code-length set. Returns false for a bad table.
bool MakeTable(DecompressScratch* s, UINT32 symbols, const UINT8* lengths, UINT32 tableBits, UINT16* table) {
  UINT32 count[kMaxCodeBits + 1] = {};
  for (UINT32 i = 0; i < symbols; ++i) {
    if (lengths[i] > kMaxCodeBits) return false;
    ++count[lengths[i]];
  }
  // The codes must cover the 16-bit code space exactly (checked modulo 2^16);
  // an overfull set is caught below when an entry falls outside the table.
  UINT32 start[kMaxCodeBits + 2];
  start[1] = 0;
  for (UINT32 len = 1; len <= kMaxCodeBits; ++len) start[len + 1] = start[len] + (count[len] << (kMaxCodeBits - len));
  if ((start[kMaxCodeBits + 1] & 0xFFFF) != 0) return false;

  const UINT32 tableSize = 1u << tableBits;
  const UINT32 jutBits = kMaxCodeBits - tableBits;
  UINT32 weight[kMaxCodeBits + 1];
  for (UINT32 len = 1; len <= tableBits; ++len) {
    start[len] >>= jutBits;
    weight[len] = 1u << (tableBits - len);
  }
  for (UINT32 len = tableBits + 1; len <= kMaxCodeBits; ++len) weight[len] = 1u << (kMaxCodeBits - len);

  for (UINT32 i = 0; i < tableSize; ++i) table[i] = 0;

  UINT32 avail = symbols;
  const UINT32 mask = 1u << (kMaxCodeBits - 1 - tableBits);
  for (UINT32 symbol = 0; symbol < symbols; ++symbol) {
    const UINT32 len = lengths[symbol];
    if (len == 0) continue;
    const UINT32 next = start[len] + weight[len];
    if (len <= tableBits) {
      if (next > tableSize) return false;
      for (UINT32 i = start[len]; i < next; ++i) table[i] = UINT16(symbol);
    } else {
      UINT32 code = start[len];
      if ((code >> jutBits) >= tableSize) return false;
      UINT16* p = &table[code >> jutBits];
      for (UINT32 level = len - tableBits; level != 0; --level) {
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

// Resolves a table entry that names a tree node, following the stream bits
// from `firstBit` of the bit buffer down.
inline UINT32 WalkTree(DecompressScratch* s, UINT32 node, UINT32 leafLimit, UINT32 firstBit, UINT32 bits) {
  UINT32 mask = 1u << firstBit;
  for (UINT32 step = 0; node >= leafLimit; ++step) {
    if (step == kMaxWalk) {
      s->BadTable = 1;
      return 0;
    }
    node = (bits & mask) ? s->Right[node] : s->Left[node];
    mask >>= 1;
  }
  return node;
}

bool ReadPtLength(DecompressScratch* s, UINT32 nn, UINT32 countBits, INT32 special) {
  UINT32 number = GetBits(s, countBits);
  if (number == 0) {
    UINT16 c = UINT16(GetBits(s, countBits));
    for (UINT32 i = 0; i < (1u << kPtTableBits); ++i) s->PtTable[i] = c;
    for (UINT32 i = 0; i < nn; ++i) s->PtLength[i] = 0;
    return true;
  }
  UINT32 i = 0;
  while (i < number && i < kMaxLengthsRead) {
    UINT32 bits = Peek32(s);
    UINT32 c = bits >> 29;
    if (c == 7) {
      UINT32 mask = 1u << 28;
      while (mask & bits) {
        mask >>= 1;
        ++c;
      }
    }
    FillBuf(s, c < 7 ? 3 : c - 3);
    s->PtLength[i++] = UINT8(c);
    if (INT32(i) == special) {
      UINT32 run = GetBits(s, 2);
      while (run-- > 0 && i < kMaxLengthsRead) s->PtLength[i++] = 0;
    }
  }
  while (i < nn) s->PtLength[i++] = 0;
  return MakeTable(s, nn, s->PtLength, kPtTableBits, s->PtTable);
}

void ReadCharLength(DecompressScratch* s) {
  UINT32 number = GetBits(s, kCharCountBits);
  if (number == 0) {
    UINT16 c = UINT16(GetBits(s, kCharCountBits));
    for (UINT32 i = 0; i < kCharCount; ++i) s->CharLength[i] = 0;
    for (UINT32 i = 0; i < (1u << kCharTableBits); ++i) s->CharTable[i] = c;
    return;
  }
  UINT32 i = 0;
  while (i < number && i < kCharCount) {
    UINT32 c = s->PtTable[Peek32(s) >> (32 - kPtTableBits)];
    if (c >= kTCount) c = WalkTree(s, c, kTCount, 23, Peek32(s));
    if (s->BadTable) return;
    FillBuf(s, s->PtLength[c]);
    if (c <= 2) {
      UINT32 run = c == 0 ? 1 : c == 1 ? GetBits(s, 4) + 3 : GetBits(s, 9) + 20;
      while (run-- > 0 && i < kCharCount) s->CharLength[i++] = 0;
    } else {
      s->CharLength[i++] = UINT8(c - 2);
    }
  }
  while (i < kCharCount) s->CharLength[i++] = 0;
  // A failed build leaves a partial table; every later lookup still stays
  // inside the table and the child arrays, so decoding goes on with it.
  (void)MakeTable(s, kCharCount, s->CharLength, kCharTableBits, s->CharTable);
}

// Reads the three code sets of a new block. Returns false when decoding must stop.
bool StartBlock(DecompressScratch* s) {
  s->BlockSize = UINT16(GetBits(s, 16));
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

// The decode loop. The bit reader lives in locals here: output stores may
// alias any byte of the scratch record, so keeping the hot state out of it
// lets the compiler hold it in registers.
void Decode(DecompressScratch* s) {
  UINT8* const out = s->Destination;
  const UINT32 size = s->DecodedSize;
  const UINT8* const source = s->Source;
  const UINT32 compressed = s->CompressedSize;
  const UINT16* const charTable = s->CharTable;
  const UINT16* const ptTable = s->PtTable;
  const UINT8* const charLength = s->CharLength;
  const UINT8* const ptLength = s->PtLength;

  UINT64 bits = s->BitBuffer;
  UINT32 count = s->BitCount;
  UINT32 input = s->InputPosition;
  UINT32 position = s->OutputPosition;
  UINT32 blockLeft = s->BlockSize;

  auto refill = [&] {
    if (input + 8 <= compressed) {
      UINT64 v;
      __builtin_memcpy(&v, source + input, 8);
      v = __builtin_bswap64(v);
      bits |= v >> count;
      input += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56) {
      UINT64 byte = input < compressed ? source[input++] : 0;
      bits |= byte << (56 - count);
      count += 8;
    }
  };
  auto consume = [&](UINT32 n) {
    bits <<= n;
    count -= n;
    if (count < 40) refill();
  };
  auto store = [&] {
    s->BitBuffer = bits;
    s->BitCount = UINT8(count);
    s->InputPosition = input;
    s->OutputPosition = position;
  };
  auto load = [&] {
    bits = s->BitBuffer;
    count = s->BitCount;
    input = s->InputPosition;
    blockLeft = s->BlockSize;
  };

  while (position < size) {
    if (blockLeft == 0) {
      store();
      if (!StartBlock(s)) return;
      load();
    }
    blockLeft = (blockLeft - 1) & 0xFFFF;
    UINT32 c = charTable[bits >> (64 - kCharTableBits)];
    if (c >= kCharCount) {
      c = WalkTree(s, c, kCharCount, 19, UINT32(bits >> 32));
      if (s->BadTable) break;
    }
    consume(charLength[c]);
    if (c < 256) {
      out[position++] = UINT8(c);
      continue;
    }
    const UINT32 length = c - kMatchBase;
    UINT32 distance = ptTable[bits >> (64 - kPtTableBits)];
    if (distance >= kPositionCount) {
      distance = WalkTree(s, distance, kPositionCount, 23, UINT32(bits >> 32));
      if (s->BadTable) break;
    }
    consume(ptLength[distance]);
    if (distance > 1) {
      const UINT32 extra = distance - 1;
      UINT32 v = UINT32(bits >> (64 - extra));
      consume(extra);
      distance = (1u << extra) + v;
    }
    // 32-bit arithmetic: a distance reaching before the first output byte
    // wraps around. The wrapped position can still lie at or below a
    // DecodedSize near 4 GiB, so such a distance is refused on its own.
    const UINT32 from = position - distance - 1;
    if (distance >= position || from > size || UINT64(position) + length - 1 > size || UINT64(from) + length - 1 > size) {
      s->BadTable = 1;
      break;
    }
    // The match may run one byte past the end; output stops when full.
    UINT32 n = Min(length, size - position);
    UINT8* dst = out + position;
    const UINT8* src = out + from;
    position += n;
    if (distance + 1 >= 8) {
      // Source and destination are at least 8 apart, so 8-byte chunks
      // repeat the output exactly as a byte loop would.
      while (n >= 8) {
        UINT64 v;
        __builtin_memcpy(&v, src, 8);
        __builtin_memcpy(dst, &v, 8);
        src += 8;
        dst += 8;
        n -= 8;
      }
    }
    while (n-- > 0) *dst++ = *src++;
  }
  store();
  s->BlockSize = UINT16(blockLeft);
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
  s->Source = static_cast<const UINT8*>(Source) + kCompressedHeaderSize;
  s->CompressedSize = compressed;
  s->Destination = static_cast<UINT8*>(Destination);
  s->DecodedSize = decoded;
  Refill(s);

  Decode(s);
  return s->BadTable ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

constinit EFI_DECOMPRESS_PROTOCOL DecompressInstance = {GetInfo, Decompress};
