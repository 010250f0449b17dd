// Section streams over sections written by fvtool (and a few by hand where
// fvtool refuses to write the fault): the search order and its shared
// instance counter, authentication status through encapsulations, deferred
// GUID-defined sections, delivery into the caller's buffer, and bad input.
#include <algorithm>

#include "fv/decompress.h"
#include "fv/section_env.h"

namespace {

using namespace section_test;

constexpr uint8_t kPe32 = EFI_SECTION_PE32;
constexpr uint8_t kRaw = EFI_SECTION_RAW;
constexpr uint8_t kDepex = EFI_SECTION_DXE_DEPEX;
constexpr uint8_t kGuided = EFI_SECTION_GUID_DEFINED;

// GUID in the text form a manifest takes, so that the sections built from it name the decoder a
// test may install.
std::string Custom() { return GuidText(PassThroughDecoder::kGuid); }

// A null type skips the search: the result is every byte of the stream, section headers included,
// with the status given at open (0x5) unchanged. Since buffer starts as null, GetSection allocates
// the result and the test frees it.
TEST_F(SectionTest, NoTypeGivesTheWholeStreamWithItsOwnStatus) {
  ExactBuffer bytes(SectionsOf("pe32 text \"abc\" raw text \"d\""));
  const UINTN stream = Open(bytes, 0x5);
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  ASSERT_EQ(GetSection(stream, nullptr, 0, &buffer, &size, &authentication, FALSE), EFI_SUCCESS);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(std::memcmp(buffer, bytes.data(), size), 0);
  EXPECT_EQ(authentication, 0x5u);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
}

// compression { raw, guided (in place, signed) { compression { pe32 } } }, pe32
// opened with status 0x11: the innermost image is instance 0 and carries the
// 0x06 the unchecked signature adds; compression adds nothing.
TEST_F(SectionTest, NestedEncapsulationsAreSearchedDepthFirstWithOneCounter) {
  // Counted as EFI_SECTION_ALL, the sections are 0 outer compression, 1 raw, 2 guided, 3 inner
  // compression, 4 "deep", 5 depex and 6 "last". An encapsulation takes its number before its
  // contents do. Attribute 2 leaves out the processing-required bit, so the guided data is read in
  // place without a decoder.
  ExactBuffer bytes(SectionsOf("compress { raw text \"r\" guided " + Custom() +
                               " attributes 2 { compress none { pe32 text \"deep\" depex \"TRUE\" } } }"
                               " pe32 text \"last\""));
  const UINTN stream = Open(bytes, 0x11);
  // A section reports the status of the stream that holds it. The inner compression lies in the
  // guided data and gives 0x11 | 0x06 = 0x17, while "last" is back at the top level and gives 0x11
  // again.
  struct Case {
    uint8_t Type;
    UINTN Instance;
    EFI_STATUS Status;
    std::string Contents;
    UINT32 Authentication;
  } cases[] = {
      {kPe32, 0, EFI_SUCCESS, "deep", 0x17},
      {kPe32, 1, EFI_SUCCESS, "last", 0x11},
      {kPe32, 2, EFI_NOT_FOUND, "", 0},
      {kRaw, 0, EFI_SUCCESS, "r", 0x11},
      {kRaw, 1, EFI_NOT_FOUND, "", 0},
      {EFI_SECTION_COMPRESSION, 1, EFI_SUCCESS, "", 0x17},
      {EFI_SECTION_ALL, 0, EFI_SUCCESS, "", 0x11},  // the outer compression section itself
      {EFI_SECTION_ALL, 1, EFI_SUCCESS, "r", 0x11},
      {EFI_SECTION_ALL, 4, EFI_SUCCESS, "deep", 0x17},
      {EFI_SECTION_ALL, 6, EFI_SUCCESS, "last", 0x11},
      {EFI_SECTION_ALL, 7, EFI_NOT_FOUND, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.Type) << " instance " << c.Instance);
    const Found f = Get(stream, c.Type, c.Instance);
    ASSERT_EQ(f.Status, c.Status);
    if (c.Status != EFI_SUCCESS) continue;
    // The compression rows leave Contents empty, which here means that the bytes are not compared,
    // not that they are expected to be empty.
    if (!c.Contents.empty()) {
      EXPECT_EQ(std::string(f.Contents.begin(), f.Contents.end()), c.Contents);
    }
    EXPECT_EQ(f.Authentication, c.Authentication);
  }
  const Found depex = Get(stream, kDepex, 0);
  ASSERT_EQ(depex.Status, EFI_SUCCESS);
  EXPECT_EQ(depex.Contents, (Bytes{EFI_DEP_TRUE, EFI_DEP_END}));
  EXPECT_EQ(depex.Authentication, 0x17u);
}

// The edge case of the format: [PE32, compression{DXE_DEPEX, PE32}].
TEST_F(SectionTest, OuterImageComesBeforeTheCompressedOne) {
  // The search follows the stream's order and descends into an encapsulation where it stands, so
  // "outer" is instance 0 although the compressed part also holds an image. The depex status stays
  // 0x2, as compression adds no bits.
  ExactBuffer bytes(SectionsOf("pe32 text \"outer\" compress { depex \"TRUE\" pe32 text \"inner\" }"));
  const UINTN stream = Open(bytes, 0x2);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("outer"));
  EXPECT_EQ(Get(stream, kPe32, 1).Contents, Text("inner"));
  const Found depex = Get(stream, kDepex, 0);
  EXPECT_EQ(depex.Status, EFI_SUCCESS);
  EXPECT_EQ(depex.Authentication, 0x2u);
}

