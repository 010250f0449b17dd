// The GUIDed decoder table, its publication, and ExtractSection.
#include "fv/guided.h"

#include "base/memory_routines.h"
#include "common/table_pointers.h"
#include "fv/section_format.h"
#include "handle/handle.h"
#include "memory/memory.h"

// Maps section GUIDs to pairs of get-info and decode functions in a growable table, and decodes
// sections through it. RegisterGuidedDecoder fills the rows; PublishGuidedDecoders then installs
// one shared protocol instance under the GUIDs present at that moment, so registration has to come
// first. Because the instance is shared, ExtractSection finds the row again from the GUID inside
// the section, asks that row for the buffer sizes, allocates and decodes.
constinit GuidedDecoderRows GuidedDecoderTable = {nullptr, nullptr, nullptr, 0, 0};
constinit EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL GuidedExtractionInstance = {ExtractSection};
constinit EFI_HANDLE GuidedDecoderHandle = nullptr;

namespace {

// The row of `guid`, or Count when there is none.
UINT32 FindRow(const EFI_GUID* guid) {
  // Count serves both as the not-found result and as the index of the next free row, which
  // RegisterGuidedDecoder relies on when it appends.
  UINT32 row = 0;
  while (row < GuidedDecoderTable.Count && !CompareGuid(&GuidedDecoderTable.Guids[row], guid)) ++row;
  return row;
}

// A grown copy of one array: `capacity` rows, the first `count` copied.
VOID* GrownArray(const VOID* old, UINT32 count, UINT32 capacity, UINTN row_size) {
  VOID* grown = AllocateBootPool(UINTN(capacity) * row_size);
  // The first growth has no rows and a null old array, so there is nothing to copy.
  if (grown != nullptr && count != 0) CopyMem(grown, old, UINTN(count) * row_size);
  return grown;
}

void FreeIfAllocated(VOID* buffer) {
  if (buffer != nullptr) (void)FreePool(buffer);
}

}  // namespace

EFI_STATUS GrowGuidedDecoderTable() {
  GuidedDecoderRows& table = GuidedDecoderTable;
  const UINT32 capacity = table.Capacity + kGuidedDecoderTableGrowth;
  auto* guids = static_cast<EFI_GUID*>(GrownArray(table.Guids, table.Count, capacity, sizeof(EFI_GUID)));
  auto* decoders = static_cast<GuidedSectionDecode*>(
      GrownArray(table.Decoders, table.Count, capacity, sizeof(GuidedSectionDecode)));
  auto* get_infos = static_cast<GuidedSectionGetInfo*>(
      GrownArray(table.GetInfos, table.Count, capacity, sizeof(GuidedSectionGetInfo)));
  // The three allocations are checked together, so whichever of them succeeded must be released
  // here.
  if (guids == nullptr || decoders == nullptr || get_infos == nullptr) {
    FreeIfAllocated(guids);
    FreeIfAllocated(decoders);
    FreeIfAllocated(get_infos);
    return EFI_OUT_OF_RESOURCES;
  }
  // Nothing can fail from here on. Pointers into the old arrays are stale once these calls return.
  FreeIfAllocated(table.Guids);
  FreeIfAllocated(table.Decoders);
  FreeIfAllocated(table.GetInfos);
  table.Guids = guids;
  table.Decoders = decoders;
  table.GetInfos = get_infos;
  table.Capacity = capacity;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterGuidedDecoder(const EFI_GUID* SectionGuid, GuidedSectionGetInfo GetInfo,
                                 GuidedSectionDecode Decode) {
  if (SectionGuid == nullptr || GetInfo == nullptr || Decode == nullptr) return EFI_INVALID_PARAMETER;
  GuidedDecoderRows& table = GuidedDecoderTable;
  const UINT32 row = FindRow(SectionGuid);
  if (row < table.Count) {
    table.GetInfos[row] = GetInfo;
    table.Decoders[row] = Decode;
    return EFI_SUCCESS;
  }
  // Growth keeps Count and the row order, so the index found above stays the append position: with
  // 16 of 16 rows used, row 16 becomes usable once the capacity is 32.
  if (table.Count == table.Capacity) {
    if (EFI_STATUS status = GrowGuidedDecoderTable(); EFI_ERROR(status)) return status;
  }
  table.Guids[row] = *SectionGuid;
  table.GetInfos[row] = GetInfo;
  table.Decoders[row] = Decode;
  // The row counts as registered from here: a failure below is returned to the caller but does not
  // take the row out again.
  table.Count = row + 1;

  // The configuration table announces the decoder: its data is the GUID.
  VOID* copy = DuplicatePool(EfiBootServicesData, sizeof(EFI_GUID), SectionGuid);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = BootServices == nullptr
                          ? EFI_NOT_READY
                          : BootServices->InstallConfigurationTable(&table.Guids[row], copy);
  // After a successful installation the copy must stay allocated, since it is the table's data.
  if (EFI_ERROR(status)) (void)FreePool(copy);
  return status;
}

void PublishGuidedDecoders() {
  // The test runs before the decrement, so the unsigned index never wraps inside the body: a Count
  // of 2 visits rows 1 and 0, a Count of 0 none.
  for (UINT32 row = GuidedDecoderTable.Count; row-- > 0;) {
    (void)InstallProtocolInterface(&GuidedDecoderHandle, &GuidedDecoderTable.Guids[row], EFI_NATIVE_INTERFACE,
                                   &GuidedExtractionInstance);
  }
}

EFI_STATUS EFIAPI ExtractSection(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID* InputSection,
                                 VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus) {
  if (InputSection == nullptr || OutputBuffer == nullptr || OutputSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* section = static_cast<const UINT8*>(InputSection);
  const EFI_GUID guid = ReadGuid(section + CommonHeaderSize(section));
  const UINT32 row = FindRow(&guid);
  if (row == GuidedDecoderTable.Count) return EFI_UNSUPPORTED;

  UINT32 output_size = 0, scratch_size = 0;
  UINT16 attributes = 0;
  EFI_STATUS status = GuidedDecoderTable.GetInfos[row](InputSection, &output_size, &scratch_size, &attributes);
  if (EFI_ERROR(status)) return status;

  // A size of zero leaves its pointer null, so the check below treats null as a failure only where
  // bytes were requested.
  VOID* scratch = scratch_size != 0 ? AllocateBootPool(scratch_size) : nullptr;
  VOID* output = output_size != 0 ? AllocateBootPool(output_size) : nullptr;
  if ((scratch_size != 0 && scratch == nullptr) || (output_size != 0 && output == nullptr)) {
    FreeIfAllocated(scratch);
    FreeIfAllocated(output);
    return EFI_OUT_OF_RESOURCES;
  }

  // The decoder may change this pointer; output keeps the allocation for the comparison and for
  // freeing.
  VOID* produced = output;
  status = GuidedDecoderTable.Decoders[row](InputSection, &produced, scratch, AuthenticationStatus);
  FreeIfAllocated(scratch);
  // A decoder that points elsewhere keeps that data: the caller gets its own copy.
  if (!EFI_ERROR(status) && produced != output && output_size != 0) {
    if (produced == nullptr) {
      status = EFI_PROTOCOL_ERROR;
    } else {
      CopyMem(output, produced, output_size);
    }
  }
  // On failure *OutputBuffer and *OutputSize stay untouched. An empty result succeeds with a null
  // buffer and size 0.
  if (EFI_ERROR(status)) {
    FreeIfAllocated(output);
    return status;
  }
  *OutputBuffer = output;
  *OutputSize = output_size;
  return EFI_SUCCESS;
}
