// The LZMA glue on its own: the section header, the 64 KiB scratch budget,
// and every way a stream can be wrong. Streams come from the LZMA SDK
// encoder through fvtool; buffers are exactly sized for the sanitizer.
#include "fv/lzma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fv/section_format.h"
#include "tools/fvtool/fvtool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on every run. The top four bits of x choose the kind: 12
// values of 16 give a single letter picked from the string, the other 4 an arbitrary byte, so the
// data compresses but not trivially.
Bytes Payload(size_t n) {
  Bytes out;
  std::string words = "section stream lzma decoder scratch probability ";
  uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245 + 12345;
    out.push_back((x >> 28) < 12 ? uint8_t(words[(x >> 8) % words.size()]) : uint8_t(x >> 16));
  }
  return out;
}

// The decoded size is 8 little-endian bytes at offset 5, behind the properties byte and the 4-byte
// dictionary size. The data must already hold these 13 bytes.
void PutSize(Bytes* data, uint64_t decoded) {
  for (int i = 0; i < 8; ++i) (*data)[5 + i] = uint8_t(decoded >> (8 * i));
}

// A GUID-defined section around LZMA data, with the small or large header.
Bytes LzmaSection(const Bytes& data, bool large = false, uint16_t attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED,
                  const EFI_GUID& guid = kLzmaCustomDecompressGuid) {
  // The small form is 4 + 16 + 2 + 2 = 24 bytes; the large form adds a 4-byte size after the
  // common header.
  const uint32_t header = large ? 28 : 24;
  const uint32_t size = uint32_t(header + data.size());
  Bytes s(header, 0);
  if (large) {
    // All ones in the 24-bit size say that the real size follows in the 4 bytes at offset 4.
    s[0] = s[1] = s[2] = 0xFF;
    for (int i = 0; i < 4; ++i) s[4 + i] = uint8_t(size >> (8 * i));
  } else {
    s[0] = uint8_t(size);
    s[1] = uint8_t(size >> 8);
    s[2] = uint8_t(size >> 16);
  }
  s[3] = EFI_SECTION_GUID_DEFINED;
  // The GUID, data offset and attributes are the last 20 bytes of either form, so counting from
  // the header's end gives offset 4 for the small one and 8 for the large.
  std::memcpy(s.data() + header - 20, &guid, 16);
  s[header - 4] = uint8_t(header);
  // Only the low byte is stored, so attributes above 0xFF would be cut.
  s[header - 2] = uint8_t(attributes);
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// One decode into an exactly sized output followed by a guard, with a fresh
// scratch area of exactly 64 KiB.
struct Decode {
  static constexpr size_t kGuard = 64;
  EFI_STATUS Status;
  Bytes Output;
  bool GuardIntact;
  Bytes Scratch;

  // LzmaDecompress is not told the output's size; it goes by the size field in the data. A caller
  // therefore passes the output_size that the field declares, unless the field is one that must be
  // refused.
  Decode(const Bytes& data, size_t output_size) {
    std::unique_ptr<uint8_t[]> source(new uint8_t[data.size()]);
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!data.empty()) std::memcpy(source.get(), data.data(), data.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[output_size + kGuard]);
    // The fill covers the output as well as the guard, so a test can also recognise output bytes
    // that were never written.
    std::memset(out.get(), 0xA5, output_size + kGuard);
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[kLzmaScratchSize]);
    // Marks the scratch, so that the bytes the decoder left alone can be told from those it used.
    std::memset(scratch.get(), 0xCC, kLzmaScratchSize);
    Status = LzmaDecompress(source.get(), data.size(), out.get(), scratch.get());
    Output.assign(out.get(), out.get() + output_size);
    GuardIntact = true;
    for (size_t i = 0; i < kGuard; ++i) GuardIntact &= out[output_size + i] == 0xA5;
    // Copied out because the array is freed when the constructor returns.
    Scratch.assign(scratch.get(), scratch.get() + kLzmaScratchSize);
  }
};