// compression { guided lzma { compression { pe32 } } }: the three kinds of
// encapsulation, each unpacked once and reused by later searches.
TEST_F(SectionTest, CompressionInsideLzmaInsideCompressionIsUnpackedOnce) {
  ExactBuffer bytes(SectionsOf("compress { guided lzma { compress { pe32 text \"image\" raw zeros 3000 } } }"));
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("image"));
  EXPECT_EQ(Get(stream, kRaw, 0).Contents, Bytes(3000, 0));
  auto* top = reinterpret_cast<SectionStream*>(stream);
  // One stream per encapsulation, all still open: nothing was decoded twice.
  EXPECT_EQ(CountListEntriesSlow(&StreamList), 4u);
  // The first record in the top stream's list is the outer compression. Its InnerStream pointer is
  // kept to show that the repeated search below reuses the same unpacked stream instead of
  // building a new one.
  ChildSectionRecord* outer = CONTAINER_OF(top->ChildList.ForwardLink, ChildSectionRecord, Link);
  ASSERT_NE(outer->InnerStream, nullptr);
  SectionStream* decompressed = outer->InnerStream;
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("image"));
  EXPECT_EQ(outer->InnerStream, decompressed);
  EXPECT_EQ(CountListEntriesSlow(&StreamList), 4u);
  // Closing the caller's stream has to take the three inner streams with it, since the caller
  // holds no handle to them; the empty list shows that it does.
  ASSERT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&StreamList));
}

// A 9-byte section at offset 0 puts the next one at 12; three bytes left
// over after the last section end the search with what was pending.
TEST_F(SectionTest, SectionsStartOnFourByteBoundariesAndShortTailsEndTheSearch) {
  // The size field says 9, so the next header is looked for at 9 rounded up to 12. The 0xEE filler
  // would give a wrong type and size if the search read a header straight after the data.
  Bytes data = RawSection(kRaw, Text("12345"));  // 9 bytes
  data.resize(12, 0xEE);
  Bytes image = RawSection(kPe32, Text("img"));
  data.insert(data.end(), image.begin(), image.end());  // 12 .. 19
  // The image takes 4 + 3 = 7 bytes, from 12 to 18. This one byte of padding brings the next
  // section to offset 20.
  data.push_back(0);
  Bytes packed = RawSection(kGuided, Bytes(20, 0));  // GUID-defined, processing required, no decoder
  // Attributes follow the 16-byte GUID and the 2-byte DataOffset, so their low byte is at 4 + 16 +
  // 2 = 22. The GUID bytes filled in below match no decoder installed here.
  packed[4 + 18] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  for (int i = 0; i < 16; ++i) packed[4 + i] = uint8_t(0xA0 + i);
  data.resize(20);
  data.insert(data.end(), packed.begin(), packed.end());  // 20 .. 43
  data.insert(data.end(), {1, 2, 3});  // too short for another header
  ExactBuffer bytes(data);
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("img"));
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  ChildSectionRecord* second = CONTAINER_OF(top->ChildList.ForwardLink->ForwardLink, ChildSectionRecord, Link);
  EXPECT_EQ(second->HeaderOffset, 12u);
  // The packed section leaves a protocol error pending, because a depex might be hidden in it. The
  // three tail bytes end the search without replacing that result by "not found".
  EXPECT_EQ(Get(stream, kDepex, 0).Status, EFI_PROTOCOL_ERROR);
  // Asking for the packed section itself succeeds: its own bytes can be handed out without a
  // decoder.
  EXPECT_EQ(Get(stream, kGuided, 0).Status, EFI_SUCCESS);
}

TEST_F(SectionTest, LaterSectionsReplaceThePendingResult) {
  // A packed section makes "protocol error" pending; an unpacked empty
  // stream after it makes it "not found" again.
  const std::string packed = "guided " + Custom() + " attributes 1 { pe32 text \"p\" }";
  // Only a search through an unpacked encapsulation replaces the pending status; a leaf such as
  // raw leaves it alone. In the last row the error arises inside the compression, is passed up to
  // the outer search and outlives the raw section after it.
  struct Case {
    std::string Body;
    EFI_STATUS Status;
  } cases[] = {
      {packed, EFI_PROTOCOL_ERROR},
      {packed + " raw text \"x\"", EFI_PROTOCOL_ERROR},
      {packed + " compress { }", EFI_NOT_FOUND},
      {packed + " compress { raw text \"y\" }", EFI_NOT_FOUND},
      {"compress { " + packed + " } raw text \"z\"", EFI_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    ExactBuffer bytes(SectionsOf(c.Body));
    EXPECT_EQ(Get(Open(bytes), kDepex, 0).Status, c.Status);
  }
}

TEST_F(SectionTest, EmptyCompressionYieldsAnEmptyStream) {
  // An empty body must still give an inner stream, so that later searches see the section as
  // already unpacked. That stream has size 0 and no bytes, and searching it yields "not found",
  // not an error.
  ExactBuffer bytes(SectionsOf("compress { }"));
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_NOT_FOUND);
  const Found compression = Get(stream, EFI_SECTION_COMPRESSION, 0);
  ASSERT_EQ(compression.Status, EFI_SUCCESS);
  // UncompressedLength 0, standard compression, and the 8-byte empty stream.
  EXPECT_EQ(compression.Contents.size(), 5u + 8u);
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  ChildSectionRecord* child = CONTAINER_OF(top->ChildList.ForwardLink, ChildSectionRecord, Link);
  ASSERT_NE(child->InnerStream, nullptr);
  EXPECT_EQ(child->InnerStream->StreamSize, 0u);
  EXPECT_EQ(child->InnerStream->StreamBytes, nullptr);
}

