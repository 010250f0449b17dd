// Records of the section layer, for its source and its tests.
//
// Invariants (CheckSectionStreamInvariants proves them):
//   - every stream is on StreamList and its handle is its own address, and
//     it is once in the chain of StreamChains that its handle names;
//   - a stream's children lie inside it, in stream order, each at the first
//     4-byte boundary behind the one before it, the first at offset 0;
//   - a child holds an unpacked stream (whose Owner is that child), or waits
//     for its decoder (Event and Deferred set), or neither; never both;
//   - a stream with an Owner is reached only through that child, and lies
//     one level deeper than the stream that holds the child.
#pragma once

#include "base/list.h"
#include "efi/protocol/guided_section_extraction.h"
#include "fv/section_stream.h"

inline constexpr UINT64 kSectionStreamTag = Tag64("SXSS");
inline constexpr UINT64 kChildSectionTag = Tag64("SXCS");

struct ChildSectionRecord;
struct DeferredExtraction;

struct SectionStream {
  UINT64 Signature;
  LIST_ENTRY Link;  // in StreamList
  UINTN OpenStream;  // the handle callers get: the record's own address
  SectionStream* HandleNext;  // the next stream of its chain in StreamChains
  UINT8* StreamBytes;
  UINTN StreamSize;
  LIST_ENTRY ChildList;  // ChildSectionRecord.Link, in stream order
  UINT32 AuthenticationStatus;
  // The child whose contents this stream holds; null for a stream a caller
  // opened. Searches and closes climb back through it, so nested streams
  // are walked without recursion.
  ChildSectionRecord* Owner;
  UINT32 Depth;  // encapsulations around it: 0 for a stream a caller opened
  // A section of this stream is being parsed. A decoder that searches the
  // same stream meanwhile must not parse it again: it would call itself.
  BOOLEAN Parsing;
};

struct ChildSectionRecord {
  UINT64 Signature;
  LIST_ENTRY Link;  // in Parent->ChildList
  UINT32 Type;
  UINT32 Size;  // the whole section, header included
  UINT32 HeaderOffset;  // from the start of Parent's bytes
  SectionStream* InnerStream;  // the unpacked contents of an encapsulation
  const UINT8* DecoderGuid;  // GUID-defined: SectionDefinitionGuid in Parent's bytes
  EFI_EVENT Event;  // waiting for the decoder of DecoderGuid
  SectionStream* Parent;
  DeferredExtraction* Deferred;  // the context of Event
};

// The context of a waiting child's event.
struct DeferredExtraction {
  ChildSectionRecord* Child;
  SectionStream* Parent;
  VOID* Registration;
  EFI_GUID Guid;  // an aligned copy of the child's DecoderGuid
};

// Encapsulations nest at most this deep. Real files nest a few levels; a
// section that decodes to itself would otherwise be unpacked until memory
// runs out, and the stream would keep all of it.
inline constexpr UINT32 kMaxEncapsulationDepth = 32;

extern LIST_ENTRY StreamList;
// The open streams by handle, in chains, so that a handle is found among a
// few streams instead of every stream ever opened.
inline constexpr UINTN kStreamChainCount = 64;
extern SectionStream* StreamChains[kStreamChainCount];
inline UINTN StreamChainOf(UINTN handle) { return UINTN((UINT64(handle) * 0x9E3779B97F4A7C15ull) >> 58); }
// Decoder calls in progress. A decoder is foreign code that may call back
// into the section layer; streams are not closed under it.
extern UINT32 DecoderCallDepth;

// The depth-first search of GetSection, with one counter for every level:
// each section of `Type` (or of any type for 0) counts it down, and the one
// that brings it to 0 is found, with the stream that holds it and that
// stream's authentication status.
[[nodiscard]] EFI_STATUS FindChildSection(SectionStream* Stream, EFI_SECTION_TYPE Type, UINTN* Counter,
                                          ChildSectionRecord** Child, SectionStream** Container,
                                          UINT32* AuthenticationStatus);
// Parses the section at `Offset` of the stream (at least 4 bytes remain
// there), unpacks it if it is an encapsulation, and appends its record.
[[nodiscard]] EFI_STATUS CreateChildSection(SectionStream* Stream, UINT32 Offset, ChildSectionRecord** Child);

// The extraction protocol of `Guid`, when its decoder announces itself with
// a configuration table holding the GUID and installs the protocol.
bool FindGuidedExtraction(const EFI_GUID* Guid, EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL** Protocol);
// The table of the first configuration-table entry named `Guid`.
[[nodiscard]] EFI_STATUS GetConfigurationTableEntry(const EFI_GUID* Guid, VOID** Table);

// Runs when an extraction protocol of a waiting child's GUID is installed.
VOID EFIAPI OnGuidedExtractionArrival(EFI_EVENT Event, VOID* Context);

// Null when every stream and child keeps the invariants above, else what is wrong.
const char* CheckSectionStreamInvariants();