TEST(LzmaDecompress, DefaultPropertiesUseExactlyTheProbabilityArrayOfTheScratch) {
  const Bytes plain = Payload(50000);
  Bytes data = fvtool::LzmaCompress(plain);
  // 0x5D is 93 = (2 * 5 + 0) * 9 + 3, that is pb 2, lp 0 and lc 3. The count of 768 * 8 below
  // follows from lc + lp = 3.
  ASSERT_EQ(data[0], 0x5D);
  // A 1 MiB dictionary: the output buffer is the dictionary, nothing else is needed.
  data[1] = 0, data[2] = 0, data[3] = 0x10, data[4] = 0;
  const Decode d(data, plain.size());
  ASSERT_EQ(d.Status, EFI_SUCCESS);
  EXPECT_EQ(d.Output, plain);
  EXPECT_TRUE(d.GuardIntact);
  // 1846 + 768 * 8 probabilities of 16 bits at the start of the scratch,
  // each a probability below 2048; not a byte beyond them is touched.
  constexpr size_t kProbabilities = 1846 + 768 * 8;
  // 1846 + 6144 = 7990 probabilities, at two bytes each.
  ASSERT_EQ(kProbabilities * 2, 15980u);
  for (size_t i = 0; i < kProbabilities; ++i) {
    ASSERT_LT(ReadLe16(&d.Scratch[2 * i]), 2048) << i;
  }
  for (size_t i = kProbabilities * 2; i < kLzmaScratchSize; ++i) ASSERT_EQ(d.Scratch[i], 0xCC) << i;
}

TEST(LzmaDecompress, LiteralContextAndPositionBitsMustFitTheScratch) {
  const Bytes plain = Payload(20000);
  // The array takes 2 * (1846 + 768 * 2^(lc + lp)) bytes. A sum of 5 needs 52844 and fits into
  // 65536; a sum of 6 needs 101996 and does not. Pb has no part in it, so 5, 0, 4 is accepted.
  struct Case {
    unsigned Lc, Lp, Pb;
    EFI_STATUS Status;
  } cases[] = {
      {0, 0, 0, EFI_SUCCESS}, {3, 0, 2, EFI_SUCCESS}, {4, 1, 2, EFI_SUCCESS}, {1, 4, 0, EFI_SUCCESS},
      {5, 0, 4, EFI_SUCCESS}, {4, 2, 2, EFI_INVALID_PARAMETER}, {6, 0, 0, EFI_INVALID_PARAMETER},
      {8, 4, 4, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lc " << c.Lc << " lp " << c.Lp << " pb " << c.Pb);
    const Bytes data = fvtool::LzmaCompress(plain, {c.Lc, c.Lp, c.Pb, false});
    // For lc 4, lp 1, pb 2 this is (10 + 1) * 9 + 4 = 103. It makes sure the encoder used the
    // requested values, without which the statuses would prove nothing.
    ASSERT_EQ(data[0], (c.Pb * 5 + c.Lp) * 9 + c.Lc);
    const Decode d(data, plain.size());
    EXPECT_EQ(d.Status, c.Status);
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(d.Output, plain);
    }
    EXPECT_TRUE(d.GuardIntact);
  }
}

