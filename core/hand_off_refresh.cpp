// The hand-off data refresh: compares the firmware identity numbers and,
// when they differ, moves the hand-off list into a buffer with room for the
// blob of a firmware file and appends the blob as a GUID-extension record.
#include "core/hand_off_refresh.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "common/hand_off_list.h"
#include "common/table_pointers.h"
#include "diag/print.h"
#include "efi/hob.h"
#include "efi/pe.h"
#include "efi/protocol/firmware_volume2.h"
#include "memory/gcd.h"

namespace {

// The identity number is spelled by these bytes of an IdentityRecord.
constexpr UINTN kIdentityDigitOffsets[] = {38, 39, 41, 42};

// The first blob length field past the last one read.
constexpr UINTN kBlobHeaderSize = kBlobLengthOffsetB + sizeof(UINT32);

// A signature may sit at most this far into the window: the record behind
// it must lie inside the window too.
constexpr UINT64 kLastSignatureOffset = kFlashWindowSize - sizeof(EFI_GUID) - kIdentityRecordSize;
static_assert(kLastSignatureOffset % 4 == 0, "the scan steps by 4 bytes");

// The data of a GUID-extension record when it holds at least `size` bytes.
const UINT8* GuidHobDataOf(const EFI_GUID& name, UINTN size) {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&name, HandOffList);
  if (hob == nullptr || GuidHobDataSize(hob) < size) return nullptr;
  return static_cast<const UINT8*>(GuidHobData(hob));
}

// Whether every byte of [base, base + length) is memory the GCD knows of,
// so that a window named by the hand-off list is read only where something
// answers.
bool WindowIsMapped(UINT64 base, UINT64 length) {
  UINT64 end = 0;
  if (!AddFits(base, length, &end)) return false;
  for (UINT64 at = base; at < end;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    if (GetMemorySpaceDescriptor(at, &d) != EFI_SUCCESS || d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      return false;
    }
    UINT64 next = 0;
    if (!AddFits(d.BaseAddress, d.Length, &next) || next <= at) return true;  // reaches the top of the space
    at = next;
  }
  return true;
}

// The record behind the highest signature in the window, or null.
const UINT8* FindFlashIdentityRecord(UINT64 window) {
  if (!WindowIsMapped(window, kFlashWindowSize)) return nullptr;
  const UINT32 first_word = LoadField<UINT32>(&kIdentitySignatureGuid);
  for (UINT64 offset = kLastSignatureOffset + 4; offset != 0;) {
    offset -= 4;
    const UINT8* at = AddressToPointer<const UINT8>(window + offset);
    if (LoadField<UINT32>(at) != first_word) continue;
    if (CompareBytes(at, &kIdentitySignatureGuid, sizeof(EFI_GUID)) == 0) return at + sizeof(EFI_GUID);
  }
  return nullptr;
}

// The length of the list up to and including its end record.
UINT64 HandOffListLength(const VOID* list, UINT64* end_offset) {
  const UINT64 start = PointerToAddress(list);
  const EFI_HOB_GENERIC_HEADER* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
  while (!IsEndOfHobList(hob)) hob = NextHob(hob);
  *end_offset = PointerToAddress(hob) - start;
  return *end_offset + hob->HobLength;
}

// Retires every blob record of the list: its type becomes one readers skip.
void RetireBlobRecords(VOID* list) {
  for (EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kBlobHobGuid, list); hob != nullptr;
       hob = FindGuidHob(&kBlobHobGuid, list)) {
    hob->Header.HobType = EFI_HOB_TYPE_UNUSED;
  }
}

// Points the first HOB_LIST_GUID entry of the configuration table at `list`,
// in place: the table's checksum does not cover the entries.
void RepointHobListTable(EFI_SYSTEM_TABLE* system_table, VOID* list) {
  if (system_table == nullptr || system_table->ConfigurationTable == nullptr) return;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE& entry = system_table->ConfigurationTable[i];
    if (CompareGuid(&entry.VendorGuid, &HOB_LIST_GUID)) {
      entry.VendorTable = list;
      return;
    }
  }
}

}  // namespace

UINT32 IdentityNumberOf(const UINT8* IdentityRecord) {
  CHAR16 text[sizeof kIdentityDigitOffsets / sizeof kIdentityDigitOffsets[0] + 1] = {};
  for (UINTN i = 0; i < sizeof kIdentityDigitOffsets / sizeof kIdentityDigitOffsets[0]; ++i) {
    text[i] = IdentityRecord[kIdentityDigitOffsets[i]];
  }
  UINT64 value = 0;
  (void)ParseDecimalText(text, nullptr, &value);
  return static_cast<UINT32>(value);
}