// A null source is accepted only together with length 0; the argument test below has length 4 with
// null refused.
TEST_F(SectionTest, EmptyStreamsFindNothing) {
  UINTN stream = 0;
  ASSERT_EQ(OpenSectionStream(0, nullptr, TRUE, 0, &stream), EFI_SUCCESS);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_NOT_FOUND);
  VOID* buffer = nullptr;
  // With a null buffer the incoming size is not a capacity. The 99 must be overwritten with 0, and
  // the caller still gets a non-null buffer that it has to free.
  UINTN size = 99;
  UINT32 authentication = 0;
  ASSERT_EQ(GetSection(stream, nullptr, 0, &buffer, &size, &authentication, FALSE), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(CloseSectionStream(stream, TRUE), EFI_SUCCESS);
}

TEST_F(SectionTest, LargeSectionsNeedLargeHeadersAllowed) {
  // The third argument asks for an ffs3 volume, and the manifest's "large" word gives the second
  // section the extended header, although three bytes of text would fit a small one.
  ExactBuffer bytes(SectionsOf("raw text \"small\" pe32 text \"big\" large", true));
  const UINTN stream = Open(bytes);
  // Without leave for large headers the section counts as absent, so the answer is "not found" and
  // not a format error. The small section in the same stream stays reachable either way.
  EXPECT_EQ(Get(stream, kPe32, 0, FALSE).Status, EFI_NOT_FOUND);
  const Found f = Get(stream, kPe32, 0, TRUE);
  ASSERT_EQ(f.Status, EFI_SUCCESS);
  EXPECT_EQ(f.Contents, Text("big"));
  EXPECT_EQ(Get(stream, kRaw, 0, FALSE).Contents, Text("small"));
}

TEST_F(SectionTest, LargeEncapsulationsAreUnpacked) {
  // Large headers are four bytes longer, which moves the compression and GUID fields behind them.
  // Each encapsulation kind is unpacked with that layout: compressed, LZMA and stored.
  ExactBuffer bytes(SectionsOf("compress large { pe32 text \"a\" } guided lzma large { pe32 text \"b\" }"
                               " compress none large { pe32 text \"c\" }",
                               true));
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("a"));
  EXPECT_EQ(Get(stream, kPe32, 1).Contents, Text("b"));
  EXPECT_EQ(Get(stream, kPe32, 2).Contents, Text("c"));
}

TEST_F(SectionTest, DeliveryIntoTheCallersBuffer) {
  ExactBuffer bytes(SectionsOf("pe32 text \"0123456789\""));
  const UINTN stream = Open(bytes, 0x4);
  uint8_t type = kPe32;
  // A non-null buffer belongs to the caller, and size brings its capacity in and the full length
  // out. With capacity 4, four bytes are copied, size becomes 10 and the status is a warning,
  // which EFI_ERROR does not count as a failure. Pointer and authentication status are the same in
  // every row.
  struct Case {
    UINTN Capacity;
    EFI_STATUS Status;
    size_t Copied;
  } cases[] = {{16, EFI_SUCCESS, 10}, {10, EFI_SUCCESS, 10}, {4, EFI_WARN_BUFFER_TOO_SMALL, 4},
               {0, EFI_WARN_BUFFER_TOO_SMALL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Capacity);
    std::vector<uint8_t> mine(16, 0xAA);
    VOID* buffer = mine.data();
    UINTN size = c.Capacity;
    UINT32 authentication = 0;
    ASSERT_EQ(GetSection(stream, &type, 0, &buffer, &size, &authentication, FALSE), c.Status);
    EXPECT_EQ(buffer, mine.data());
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(authentication, 0x4u);
    EXPECT_EQ(std::memcmp(mine.data(), "0123456789", c.Copied), 0);
    // Bytes after the copied part must keep their 0xAA fill. For capacity 16 that covers bytes 10
    // to 15, so a delivery may not clear or use the spare room.
    for (size_t i = c.Copied; i < mine.size(); ++i) ASSERT_EQ(mine[i], 0xAA) << i;
  }
}