TEST(LzmaDecompress, PropertiesByteOf225OrMoreIsRefused) {
  const Bytes plain = Payload(1000);
  // 224 is (4 * 5 + 4) * 9 + 8, the largest byte that encodes valid properties; it is refused
  // because its lc + lp of 12 exceeds the scratch. 225 and 255 encode no properties at all.
  for (int properties : {224, 225, 255}) {
    SCOPED_TRACE(properties);
    Bytes data = fvtool::LzmaCompress(plain);
    data[0] = uint8_t(properties);
    const Decode d(data, plain.size());
    EXPECT_EQ(d.Status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(d.GuardIntact);
  }
}

TEST(LzmaDecompress, TruncatedStreamsAreRefused) {
  const Bytes plain = Payload(30000);
  const Bytes data = fvtool::LzmaCompress(plain);
  // The header is 13 bytes, so 0 and 12 cut into it. 17 leaves 4 of the 5 bytes that start the
  // range coder, 18 leaves just those 5, and 19 one more. The last two lengths cut only the tail.
  for (size_t keep : {size_t(0), size_t(12), size_t(17), size_t(18), size_t(19), size_t(40), data.size() / 2,
                      data.size() - 5, data.size() - 1}) {
    SCOPED_TRACE(keep);
    const Decode d(Bytes(data.begin(), data.begin() + ptrdiff_t(keep)), plain.size());
    EXPECT_EQ(d.Status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(d.GuardIntact);
  }
}

TEST(LzmaDecompress, DecodedSizeMustBeWhereTheStreamEnds) {
  const Bytes plain = Payload(10000);
  const Bytes plain_stream = fvtool::LzmaCompress(plain);
  const Bytes marked_stream = fvtool::LzmaCompress(plain, {3, 0, 2, true});
  struct Case {
    const char* Name;
    // A reference, so the streams above have to outlive the table.
    const Bytes& Stream;
    int64_t Delta;
    EFI_STATUS Status;
  } cases[] = {
      {"exact, no end marker", plain_stream, 0, EFI_SUCCESS},
      {"exact, end marker", marked_stream, 0, EFI_SUCCESS},
      {"one short, no end marker", plain_stream, -1, EFI_INVALID_PARAMETER},
      {"one short, end marker", marked_stream, -1, EFI_INVALID_PARAMETER},
      {"one more, no end marker", plain_stream, 1, EFI_INVALID_PARAMETER},
      // The marker comes before the declared size: the last byte of the
      // output would be left unwritten.
      {"one more, end marker", marked_stream, 1, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A copy, because several cases share one stream and PutSize changes it.
    Bytes data = c.Stream;
    const uint64_t declared = uint64_t(int64_t(plain.size()) + c.Delta);
    PutSize(&data, declared);
    // The buffer follows the declared size. In the cases of one more there is room for the extra
    // byte, so the refusal comes from the stream and not from a lack of space.
    const Decode d(data, size_t(declared));
    EXPECT_EQ(d.Status, c.Status);
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(d.Output, plain);
    }
    EXPECT_TRUE(d.GuardIntact);
  }
}

TEST(LzmaDecompress, EmptyOutputNeedsNoBuffer) {
  const Bytes data = fvtool::LzmaCompress({});
  std::vector<uint8_t> scratch(kLzmaScratchSize);
  // A null output is accepted because the declared size is 0. With the size set to 1 the same null
  // is refused, and a missing scratch is refused even when there is nothing to write.
  EXPECT_EQ(LzmaDecompress(data.data(), data.size(), nullptr, scratch.data()), EFI_SUCCESS);
  Bytes sized = data;
  PutSize(&sized, 1);
  EXPECT_EQ(LzmaDecompress(sized.data(), sized.size(), nullptr, scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LzmaDecompress(data.data(), data.size(), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(LzmaDecompress, CorruptionNeverWritesPastTheOutput) {
  const Bytes plain = Payload(8000);
  const Bytes data = fvtool::LzmaCompress(plain);
  size_t refused = 0;
  // Samples every seventh byte from the first one behind the header, which keeps the number of
  // decodes moderate.
  for (size_t at = kLzmaDataHeaderSize; at < data.size(); at += 7) {
    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      Bytes bad = data;
      bad[at] ^= flip;
      const Decode d(bad, plain.size());
      // Success is allowed because raw LZMA data carries no checksum: a changed byte may still
      // decode, only to other contents. What must hold in both cases is the guard.
      ASSERT_TRUE(d.Status == EFI_SUCCESS || d.Status == EFI_INVALID_PARAMETER) << at;
      ASSERT_TRUE(d.GuardIntact) << at;
      refused += d.Status == EFI_INVALID_PARAMETER;
    }
  }
  // The range coder's first byte is always 0; any change to it is refused.
  Bytes first = data;
  first[kLzmaDataHeaderSize] = 1;
  EXPECT_EQ(Decode(first, plain.size()).Status, EFI_INVALID_PARAMETER);
  EXPECT_GT(refused, 0u);
}

TEST(LzmaDecompress, DecodedSizeOfFourGibibytesIsRefused) {
  const Bytes plain = Payload(100);
  Bytes data = fvtool::LzmaCompress(plain);
  // With the high half dropped, the first value would read as 0 and the second as 100, which is
  // exactly the buffer's size, so a decoder that truncates would accept them. The third, all ones,
  // is the format's mark for an unknown size.
  for (uint64_t declared : {uint64_t(1) << 32, (uint64_t(1) << 32) + plain.size(), ~uint64_t(0)}) {
    SCOPED_TRACE(declared);
    PutSize(&data, declared);
    const Decode d(data, plain.size());
    EXPECT_EQ(d.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(d.Output, Bytes(plain.size(), 0xA5));  // nothing written at all
    const Bytes section = LzmaSection(data);
    UINT32 output = 0, scratch = 0;
    UINT16 attributes = 0;
    EXPECT_EQ(LzmaGetInfo(section.data(), &output, &scratch, &attributes), EFI_INVALID_PARAMETER);
  }
  // The largest size that fits in 32 bits. Only the header is queried, as decoding would need a
  // buffer of that length.
  PutSize(&data, 0xFFFFFFFF);
  const Bytes section = LzmaSection(data);
  UINT32 output = 0, scratch = 0;
  UINT16 attributes = 0;
  ASSERT_EQ(LzmaGetInfo(section.data(), &output, &scratch, &attributes), EFI_SUCCESS);
  EXPECT_EQ(output, 0xFFFFFFFFu);
}

TEST(LzmaGetInfo, ReadsTheSectionHeaderInBothForms) {
  const Bytes plain = Payload(3000);
  const Bytes data = fvtool::LzmaCompress(plain);
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    // Two attribute bits instead of the default one, to show that the field is handed through as
    // it stands.
    const Bytes section = LzmaSection(data, large, 0x3);
    UINT32 output = 0, scratch = 0;
    UINT16 attributes = 0;
    ASSERT_EQ(LzmaGetInfo(section.data(), &output, &scratch, &attributes), EFI_SUCCESS);
    EXPECT_EQ(output, plain.size());
    EXPECT_EQ(scratch, kLzmaScratchSize);
    EXPECT_EQ(attributes, 0x3);

    // Sized from what LzmaGetInfo reported, in the order a caller uses the two functions.
    std::vector<uint8_t> out(output), work(scratch);
    VOID* buffer = out.data();
    UINT32 authentication = 0xFFFF;
    ASSERT_EQ(LzmaDecode(section.data(), &buffer, work.data(), &authentication), EFI_SUCCESS);
    // The decoder writes into the given buffer and leaves the pointer alone, although the
    // interface would let it point elsewhere.
    EXPECT_EQ(buffer, out.data());
    EXPECT_EQ(authentication, 0u);
    EXPECT_EQ(out, plain);
  }
}

TEST(LzmaGetInfo, RefusesWhatIsNoLzmaSection) {
  const Bytes data = fvtool::LzmaCompress(Payload(500));
  Bytes past_end = LzmaSection(data);
  past_end[20] = uint8_t(past_end.size() + 1);
  Bytes in_header = LzmaSection(data);
  // The fields end at 24, so an offset of 20 would take the offset and attribute fields for data.
  in_header[20] = 20;
  // One byte less than the 13 of the LZMA header, so the size field is incomplete.
  Bytes short_data = LzmaSection(Bytes(data.begin(), data.begin() + 12));
  Bytes short_header = LzmaSection(data);
  // One byte less than the 24 that the fixed fields take, although the bytes themselves are all
  // present.
  short_header[0] = 23, short_header[1] = 0, short_header[2] = 0;
  struct Case {
    const char* Name;
    Bytes Section;
  } cases[] = {
      {"another GUID", LzmaSection(data, false, 1, MakeGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CE"))},
      {"data offset past the end", past_end},
      {"data offset inside the header", in_header},
      {"data without the decoded size", short_data},
      {"size too small for the fields", short_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UINT32 output = 0, scratch = 0;
    UINT16 attributes = 0;
    EXPECT_EQ(LzmaGetInfo(c.Section.data(), &output, &scratch, &attributes), EFI_INVALID_PARAMETER);
    std::vector<uint8_t> out(1000), work(kLzmaScratchSize);
    VOID* buffer = out.data();
    UINT32 authentication = 0;
    // LzmaDecode makes the same checks itself and does not rely on an earlier LzmaGetInfo call.
    EXPECT_EQ(LzmaDecode(c.Section.data(), &buffer, work.data(), &authentication), EFI_INVALID_PARAMETER);
  }
  UINT32 output = 0, scratch = 0;
  UINT16 attributes = 0;
  EXPECT_EQ(LzmaGetInfo(nullptr, &output, &scratch, &attributes), EFI_INVALID_PARAMETER);
  const Bytes good = LzmaSection(data);
  EXPECT_EQ(LzmaGetInfo(good.data(), nullptr, &scratch, &attributes), EFI_INVALID_PARAMETER);
}

}  // namespace
