// Section streams: lazy parsing, unpacking of encapsulations, the search by
// type and instance, and the deferred GUID-defined sections.
#include "base/memory_routines.h"
#include "base/util.h"
#include "common/table_pointers.h"
#include "event/event.h"
#include "event/tpl.h"
#include "fv/decompress.h"
#include "fv/section_format.h"
#include "fv/section_stream_internal.h"
#include "handle/handle.h"
#include "memory/memory.h"

constinit LIST_ENTRY StreamList = {&StreamList, &StreamList};
constinit UINT32 DecoderCallDepth = 0;

namespace {

// The stream whose handle this is, found without reading anything at the
// address a caller passed.
SectionStream* FindStream(UINTN handle) {
  for (SectionStream* stream : LIST_RANGE(&StreamList, SectionStream, Link)) {
    if (stream->OpenStream == handle) return stream->Signature == kSectionStreamTag ? stream : nullptr;
  }
  return nullptr;
}

// Opens a stream over `bytes`, which it then owns when `owner` is set (the
// unpacked contents of that child) and borrows otherwise.
EFI_STATUS NewStream(UINTN length, UINT8* bytes, UINT32 authentication, ChildSectionRecord* owner,
                     SectionStream** out) {
  auto* stream = static_cast<SectionStream*>(AllocateBootPool(sizeof(SectionStream)));
  if (stream == nullptr) return EFI_OUT_OF_RESOURCES;
  stream->Signature = kSectionStreamTag;
  stream->OpenStream = PointerToAddress(stream);
  stream->StreamBytes = bytes;
  stream->StreamSize = length;
  InitializeListHead(&stream->ChildList);
  stream->AuthenticationStatus = authentication;
  stream->Owner = owner;
  stream->Depth = owner == nullptr ? 0 : owner->Parent->Depth + 1;
  stream->Parsing = FALSE;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  InsertTailList(&StreamList, &stream->Link);
  RestoreTPL(old);
  *out = stream;
  return EFI_SUCCESS;
}

void FreeIfAllocated(VOID* buffer) {
  if (buffer != nullptr) (void)FreePool(buffer);
}

// Ends a child's wait for its decoder: the event, its registration and
// its context go.
void EndWait(ChildSectionRecord* child) {
  if (child->Event == nullptr) return;
  (void)CloseEvent(child->Event);
  child->Event = nullptr;
  FreeIfAllocated(child->Deferred);
  child->Deferred = nullptr;
}

// Frees a stream, every stream unpacked inside it and every child record,
// depth first with the Owner links as the way back up. Streams opened over
// the contents of a child own their bytes; the outermost stream frees its
// own only when asked.
void FreeStreamTree(SectionStream* top, BOOLEAN free_top_bytes) {
  SectionStream* stream = top;
  for (;;) {
    if (!IsListEmpty(&stream->ChildList)) {
      ChildSectionRecord* child = CONTAINER_OF(stream->ChildList.ForwardLink, ChildSectionRecord, Link);
      if (child->InnerStream != nullptr) {
        stream = child->InnerStream;
        continue;
      }
      RemoveEntryList(&child->Link);
      EndWait(child);
      child->Signature = 0;
      (void)FreePool(child);
      continue;
    }
    ChildSectionRecord* owner = stream->Owner;
    if (owner != nullptr || free_top_bytes) FreeIfAllocated(stream->StreamBytes);
    RemoveEntryList(&stream->Link);
    stream->Signature = 0;
    (void)FreePool(stream);
    if (stream == top) return;
    owner->InnerStream = nullptr;
    stream = owner->Parent;
  }
}

// Calls into a decoder, which may call back into the section layer.
template <typename Call>
EFI_STATUS CallDecoder(Call call) {
  ++DecoderCallDepth;
  const EFI_STATUS status = call();
  --DecoderCallDepth;
  return status;
}

// A compression section: its contents, stored or in the UEFI format,
// become the child's stream. `header` is the common header's size.
EFI_STATUS UnpackCompression(SectionStream* parent, ChildSectionRecord* child, const UINT8* section, UINT32 header) {
  const UINT32 fields_end = header + sizeof(UINT32) + sizeof(UINT8);
  if (child->Size < fields_end) return EFI_NOT_FOUND;
  const UINT32 uncompressed = ReadLe32(section + header);
  const UINT8 compression = section[header + sizeof(UINT32)];
  const UINT8* data = section + fields_end;
  const UINT32 data_length = child->Size - fields_end;
  // Only the two defined types have a meaning; anything else would give a
  // stream over a buffer nothing filled.
  if (compression != EFI_NOT_COMPRESSED && compression != EFI_STANDARD_COMPRESSION) return EFI_UNSUPPORTED;
  // Stored data cannot be longer than what the section holds.
  if (compression == EFI_NOT_COMPRESSED && uncompressed > data_length) return EFI_VOLUME_CORRUPTED;

  UINT8* buffer = nullptr;
  if (uncompressed != 0) {
    buffer = static_cast<UINT8*>(AllocateBootPool(uncompressed));
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = EFI_SUCCESS;
    if (compression == EFI_NOT_COMPRESSED) {
      CopyMem(buffer, data, uncompressed);
    } else {
      EFI_DECOMPRESS_PROTOCOL* decompress = nullptr;
      VOID* interface = nullptr;
      if (LocateProtocol(const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID), nullptr, &interface) ==
              EFI_SUCCESS &&
          interface != nullptr) {
        decompress = static_cast<EFI_DECOMPRESS_PROTOCOL*>(interface);
      }
      UINT32 destination_size = 0, scratch_size = 0;
      VOID* source = const_cast<UINT8*>(data);
      status = decompress == nullptr ? EFI_PROTOCOL_ERROR : CallDecoder([&] {
        return decompress->GetInfo(decompress, source, data_length, &destination_size, &scratch_size);
      });
      if (!EFI_ERROR(status) && destination_size != uncompressed) status = EFI_BAD_BUFFER_SIZE;
      if (!EFI_ERROR(status)) {
        VOID* scratch = AllocateBootPool(scratch_size);
        if (scratch == nullptr) {
          status = EFI_OUT_OF_RESOURCES;
        } else {
          status = CallDecoder([&] {
            return decompress->Decompress(decompress, source, data_length, buffer, uncompressed, scratch,
                                          scratch_size);
          });
          (void)FreePool(scratch);
        }
      }
    }
    if (EFI_ERROR(status)) {
      (void)FreePool(buffer);
      return status;
    }
  }
  // Compression never changes the authentication status.
  const EFI_STATUS status =
      NewStream(uncompressed, buffer, parent->AuthenticationStatus, child, &child->InnerStream);
  if (EFI_ERROR(status)) FreeIfAllocated(buffer);
  return status;
}