TEST_F(SectionTest, HandlesAndArgumentsAreChecked) {
  ExactBuffer bytes(SectionsOf("compress { pe32 text \"x\" }"));
  const UINTN stream = Open(bytes);
  uint8_t type = kPe32;
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EXPECT_EQ(GetSection(stream + 8, &type, 0, &buffer, &size, &authentication, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSection(0, &type, 0, &buffer, &size, &authentication, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSection(stream, &type, 0, nullptr, &size, &authentication, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSection(stream, &type, 0, &buffer, nullptr, &authentication, FALSE), EFI_INVALID_PARAMETER);
  // The highest instance number must run off the end of the search as "not found". It is a valid
  // argument, so it does not give EFI_INVALID_PARAMETER.
  EXPECT_EQ(GetSection(stream, &type, ~UINTN{0}, &buffer, &size, &authentication, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(OpenSectionStream(4, nullptr, FALSE, 0, nullptr), EFI_INVALID_PARAMETER);
  UINTN other = 0;
  EXPECT_EQ(OpenSectionStream(4, nullptr, FALSE, 0, &other), EFI_INVALID_PARAMETER);

  // The stream of an unpacked encapsulation belongs to its section.
  ASSERT_EQ(Get(stream, kPe32, 0).Status, EFI_SUCCESS);
  // The search above unpacked the compression, so its record now has an inner stream with a handle
  // of its own. That handle must be refused by a close, or the record would be left pointing at
  // freed memory.
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  ChildSectionRecord* child = CONTAINER_OF(top->ChildList.ForwardLink, ChildSectionRecord, Link);
  ASSERT_NE(child->InnerStream, nullptr);
  EXPECT_EQ(CloseSectionStream(child->InnerStream->OpenStream, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseSectionStream(stream + 1, FALSE), EFI_INVALID_PARAMETER);

  EXPECT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
  // Handles are looked up, not just followed as pointers: after the close the same value is an
  // unknown handle for both a second close and a search.
  EXPECT_EQ(CloseSectionStream(stream, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSection(stream, &type, 0, &buffer, &size, &authentication, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(SectionTest, CopiedStreamsOwnTheirBytes) {
  Bytes data = SectionsOf("pe32 text \"copied\"");
  UINTN stream = 0;
  ASSERT_EQ(OpenSectionStream(data.size(), data.data(), TRUE, 0, &stream), EFI_SUCCESS);
  // Wiping the source after opening with a copy shows that the stream no longer reads the caller's
  // bytes. Passing TRUE to the close releases the copy as well.
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("copied"));
  EXPECT_EQ(CloseSectionStream(stream, TRUE), EFI_SUCCESS);
}

// --- GUID-defined sections and their decoders --------------------------------

TEST_F(SectionTest, PackedSectionWaitsForItsDecoderThenOpens) {
  // Attributes 3 combine processing required (1), which makes a decoder necessary, with a valid
  // authentication status (2), which makes the decoder's report count.
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 3 { pe32 text \"late\" }"));
  const UINTN stream = Open(bytes, 0x1);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  const Found packed = Get(stream, kGuided, 0);
  ASSERT_EQ(packed.Status, EFI_SUCCESS);
  // What is handed out is the section less its 4-byte common header. The GUID, DataOffset and
  // Attributes stay in front of the packed data.
  EXPECT_EQ(packed.Contents.size(), bytes.size() - 4);
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  // With no decoder the section is still recorded. Its Event is what waits for the extraction
  // protocol, and it must be gone once the section has an inner stream.
  ChildSectionRecord* child = CONTAINER_OF(top->ChildList.ForwardLink, ChildSectionRecord, Link);
  ASSERT_NE(child->Event, nullptr);

  PassThroughDecoder decoder;
  decoder.Reports = EFI_AUTH_STATUS_IMAGE_SIGNED;
  // The table alone triggers nothing, hence no call yet. It has to be there before the protocol,
  // because the protocol's installation fires the event and the table is checked at that moment.
  decoder.PublishTable();
  EXPECT_EQ(decoder.Calls, 0u);
  decoder.InstallProtocol();
  // The installation's notification decoded it: the wait is over.
  EXPECT_EQ(decoder.Calls, 1u);
  EXPECT_EQ(child->Event, nullptr);
  ASSERT_NE(child->InnerStream, nullptr);
  const Found image = Get(stream, kPe32, 0);
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  EXPECT_EQ(image.Contents, Text("late"));
  // The decoder vouches (attribute 2): its status, with the parent's kept.
  EXPECT_EQ(image.Authentication, EFI_AUTH_STATUS_IMAGE_SIGNED | 0x1u);
  EXPECT_EQ(decoder.Calls, 1u);
}

TEST_F(SectionTest, DecoderThatPublishesItsTableLastIsStillUsed) {
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"order\" }"));
  const UINTN stream = Open(bytes, 0x10);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  PassThroughDecoder decoder;
  decoder.Reports = EFI_AUTH_STATUS_TEST_FAILED;
  // This installation fires the waiting section's event, but the decode is declined as the table
  // is still missing. Publishing the table later fires nothing, so it is the next search that
  // tries the waiting section again.
  decoder.InstallProtocol();
  // Without the table the decoder is not trusted, not even by a search.
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  EXPECT_EQ(decoder.Calls, 0u);
  decoder.PublishTable();
  const Found image = Get(stream, kPe32, 0);
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  EXPECT_EQ(image.Contents, Text("order"));
  // No status from a decoder that does not claim one: the parent's, whole.
  EXPECT_EQ(image.Authentication, 0x10u);
}

TEST_F(SectionTest, DecoderPresentAtParseTimeDecodesAtOnce) {
  PassThroughDecoder decoder;
  decoder.Reports = EFI_AUTH_STATUS_IMAGE_SIGNED;
  decoder.Publish();
  // The decoder's own status is kept only as far as the low four bits of
  // the parent go with it.
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 3 { pe32 text \"now\" }"));
  // The parent's 0x31 is cut to its low four bits, 0x31 & 0xF = 0x1, and joined with the decoder's
  // report. The 0x30 part is lost here, whereas a decoder that claims no status leaves the
  // parent's value whole.
  const Found image = Get(Open(bytes, 0x31), kPe32, 0);
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  EXPECT_EQ(image.Authentication, EFI_AUTH_STATUS_IMAGE_SIGNED | 0x1u);
  EXPECT_EQ(decoder.Calls, 1u);
}

TEST_F(SectionTest, FailingDecoderGivesProtocolError) {
  PassThroughDecoder decoder;
  // The decoder is found and runs but returns an error. The search turns it into
  // EFI_PROTOCOL_ERROR, so the caller does not see the decoder's own EFI_COMPROMISED_DATA.
  decoder.Result = EFI_COMPROMISED_DATA;
  decoder.Publish();
  ExactBuffer bytes(SectionsOf("raw text \"before\" guided " + Custom() + " attributes 1 { pe32 text \"x\" }"));
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  // The section before the failing one stays parsed.
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  // Only the raw section has a record. A section whose decoder fails is not recorded, unlike one
  // that has no decoder yet, which is kept with an event.
  EXPECT_EQ(CountListEntriesSlow(&top->ChildList), 1u);
  EXPECT_EQ(Get(stream, kRaw, 0).Contents, Text("before"));
  // Since no record was kept, the next search parses the guided section anew and calls the decoder
  // again, so a failure is not remembered.
  decoder.Result = EFI_SUCCESS;
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("x"));
}

TEST_F(SectionTest, DataWithoutProcessingRequiredIsReadInPlace) {
  // No decoder is installed, and neither row needs one. Attribute 0 passes the parent's 0x1 on; a
  // section that claims a signature nobody has checked adds 0x6, giving 0x7.
  struct Case {
    uint16_t Attributes;
    UINT32 Authentication;
  } cases[] = {{0, 0x1}, {EFI_GUIDED_SECTION_AUTH_STATUS_VALID, 0x1 | 0x6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Attributes);
    ExactBuffer bytes(
        SectionsOf("guided " + Custom() + " attributes " + std::to_string(c.Attributes) + " { pe32 text \"p\" }"));
    const Found image = Get(Open(bytes, 0x1), kPe32, 0);
    ASSERT_EQ(image.Status, EFI_SUCCESS);
    EXPECT_EQ(image.Contents, Text("p"));
    EXPECT_EQ(image.Authentication, c.Authentication);
  }
}

TEST_F(SectionTest, LzmaSectionsAreDecodedByTheCoresOwnDecoder) {
  // The test needs this file on the host; it serves as an input of realistic size. No decoder is
  // installed by the test, so the one published by the booted core must do the work.
  ExactBuffer bytes(SectionsOf("guided lzma { pe32 file \"/usr/bin/ls\" }"));
  const Found image = Get(Open(bytes, 0x8), kPe32, 0);
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  Bytes expected = SectionsOf("pe32 file \"/usr/bin/ls\"");
  // Building the same image unpacked gives the expected bytes once its 4-byte section header is
  // cut off, because GetSection returns contents without the header.
  expected.erase(expected.begin(), expected.begin() + 4);
  EXPECT_EQ(image.Contents, expected);
  EXPECT_EQ(image.Authentication, 0x8u);
}

TEST_F(SectionTest, CorruptLzmaGivesProtocolError) {
  Bytes data = SectionsOf("guided lzma { pe32 text \"some text to compress\" }");
  // The GUID-defined header takes 4 + 16 + 2 + 2 = 24 bytes. The LZMA header after it takes 13:
  // one of properties, four of dictionary size and eight of uncompressed size.
  data[24 + 13] ^= 0xFF;  // the range coder's first byte must be 0
  ExactBuffer bytes(data);
  EXPECT_EQ(Get(Open(bytes), kPe32, 0).Status, EFI_PROTOCOL_ERROR);
}

TEST_F(SectionTest, DecoderWithoutItsProtocolIsNotUsed) {
  // The table announces a decoder, but there is no protocol to call. The section is treated as
  // still packed, the same as with no decoder at all.
  PassThroughDecoder decoder;
  decoder.PublishTable();
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"x\" }"));
  EXPECT_EQ(Get(Open(bytes), kPe32, 0).Status, EFI_PROTOCOL_ERROR);
}

TEST_F(SectionTest, TableThatDoesNotHoldTheGuidIsNoAnnouncement) {
  PassThroughDecoder decoder;
  // An entry under the decoder's GUID is not enough: the table it points to must itself hold that
  // GUID. This one holds another, so the installed protocol is not called.
  EFI_GUID other = MakeGuid("00000000-0000-0000-0000-000000000001");
  ASSERT_EQ(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&PassThroughDecoder::kGuid), &other),
            EFI_SUCCESS);
  decoder.InstallProtocol();
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"x\" }"));
  EXPECT_EQ(Get(Open(bytes), kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  EXPECT_EQ(decoder.Calls, 0u);
}

TEST_F(SectionTest, ClosingAStreamEndsTheWaitOfItsSections) {
  ExactBuffer bytes(SectionsOf("compress { guided " + Custom() + " attributes 1 { pe32 text \"x\" } }"));
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
  const auto* top = reinterpret_cast<SectionStream*>(stream);
  // The compression unpacks without help, so the waiting section is a child of the inner stream,
  // not of the caller's. Closing the caller's stream must reach down and close that event too.
  SectionStream* inner = CONTAINER_OF(top->ChildList.ForwardLink, ChildSectionRecord, Link)->InnerStream;
  ASSERT_NE(inner, nullptr);
  EFI_EVENT event = CONTAINER_OF(inner->ChildList.ForwardLink, ChildSectionRecord, Link)->Event;
  ASSERT_TRUE(IsEvent(event));
  ASSERT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(IsEvent(event));
  EXPECT_TRUE(IsListEmpty(&StreamList));
  // A decoder that arrives now finds nothing to decode.
  PassThroughDecoder decoder;
  // If the event were still registered, this installation would run its notification for a record
  // that has been freed.
  decoder.Publish();
  EXPECT_EQ(decoder.Calls, 0u);
}

TEST_F(SectionTest, StreamsAreNotClosedUnderADecoder) {
  PassThroughDecoder decoder;
  decoder.Publish();
  // Both variables are static because During is a plain function pointer, and a lambda converts to
  // one only if it captures nothing.
  static UINTN stream;
  static EFI_STATUS during;
  decoder.During = [](PassThroughDecoder*) { during = CloseSectionStream(stream, FALSE); };
  ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"x\" }"));
  stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("x"));
  // A close from inside the decoder is refused, since the search that called the decoder is still
  // using the stream. Once that search has returned, the same close succeeds.
  EXPECT_EQ(during, EFI_ACCESS_DENIED);
  EXPECT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
}