EFI_STATUS ReadFirmwareFileSection(const EFI_GUID* File, EFI_SECTION_TYPE Type, VOID** Buffer, UINTN* Size) {
  if (BootServices == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = BootServices->LocateHandleBuffer(
      ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && status != EFI_SUCCESS; ++i) {
    VOID* interface = nullptr;
    if (BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                     &interface) != EFI_SUCCESS) {
      continue;
    }
    auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
    VOID* data = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (volume->ReadSection(volume, File, Type, 0, &data, &size, &authentication) == EFI_SUCCESS) {
      *Buffer = data;
      *Size = size;
      status = EFI_SUCCESS;
    }
  }
  (void)BootServices->FreePool(handles);
  return status;
}

UINT32 FlashIdentityNumber(UINT64 Window) {
  if (Window != 0) {
    const UINT8* record = FindFlashIdentityRecord(Window);
    return record != nullptr ? IdentityNumberOf(record) : 0;
  }
  VOID* section = nullptr;
  UINTN size = 0;
  if (ReadFirmwareFileSection(&kIdentityFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, &section, &size) != EFI_SUCCESS) {
    return 0;
  }
  // The record follows the sub-type GUID; a shorter section holds none.
  const UINT32 number = size >= sizeof(EFI_GUID) + kIdentityRecordSize
                            ? IdentityNumberOf(static_cast<const UINT8*>(section) + sizeof(EFI_GUID))
                            : 0;
  (void)BootServices->FreePool(section);
  return number;
}

BOOLEAN IdentityNumbersMatch() {
  const UINT8* handed_over = GuidHobDataOf(kIdentityHobGuid, kIdentityRecordSize);
  const UINT32 a = handed_over != nullptr ? IdentityNumberOf(handed_over) : 0;
  const UINT8* window = GuidHobDataOf(kFlashWindowHobGuid, sizeof(UINT64));
  const UINT32 b = window != nullptr ? FlashIdentityNumber(LoadField<UINT64>(window)) : 0;
  return a == b;
}

EFI_STATUS EFIAPI RefreshHandOffData(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;

  // Asked for by an identity record with its flag set, or, without one, by
  // a boot in recovery mode. A record too short to hold the flag asks for
  // nothing.
  if (FindGuidHob(&kIdentityHobGuid, HandOffList) != nullptr) {
    const UINT8* identity = GuidHobDataOf(kIdentityHobGuid, kRefreshFlagOffset + 1);
    if (identity == nullptr || identity[kRefreshFlagOffset] != 1) return EFI_SUCCESS;
  } else if (PhitOf(HandOffList)->BootMode != BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }
  if (IdentityNumbersMatch()) return EFI_SUCCESS;

  VOID* section = nullptr;
  UINTN section_size = 0;
  EFI_STATUS status = ReadFirmwareFileSection(&kBlobFileGuid, EFI_SECTION_RAW, &section, &section_size);
  if (EFI_ERROR(status)) return status;
  // The blob states its own length; a section too short to hold the fields,
  // or shorter than the length they give, holds no blob. A longer section
  // gives its first D bytes.
  const UINT8* blob = static_cast<const UINT8*>(section);
  const UINT64 blob_length = section_size >= kBlobHeaderSize ? UINT64(LoadField<UINT32>(blob + kBlobLengthOffsetA)) +
                                                                   LoadField<UINT32>(blob + kBlobLengthOffsetB)
                                                             : ~UINT64{0};
  if (blob_length > section_size) {
    (void)bs->FreePool(section);
    return EFI_VOLUME_CORRUPTED;
  }

  UINT64 end_offset = 0;
  VOID* old_list = HandOffList;
  const UINT64 list_length = HandOffListLength(old_list, &end_offset);
  const UINT64 record_length = AlignUp(blob_length + sizeof(EFI_HOB_GUID_TYPE), 8);
  // The record is rounded to 8 bytes and followed by a new end record; the
  // buffer holds both wherever the old end record stood.
  const UINT64 new_size = Max(blob_length + list_length + sizeof(EFI_HOB_GUID_TYPE),
                              end_offset + record_length + sizeof(EFI_HOB_GENERIC_HEADER));
  VOID* new_list = nullptr;
  status = bs->AllocatePool(EfiBootServicesData, new_size, &new_list);
  if (EFI_ERROR(status)) {
    (void)bs->FreePool(section);
    return status;
  }
  FillZero(new_list, new_size);

  RetireBlobRecords(old_list);
  CopyMem(new_list, old_list, list_length);
  RepointHobListTable(SystemTable, new_list);
  HandOffList = new_list;

  if (record_length <= kMaxBlobRecordLength) {
    auto* record = AddressToPointer<EFI_HOB_GUID_TYPE>(PointerToAddress(new_list) + end_offset);
    record->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    record->Header.HobLength = static_cast<UINT16>(record_length);
    record->Header.Reserved = 0;
    record->Name = kBlobHobGuid;
    CopyMem(record + 1, blob, blob_length);
    auto* end = static_cast<EFI_HOB_GENERIC_HEADER*>(NextHob(record));
    end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    end->Reserved = 0;
  }

  (void)bs->FreePool(section);
  FillZero(old_list, list_length);
  return EFI_SUCCESS;
}