// Runs the extraction protocol on the child's section and adopts its output
// as the child's stream.
EFI_STATUS Extract(SectionStream* parent, ChildSectionRecord* child, EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* protocol,
                   UINT16 attributes) {
  const UINT8* section = parent->StreamBytes + child->HeaderOffset;
  VOID* output = nullptr;
  UINTN output_size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = CallDecoder(
      [&] { return protocol->ExtractSection(protocol, section, &output, &output_size, &authentication); });
  if (EFI_ERROR(status)) return EFI_PROTOCOL_ERROR;
  if (output == nullptr && output_size != 0) return EFI_PROTOCOL_ERROR;
  // Only a decoder that vouches for the data sets the status; what outer
  // encapsulations established is kept either way.
  const UINT32 inherited = parent->AuthenticationStatus;
  const UINT32 stream_status = (attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0
                                   ? authentication | (inherited & EFI_AUTH_STATUS_ALL)
                                   : inherited;
  status = NewStream(output_size, static_cast<UINT8*>(output), stream_status, child, &child->InnerStream);
  if (EFI_ERROR(status)) FreeIfAllocated(output);
  return status;
}

// A GUID-defined section: decoded now when its decoder is present, left
// packed to wait for the decoder when the data needs one, and otherwise
// searched as it stands.
EFI_STATUS UnpackGuidDefined(SectionStream* parent, ChildSectionRecord* child, const UINT8* section) {
  GuidDefinedFields fields;
  if (!ReadGuidDefinedFields(section, &fields)) return EFI_VOLUME_CORRUPTED;
  child->DecoderGuid = fields.Guid;
  const EFI_GUID guid = ReadGuid(fields.Guid);

  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* protocol = nullptr;
  if (FindGuidedExtraction(&guid, &protocol)) return Extract(parent, child, protocol, fields.Attributes);

  if ((fields.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) {
    auto* waiting = static_cast<DeferredExtraction*>(AllocateBootPool(sizeof(DeferredExtraction)));
    if (waiting == nullptr) return EFI_OUT_OF_RESOURCES;
    *waiting = DeferredExtraction{child, parent, nullptr, guid};
    EFI_EVENT event = nullptr;
    EFI_STATUS status = CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnGuidedExtractionArrival, waiting, &event);
    if (!EFI_ERROR(status)) {
      status = RegisterProtocolNotify(&waiting->Guid, event, &waiting->Registration);
      if (EFI_ERROR(status)) (void)CloseEvent(event);
    }
    if (EFI_ERROR(status)) {
      (void)FreePool(waiting);
      return status;
    }
    // The first run comes when GetSection lowers the level again, and finds
    // what this search just found: nothing.
    (void)SignalEvent(event);
    child->Event = event;
    child->Deferred = waiting;
    return EFI_SUCCESS;
  }

  // The data is usable as it stands; it names a signature that nobody
  // checked when the section says its decoder would establish one.
  const UINT32 header_end = UINT32(fields.Guid - section) + sizeof(EFI_GUID) + 2 * sizeof(UINT16);
  if (fields.DataOffset < header_end || fields.DataOffset > child->Size) return EFI_VOLUME_CORRUPTED;
  const UINT32 length = child->Size - fields.DataOffset;
  UINT32 authentication = parent->AuthenticationStatus;
  if ((fields.Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0) {
    authentication |= EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
  }
  UINT8* copy = nullptr;
  if (length != 0) {
    copy = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, length, section + fields.DataOffset));
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS status = NewStream(length, copy, authentication, child, &child->InnerStream);
  if (EFI_ERROR(status)) FreeIfAllocated(copy);
  return status;
}

// A waiting child whose decoder may have arrived: decodes it if the decoder
// is now complete, and then ends the wait whatever the decoder said. While
// the decoder runs its stream counts as being parsed, so that a search the
// decoder makes passes the child by as still packed rather than decoding
// it again (into a stream that the outer decode would then replace).
void RetryWaitingChild(ChildSectionRecord* child) {
  SectionStream* parent = child->Parent;
  if (parent->Parsing) return;
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* protocol = nullptr;
  if (!FindGuidedExtraction(&child->Deferred->Guid, &protocol)) return;
  GuidDefinedFields fields;
  if (ReadGuidDefinedFields(parent->StreamBytes + child->HeaderOffset, &fields)) {
    parent->Parsing = TRUE;
    (void)Extract(parent, child, protocol, fields.Attributes);
    parent->Parsing = FALSE;
  }
  EndWait(child);
}

bool Matches(const ChildSectionRecord* child, EFI_SECTION_TYPE type) {
  return type == EFI_SECTION_ALL || child->Type == type;
}

// The first child of a stream, parsed if need be. False with the status
// that ends the stream's search when it has none.
bool FirstChild(SectionStream* stream, ChildSectionRecord** child, EFI_STATUS* ended) {
  if (IsListEmpty(&stream->ChildList)) {
    if (stream->StreamSize < kSmallSectionHeaderSize) {
      *ended = EFI_NOT_FOUND;
      return false;
    }
    ChildSectionRecord* created = nullptr;
    *ended = CreateChildSection(stream, 0, &created);
    if (EFI_ERROR(*ended)) return false;
  }
  *child = CONTAINER_OF(stream->ChildList.ForwardLink, ChildSectionRecord, Link);
  return true;
}

// The child behind `child`, parsed if need be. False with the status that
// ends the stream's search (`pending`, or the parse error) when there is none.
bool NextChild(SectionStream* stream, ChildSectionRecord** child, EFI_STATUS pending, EFI_STATUS* ended) {
  ChildSectionRecord* current = *child;
  if (current->Link.ForwardLink == &stream->ChildList) {
    // Sizes are at least the header's, so every step moves on by 4 bytes or
    // more. Offsets past 4 GiB end the stream: sections sizes are 32-bit.
    const UINT64 offset = AlignUp(UINT64(current->HeaderOffset) + current->Size, 4);
    if (offset > stream->StreamSize - kSmallSectionHeaderSize || offset > 0xFFFFFFFFu) {
      *ended = pending;
      return false;
    }
    ChildSectionRecord* created = nullptr;
    *ended = CreateChildSection(stream, UINT32(offset), &created);
    if (EFI_ERROR(*ended)) return false;
  }
  *child = CONTAINER_OF(current->Link.ForwardLink, ChildSectionRecord, Link);
  return true;
}

}  // namespace