// A decoder that reads the file it is decoding: the search it makes stops
// at the section being decoded instead of decoding it again, forever.
TEST_F(SectionTest, DecoderThatSearchesItsOwnStreamDoesNotDecodeAgain) {
  PassThroughDecoder decoder;
  decoder.Publish();
  // During is a plain function pointer, so the lambda cannot capture and shares these results
  // through static variables.
  static UINTN stream;
  static Found before, after;
  decoder.During = [](PassThroughDecoder*) {
    // The raw section lies before the one being decoded and is found as usual. The depex lies
    // behind it, so that search has to pass the busy section and stops with EFI_ACCESS_DENIED.
    before = Get(stream, kRaw, 0);
    after = Get(stream, kDepex, 0);
  };
  ExactBuffer bytes(SectionsOf("raw text \"key\" guided " + Custom() +
                               " attributes 1 { pe32 text \"x\" } depex \"TRUE\""));
  stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Contents, Text("x"));
  EXPECT_EQ(decoder.Calls, 1u);
  EXPECT_EQ(before.Contents, Text("key"));
  EXPECT_EQ(after.Status, EFI_ACCESS_DENIED);
  // Once decoded, the stream is searched through as usual.
  EXPECT_EQ(Get(stream, kDepex, 0).Status, EFI_SUCCESS);
}

