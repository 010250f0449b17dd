// The LZMA glue: the section's header, the scratch budget, the bump
// allocator and the mapping of the SDK decoder's results.
#include "fv/lzma.h"

#include "fv/section_format.h"

// The SDK's Types.h wants windows.h whenever _WIN32 is defined, which the
// firmware target does; nothing of Windows is used.
#pragma push_macro("_WIN32")
#undef _WIN32
#include "LzmaDec.h"
#pragma pop_macro("_WIN32")

namespace {

// Hands out the scratch area front to back. The decoder's one request is
// its probability array of 16-bit entries; the scratch starts at a pool
// block, so no rounding is needed to keep it aligned.
struct ScratchAllocator {
  ISzAlloc Interface;  // first: the decoder passes its address back to us
  UINT8* Next;
  UINTN Remaining;
};

void* ScratchAlloc(void* self, size_t size) {
  auto* allocator = static_cast<ScratchAllocator*>(self);
  if (size > allocator->Remaining) return nullptr;
  void* block = allocator->Next;
  allocator->Next += size;
  allocator->Remaining -= size;
  return block;
}

void ScratchFree(void*, void*) {}

// The data of an LZMA section: from its DataOffset to its end. False when
// the section is not an LZMA section or its DataOffset lies outside it.
bool LzmaSectionData(const VOID* InputSection, const UINT8** data, UINT32* length, UINT16* attributes) {
  const auto* section = static_cast<const UINT8*>(InputSection);
  GuidDefinedFields fields;
  if (!ReadGuidDefinedFields(section, &fields)) return false;
  const EFI_GUID guid = ReadGuid(fields.Guid);
  if (!CompareGuid(&guid, &kLzmaCustomDecompressGuid)) return false;
  const UINT32 header_end = UINT32(fields.Guid - section) + sizeof(EFI_GUID) + 2 * sizeof(UINT16);
  if (fields.DataOffset < header_end || fields.DataOffset > fields.Size) return false;
  *data = section + fields.DataOffset;
  *length = fields.Size - fields.DataOffset;
  if (attributes != nullptr) *attributes = fields.Attributes;
  return true;
}

inline constexpr UINT64 kLargestDecodedSize = 0xFFFFFFFF;

}  // namespace

EFI_STATUS EFIAPI LzmaGetInfo(const VOID* InputSection, UINT32* OutputBufferSize, UINT32* ScratchBufferSize,
                              UINT16* SectionAttribute) {
  if (InputSection == nullptr || OutputBufferSize == nullptr || ScratchBufferSize == nullptr ||
      SectionAttribute == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* data;
  UINT32 length;
  UINT16 attributes;
  if (!LzmaSectionData(InputSection, &data, &length, &attributes)) return EFI_INVALID_PARAMETER;
  if (length < kLzmaMinimumData) return EFI_INVALID_PARAMETER;
  // The size is 64-bit in the data but 32-bit here: a section declaring
  // 4 GiB or more would otherwise be decoded into a buffer sized by its
  // low half.
  const UINT64 decoded = ReadLe64(data + kLzmaPropertiesSize);
  if (decoded > kLargestDecodedSize) return EFI_INVALID_PARAMETER;
  *SectionAttribute = attributes;
  *OutputBufferSize = UINT32(decoded);
  *ScratchBufferSize = kLzmaScratchSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LzmaDecode(const VOID* InputSection, VOID** OutputBuffer, VOID* ScratchBuffer,
                             UINT32* AuthenticationStatus) {
  if (InputSection == nullptr || OutputBuffer == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* data;
  UINT32 length;
  if (!LzmaSectionData(InputSection, &data, &length, nullptr)) return EFI_INVALID_PARAMETER;
  *AuthenticationStatus = 0;
  return LzmaDecompress(data, length, *OutputBuffer, ScratchBuffer);
}

EFI_STATUS LzmaDecompress(const VOID* Data, UINTN DataLength, VOID* Destination, VOID* Scratch) {
  if (Data == nullptr || Scratch == nullptr || DataLength < kLzmaMinimumData) return EFI_INVALID_PARAMETER;
  const auto* data = static_cast<const UINT8*>(Data);
  const UINT64 decoded = ReadLe64(data + kLzmaPropertiesSize);
  if (decoded > kLargestDecodedSize) return EFI_INVALID_PARAMETER;
  // An empty result still runs the decoder, which checks the stream's start
  // and its end marker, but gets somewhere to point at.
  Byte nothing = 0;
  Byte* destination = static_cast<Byte*>(Destination);
  if (destination == nullptr) {
    if (decoded != 0) return EFI_INVALID_PARAMETER;
    destination = &nothing;
  }

  ScratchAllocator allocator{{ScratchAlloc, ScratchFree}, static_cast<UINT8*>(Scratch), kLzmaScratchSize};
  SizeT produced = SizeT(decoded);
  SizeT consumed = SizeT(DataLength - kLzmaDataHeaderSize);
  ELzmaStatus status;
  // Finishing at the decoded size makes the decoder check that the stream
  // ends there: either an end marker follows or the range coder is spent.
  const SRes result = ::LzmaDecode(destination, &produced, data + kLzmaDataHeaderSize, &consumed, data,
                                   kLzmaPropertiesSize, LZMA_FINISH_END, &status, &allocator.Interface);
  // A stream whose end marker comes before the decoded size would leave the
  // rest of the output unwritten; it is refused like a truncated one.
  if (result != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT || produced != decoded) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