EFI_STATUS CreateChildSection(SectionStream* Stream, UINT32 Offset, ChildSectionRecord** Child) {
  const UINT8* section = Stream->StreamBytes + Offset;
  const UINTN available = Stream->StreamSize - Offset;
  // A section must hold its own header and end inside its stream: anything
  // else would make the walk stand still or read past the stream.
  if (IsLargeSection(section) && available < kLargeSectionHeaderSize) return EFI_VOLUME_CORRUPTED;
  const UINT32 header = CommonHeaderSize(section);
  const UINT32 size = WholeSectionSize(section);
  if (size < header || size > available) return EFI_VOLUME_CORRUPTED;
  const UINT8 type = section[3];
  const bool encapsulation = type == EFI_SECTION_COMPRESSION || type == EFI_SECTION_GUID_DEFINED;
  if (encapsulation && Stream->Depth >= kMaxEncapsulationDepth) return EFI_UNSUPPORTED;

  // A decoder running for a section of this stream searched it again.
  if (Stream->Parsing) return EFI_ACCESS_DENIED;

  auto* child = static_cast<ChildSectionRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(ChildSectionRecord)));
  if (child == nullptr) return EFI_OUT_OF_RESOURCES;
  child->Signature = kChildSectionTag;
  child->Type = type;
  child->Size = size;
  child->HeaderOffset = Offset;
  child->Parent = Stream;

  EFI_STATUS status = EFI_SUCCESS;
  Stream->Parsing = TRUE;
  if (child->Type == EFI_SECTION_COMPRESSION) {
    status = UnpackCompression(Stream, child, section, header);
  } else if (child->Type == EFI_SECTION_GUID_DEFINED) {
    status = UnpackGuidDefined(Stream, child, section);
  }
  Stream->Parsing = FALSE;
  if (EFI_ERROR(status)) {
    child->Signature = 0;
    (void)FreePool(child);
    return status;
  }
  InsertTailList(&Stream->ChildList, &child->Link);
  *Child = child;
  return EFI_SUCCESS;
}