// The same for a section that waited for its decoder: the decoder, run for
// the waiting section by its arrival or by a later search, searches the
// stream again and reaches that section, still waiting. The nested search
// must not decode it a second time (the outer decode would then replace
// the nested one's stream and orphan it).
TEST_F(SectionTest, DecoderOfAWaitingSectionThatSearchesItsStreamDoesNotDecodeAgain) {
  // The two orders reach the decoder by different paths. Table first, the protocol's notification
  // decodes inside Publish. Protocol first, the notification finds no table and the later Get
  // decodes.
  enum class Arrival { TableThenProtocol, ProtocolThenTableThenSearch };
  for (Arrival arrival : {Arrival::TableThenProtocol, Arrival::ProtocolThenTableThenSearch}) {
    SCOPED_TRACE(int(arrival));
    ExactBuffer bytes(SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"late\" }"));
    static UINTN stream;
    static Found nested;
    stream = Open(bytes);
    EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);

    PassThroughDecoder decoder;
    nested = Found{};
    decoder.During = [](PassThroughDecoder* self) {
      // Calls is raised before During runs, so the first decode sees 1. The limit keeps a wrongly
      // repeated decode from searching again without end, so the test would fail on the count
      // instead of overflowing the stack.
      if (self->Calls == 1) nested = Get(stream, kPe32, 0);
    };
    if (arrival == Arrival::TableThenProtocol) {
      decoder.Publish();
    } else {
      decoder.InstallProtocol();
      decoder.PublishTable();
    }
    const Found image = Get(stream, kPe32, 0);
    EXPECT_EQ(image.Contents, Text("late"));
    EXPECT_EQ(decoder.Calls, 1u);
    // The section was recorded as waiting before the decoder came, so the nested search sees it as
    // still packed and gets a protocol error. A section being decoded as it is first parsed gives
    // EFI_ACCESS_DENIED instead.
    EXPECT_EQ(nested.Status, EFI_PROTOCOL_ERROR);
    EXPECT_EQ(CheckSectionStreamInvariants(), nullptr);
    EXPECT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&StreamList));
    // Installing a null table removes the entry. Both table and protocol live inside this round's
    // decoder, which is about to be destroyed, and the next round must begin without a decoder to
    // get its first protocol error.
    ASSERT_EQ(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&PassThroughDecoder::kGuid), nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(UninstallProtocolInterface(decoder.Handle, const_cast<EFI_GUID*>(&PassThroughDecoder::kGuid),
                                         &decoder.Protocol),
              EFI_SUCCESS);
  }
}

// --- Standard compression and its protocol -------------------------------------

EFI_HANDLE DecompressHandle() {
  // There is room for one handle only, so the call also checks that a single handle carries the
  // protocol; a second one would give EFI_BUFFER_TOO_SMALL.
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  EXPECT_EQ(LocateHandle(ByProtocol, const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID), nullptr, &size, &handle),
            EFI_SUCCESS);
  return handle;
}

TEST_F(SectionTest, CompressionWithoutTheDecompressProtocolGivesProtocolError) {
  ASSERT_EQ(UninstallProtocolInterface(DecompressHandle(), const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID),
                                       &DecompressInstance),
            EFI_SUCCESS);
  // Stored data is placed first, so the raw search ends before the compressed section is reached.
  // The search for the image has to unpack both and fails at the second.
  ExactBuffer bytes(SectionsOf("compress none { raw text \"y\" } compress { pe32 text \"x\" }"));
  const UINTN stream = Open(bytes);
  // Stored data needs no protocol; the search that reaches the compressed
  // section stops there.
  EXPECT_EQ(Get(stream, kRaw, 0).Contents, Text("y"));
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_PROTOCOL_ERROR);
}