EFI_STATUS FindChildSection(SectionStream* Stream, EFI_SECTION_TYPE Type, UINTN* Counter, ChildSectionRecord** Child,
                            SectionStream** Container, UINT32* AuthenticationStatus) {
  // The walk keeps only where it is: an unpacked stream leads back to its
  // parent through its Owner. `pending` is the result the current stream
  // ends with when nothing is found; a nested stream's result replaces it.
  SectionStream* stream = Stream;
  ChildSectionRecord* child = nullptr;
  EFI_STATUS pending = EFI_NOT_FOUND;
  EFI_STATUS ended = EFI_NOT_FOUND;
  bool visiting = FirstChild(stream, &child, &ended);
  for (;;) {
    if (visiting) {
      if (Matches(child, Type) && --*Counter == 0) {
        *Child = child;
        *Container = stream;
        *AuthenticationStatus = stream->AuthenticationStatus;
        return EFI_SUCCESS;
      }
      if (child->InnerStream == nullptr && child->Event != nullptr) RetryWaitingChild(child);
      if (child->InnerStream != nullptr && child->InnerStream->StreamSize != 0) {
        stream = child->InnerStream;
        pending = EFI_NOT_FOUND;
        visiting = FirstChild(stream, &child, &ended);
        continue;
      }
      if (child->InnerStream != nullptr) {
        pending = EFI_NOT_FOUND;
      } else if (child->Type == EFI_SECTION_GUID_DEFINED && Type != EFI_SECTION_GUID_DEFINED) {
        // Still packed: what it holds cannot be searched yet.
        pending = EFI_PROTOCOL_ERROR;
      }
      visiting = NextChild(stream, &child, pending, &ended);
      continue;
    }
    // The current stream is done, with `ended`.
    if (stream == Stream) return ended;
    child = stream->Owner;
    stream = child->Parent;
    pending = ended;
    visiting = NextChild(stream, &child, pending, &ended);
  }
}