// A decompress protocol that reports a size other than the section's.
struct LyingDecompress {
  static EFI_STATUS EFIAPI GetInfoPlusOne(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                          UINT32* DestinationSize, UINT32* ScratchSize) {
    // The real GetInfo fills in both sizes, then the result is made one too large. Only the size
    // query is altered; the Decompress member stays the core's own.
    EFI_STATUS s = GetInfo(This, Source, SourceSize, DestinationSize, ScratchSize);
    *DestinationSize += 1;
    return s;
  }
};

TEST_F(SectionTest, DecompressSizeDisagreementGivesBadBufferSize) {
  // Static, because the protocol database keeps the pointer to the interface and not a copy of it.
  static EFI_DECOMPRESS_PROTOCOL lying = {LyingDecompress::GetInfoPlusOne, Decompress};
  ASSERT_EQ(ReinstallProtocolInterface(DecompressHandle(), const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID),
                                       &DecompressInstance, &lying),
            EFI_SUCCESS);
  ExactBuffer bytes(SectionsOf("compress { pe32 text \"x\" }"));
  EXPECT_EQ(Get(Open(bytes), kPe32, 0).Status, EFI_BAD_BUFFER_SIZE);
}

// --- Bad input ---------------------------------------------------------------

// Streams that fvtool would never write. Each gives a clear status, parses
// nothing outside its bytes, and keeps the sections before the fault.
TEST_F(SectionTest, MalformedSectionsAreRefused) {
  // Overwrites the 24-bit little-endian size and leaves the real length alone, so that the header
  // and the bytes disagree.
  auto with_size = [](Bytes s, uint32_t size) {
    s[0] = uint8_t(size);
    s[1] = uint8_t(size >> 8);
    s[2] = uint8_t(size >> 16);
    return s;
  };
  // Builds a large section: 0xFFFFFF in the small size field sends the reader to the 32-bit size
  // at offset 4. The claimed size and the true length are set separately.
  auto large = [](uint8_t type, uint32_t extended, size_t total) {
    Bytes s(total, 0);
    s[0] = s[1] = s[2] = 0xFF;
    s[3] = type;
    for (int i = 0; i < 4; ++i) s[4 + i] = uint8_t(extended >> (8 * i));
    return s;
  };
  Bytes stored = SectionsOf("compress none { pe32 text \"abcdef\" }");
  Bytes overlong = stored;
  overlong[4] = uint8_t(overlong[4] + 1);  // UncompressedLength one more than stored
  Bytes unknown_type = stored;
  // A small compression section has its 4-byte header, then UncompressedLength at offset 4 and the
  // compression type at offset 8, with the data from 9.
  unknown_type[8] = 2;
  Bytes standard = SectionsOf("compress { pe32 text \"abcdefghijklmnop\" }");
  Bytes corrupt = standard;
  // The data starts at 9 with the little-endian CompressedSize in bytes 9 to 12. Byte 12 is its
  // highest, so 1 there adds 1 << 24.
  corrupt[12] = 0x01;  // CompressedSize 16 MiB above what the section holds
  Bytes in_place = SectionsOf("guided " + Custom() + " attributes 0 { pe32 text \"q\" }");
  Bytes offset_past_end = in_place;
  // DataOffset is at 4 + 16 = 20. One more than the section's size is past its end, while the 8
  // used below points into the 24-byte header.
  offset_past_end[20] = uint8_t(in_place.size() + 1);
  Bytes offset_in_header = in_place;
  offset_in_header[20] = 8;

  // The limits are missed narrowly: size 3 against a 4-byte header, 9 claimed with 8 present, 7
  // against a large header of 8, 13 claimed with 12 present, and 4 + 19 = 23 against the 24 bytes
  // of a GUID-defined header. A compression section too short for its fields is the exception in
  // status: it gives "not found", not corruption.
  struct Case {
    const char* Name;
    Bytes Section;
    EFI_STATUS Status;
  } cases[] = {
      {"size below the small header", with_size(RawSection(kPe32, {}), 3), EFI_VOLUME_CORRUPTED},
      {"size zero", with_size(RawSection(kPe32, {1, 2, 3, 4}), 0), EFI_VOLUME_CORRUPTED},
      {"size past the stream", with_size(RawSection(kPe32, {1, 2, 3, 4}), 9), EFI_VOLUME_CORRUPTED},
      {"large header cut by the stream end", Bytes{0xFF, 0xFF, 0xFF, kPe32, 0x10, 0}, EFI_VOLUME_CORRUPTED},
      {"large size below the large header", large(kPe32, 7, 8), EFI_VOLUME_CORRUPTED},
      {"large size past the stream", large(kPe32, 13, 12), EFI_VOLUME_CORRUPTED},
      {"compression below 9 bytes", RawSection(EFI_SECTION_COMPRESSION, {0, 0, 0, 0}), EFI_NOT_FOUND},
      {"large compression below 13 bytes", large(EFI_SECTION_COMPRESSION, 12, 12), EFI_NOT_FOUND},
      {"stored data longer than the section", overlong, EFI_VOLUME_CORRUPTED},
      {"unknown compression type", unknown_type, EFI_UNSUPPORTED},
      {"compressed stream longer than the section", corrupt, EFI_INVALID_PARAMETER},
      {"GUID-defined too short for its fields", RawSection(kGuided, Bytes(19, 0)), EFI_VOLUME_CORRUPTED},
      {"data offset past the section", offset_past_end, EFI_VOLUME_CORRUPTED},
      {"data offset inside the header", offset_in_header, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes data = RawSection(kRaw, Text("ok"));
    // The raw section takes 6 bytes and is padded to 8, so the faulty section starts where the
    // search looks for it.
    data.resize(8, 0);
    data.insert(data.end(), c.Section.begin(), c.Section.end());
    ExactBuffer bytes(data);
    const UINTN stream = Open(bytes);
    EXPECT_EQ(Get(stream, kPe32, 0).Status, c.Status);
    // Again: the fault is met again, the section before it was kept.
    EXPECT_EQ(Get(stream, kPe32, 0).Status, c.Status);
    EXPECT_EQ(Get(stream, kRaw, 0).Contents, Text("ok"));
    const auto* top = reinterpret_cast<SectionStream*>(stream);
    EXPECT_EQ(CountListEntriesSlow(&top->ChildList), 1u);
    EXPECT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
  }
}

// A decoder whose output is one more GUID-defined section of its own kind,
// down to a depth, then an image.
struct NestingDecoder {
  static constexpr EFI_GUID kGuid = MakeGuid("3E5D7C9B-1A2F-4B6E-8D0C-7F6E5D4C3B2A");
  // How many more nested sections Extract hands out before the image. It is shared state, so a
  // test sets it before each search.
  static UINT32& Remaining() {
    static UINT32 remaining = 0;
    return remaining;
  }
  static EFI_STATUS EFIAPI Extract(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID*, VOID** output,
                                   UINTN* size, UINT32* authentication) {
    // The old value is tested and then lowered. Starting at 2, two calls return another nested
    // section and the third returns the image, which also wraps the unsigned counter; it must be
    // set again before reuse.
    const Bytes next = Remaining()-- > 0 ? Nested() : RawSection(kPe32, Text("bottom"));
    *size = next.size();
    *output = DuplicatePool(EfiBootServicesData, next.size(), next.data());
    *authentication = 0;
    return EFI_SUCCESS;
  }
  static Bytes Nested() {
    // The section is 24 bytes, all header: DataOffset 24 equals its size, so it has no data. That
    // is enough, as Extract ignores its input and makes up the output.
    Bytes s = RawSection(kGuided, Bytes(20, 0));
    std::memcpy(s.data() + 4, &kGuid, 16);
    s[20] = 24;  // DataOffset
    s[22] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
    return s;
  }
  static void Install() {
    // Protocol and table are static because they stay installed after this function returns and
    // are used through their addresses.
    static EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL protocol{Extract};
    static EFI_GUID table = kGuid;
    ASSERT_EQ(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&kGuid), &table), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kGuid), EFI_NATIVE_INTERFACE, &protocol),
              EFI_SUCCESS);
  }
};

TEST_F(SectionTest, EncapsulationsNestAtMostThirtyTwoDeep) {
  NestingDecoder::Install();
  struct Case {
    UINT32 Levels;  // GUID-defined sections around the image
    EFI_STATUS Status;
  } cases[] = {{kMaxEncapsulationDepth, EFI_SUCCESS}, {kMaxEncapsulationDepth + 1, EFI_UNSUPPORTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Levels);
    // The section in the buffer is already one level, so the decoder supplies the other Levels - 1
    // and then the image.
    NestingDecoder::Remaining() = c.Levels - 1;
    ExactBuffer bytes(NestingDecoder::Nested());
    const UINTN stream = Open(bytes);
    const Found image = Get(stream, kPe32, 0);
    EXPECT_EQ(image.Status, c.Status);
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(image.Contents, Text("bottom"));
    }
    // The caller's stream and one per unpacked level, the last refused.
    EXPECT_EQ(CountListEntriesSlow(&StreamList), 1 + std::min(c.Levels, kMaxEncapsulationDepth));
    ASSERT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&StreamList));
  }
}

// A section whose decoder gives back the section itself would be unpacked
// until memory ran out, every level kept by the stream.
TEST_F(SectionTest, SectionThatDecodesToItselfStopsAtTheNestingLimit) {
  PassThroughDecoder decoder;
  decoder.Publish();
  Bytes quine = SectionsOf("guided " + Custom() + " attributes 1 { pe32 text \"never\" }");
  // Extract copies Size - DataOffset bytes from DataOffset on, so with 0 its output is the same
  // section again. Processing required is set, so the section goes to the decoder rather than
  // being read in place.
  quine[20] = 0;  // DataOffset 0: the data is the whole section
  ExactBuffer bytes(quine);
  const UINTN stream = Open(bytes);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_UNSUPPORTED);
  // One call per allowed level: the limit is checked before the decoder is called for a level
  // beyond it. The second search walks the levels already unpacked to the same refusal, and the
  // count does not grow.
  EXPECT_EQ(decoder.Calls, kMaxEncapsulationDepth);
  EXPECT_EQ(Get(stream, kPe32, 0).Status, EFI_UNSUPPORTED);
  EXPECT_EQ(decoder.Calls, kMaxEncapsulationDepth);
  ASSERT_EQ(CloseSectionStream(stream, FALSE), EFI_SUCCESS);
}

}  // namespace