EFI_STATUS GetConfigurationTableEntry(const EFI_GUID* Guid, VOID** Table) {
  if (SystemTable == nullptr) return EFI_NOT_FOUND;
  const EFI_CONFIGURATION_TABLE* entries = SystemTable->ConfigurationTable;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (CompareGuid(&entries[i].VendorGuid, Guid)) {
      *Table = entries[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool FindGuidedExtraction(const EFI_GUID* Guid, EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL** Protocol) {
  VOID* table = nullptr;
  if (GetConfigurationTableEntry(Guid, &table) != EFI_SUCCESS || table == nullptr) return false;
  // A decoder announces itself by a table that holds its own GUID.
  if (!CompareGuid(static_cast<const EFI_GUID*>(table), Guid)) return false;
  EFI_GUID name = *Guid;
  VOID* interface = nullptr;
  if (LocateProtocol(&name, nullptr, &interface) != EFI_SUCCESS || interface == nullptr) return false;
  *Protocol = static_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*>(interface);
  return true;
}

VOID EFIAPI OnGuidedExtractionArrival(EFI_EVENT Event, VOID* Context) {
  auto* waiting = static_cast<DeferredExtraction*>(Context);
  ChildSectionRecord* child = waiting->Child;
  // Closing a stream closes this event first, so the child is alive; it is
  // still proven to be the one that waits on this event.
  if (child->Signature != kChildSectionTag || child->Event != Event) return;
  RetryWaitingChild(child);
}

EFI_STATUS OpenSectionStream(UINTN SectionStreamLength, VOID* Bytes, BOOLEAN AllocateBuffer,
                             UINT32 AuthenticationStatus, UINTN* SectionStreamHandle) {
  if (SectionStreamHandle == nullptr || (Bytes == nullptr && SectionStreamLength != 0)) return EFI_INVALID_PARAMETER;
  UINT8* bytes = static_cast<UINT8*>(Bytes);
  if (AllocateBuffer) {
    bytes = nullptr;
    if (SectionStreamLength != 0) {
      bytes = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, SectionStreamLength, Bytes));
      if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
    }
  }
  SectionStream* stream = nullptr;
  const EFI_STATUS status = NewStream(SectionStreamLength, bytes, AuthenticationStatus, nullptr, &stream);
  if (EFI_ERROR(status)) {
    if (AllocateBuffer) FreeIfAllocated(bytes);
    return status;
  }
  *SectionStreamHandle = stream->OpenStream;
  return EFI_SUCCESS;
}

EFI_STATUS GetSection(UINTN SectionStreamHandle, const EFI_SECTION_TYPE* SectionType, UINTN SectionInstance,
                      VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus, BOOLEAN AllowLargeHeaders) {
  if (Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  const UINT8* source = nullptr;
  UINTN count = 0;
  UINT32 authentication = 0;

  SectionStream* stream = FindStream(SectionStreamHandle);
  if (stream == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (SectionType == nullptr) {
    source = stream->StreamBytes;
    count = stream->StreamSize;
    authentication = stream->AuthenticationStatus;
  } else if (stream->StreamSize == 0 || SectionInstance == ~UINTN{0}) {
    status = EFI_NOT_FOUND;
  } else {
    UINTN counter = SectionInstance + 1;
    ChildSectionRecord* child = nullptr;
    SectionStream* container = nullptr;
    status = FindChildSection(stream, *SectionType, &counter, &child, &container, &authentication);
    if (!EFI_ERROR(status)) {
      const UINT8* section = container->StreamBytes + child->HeaderOffset;
      const UINT32 header = CommonHeaderSize(section);
      if (header == kLargeSectionHeaderSize && !AllowLargeHeaders) {
        status = EFI_NOT_FOUND;
      } else {
        source = section + header;
        count = child->Size - header;
      }
    }
  }

  if (!EFI_ERROR(status)) {
    UINTN copied = count;
    if (*Buffer == nullptr) {
      *Buffer = AllocateBootPool(count);
      if (*Buffer == nullptr) status = EFI_OUT_OF_RESOURCES;
    } else if (*BufferSize < count) {
      copied = *BufferSize;
      status = EFI_WARN_BUFFER_TOO_SMALL;
    }
    if (!EFI_ERROR(status)) {
      if (copied != 0 && *Buffer != source) CopyMem(*Buffer, source, copied);
      *BufferSize = count;
      *AuthenticationStatus = authentication;
    }
  }
  RestoreTPL(old);
  return status;
}

EFI_STATUS CloseSectionStream(UINTN StreamHandleToClose, BOOLEAN FreeStreamBuffer) {
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  SectionStream* stream = FindStream(StreamHandleToClose);
  // The streams of unpacked encapsulations belong to their child and go
  // with the stream that holds it; a decoder in progress may be walking
  // any of them.
  if (stream == nullptr || stream->Owner != nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (DecoderCallDepth != 0) {
    status = EFI_ACCESS_DENIED;
  } else {
    FreeStreamTree(stream, FreeStreamBuffer);
  }
  RestoreTPL(old);
  return status;
}

const char* CheckSectionStreamInvariants() {
  UINT64 owned_streams = 0, unpacked_children = 0;
  for (SectionStream* stream : LIST_RANGE(&StreamList, SectionStream, Link)) {
    if (stream->Signature != kSectionStreamTag) return "a stream on the list has a wrong tag";
    if (stream->OpenStream != PointerToAddress(stream)) return "a stream's handle is not its address";
    if (stream->StreamBytes == nullptr && stream->StreamSize != 0) return "a stream has a size but no bytes";
    if (stream->Owner != nullptr) {
      ++owned_streams;
      if (stream->Owner->Signature != kChildSectionTag || stream->Owner->InnerStream != stream) {
        return "an unpacked stream's owner does not hold it";
      }
      if (stream->Depth != stream->Owner->Parent->Depth + 1 || stream->Depth > kMaxEncapsulationDepth) {
        return "an unpacked stream is at the wrong depth";
      }
    } else if (stream->Depth != 0) {
      return "a stream a caller opened is nested";
    }
    UINT64 expected = 0;
    for (ChildSectionRecord* child : LIST_RANGE(&stream->ChildList, ChildSectionRecord, Link)) {
      if (child->Signature != kChildSectionTag) return "a child has a wrong tag";
      if (child->Parent != stream) return "a child names another parent";
      if (child->HeaderOffset != expected) return "a child is not at the boundary behind the one before it";
      if (child->Size < kSmallSectionHeaderSize || UINT64(child->HeaderOffset) + child->Size > stream->StreamSize) {
        return "a child does not lie inside its stream";
      }
      if (child->InnerStream != nullptr && child->Event != nullptr) return "a child is unpacked and waiting";
      if ((child->Event == nullptr) != (child->Deferred == nullptr)) return "a waiting child lacks its context";
      if (child->Event != nullptr && !IsEvent(child->Event)) return "a waiting child's event is closed";
      if (child->InnerStream != nullptr) {
        ++unpacked_children;
        if (child->InnerStream->Signature != kSectionStreamTag || child->InnerStream->Owner != child) {
          return "a child's unpacked stream is not its own";
        }
      }
      expected = AlignUp(UINT64(child->HeaderOffset) + child->Size, 4);
    }
  }
  // Every unpacked stream seen on the list belongs to a child, and every
  // child's stream is on the list.
  if (owned_streams != unpacked_children) return "an unpacked stream is not on the stream list";
  return nullptr;
}
