// Variables in memory: GetVariable, GetNextVariableName, SetVariable (given
// to the runtime services table by the variable write driver) and
// QueryVariableInfo, for boot services and after ExitBootServices.
//
// The store is one block of this runtime image's data: records packed one
// after the other in the order the variables were created, each a header,
// the name (UCS-2, NUL included) and the data, padded to 8 bytes. A record
// holds offsets only, so the store needs no conversion when the operating
// system moves runtime memory. Deleting a variable closes the gap.
//
// Rules:
//   - after ExitBootServices only variables with runtime access exist for
//     the caller, and only non-volatile runtime variables can be written;
//   - during boot services the services run at TPL_NOTIFY, so that an event
//     notification cannot see a half-written store;
//   - authenticated writes are not supported (EFI_UNSUPPORTED).
#include "base/memory_routines.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/lib/text.h"
#include "drivers/variable/variable_store.h"
#include "efi/protocol/arch.h"
#include "efi/variable.h"

namespace {

struct VariableRecord {
  UINT32 Attributes;
  UINT32 NameSize;  // bytes, NUL included
  UINT32 DataSize;
  UINT32 Reserved;
  EFI_GUID Vendor;
  // CHAR16 Name[NameSize / 2]; UINT8 Data[DataSize]; padding to 8 bytes
};
static_assert(sizeof(VariableRecord) == 32);

constexpr UINT32 kAccessMask =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuthenticatedMask = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kKnownMask =
    kAccessMask | EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticatedMask | EFI_VARIABLE_APPEND_WRITE;
// Longest name looked at, in characters (NUL included): a longer one cannot fit.
constexpr UINTN kMaximumNameCharacters = kMaximumVariableSize / sizeof(CHAR16);

alignas(8) constinit UINT8 g_store[kVariableStoreSize] = {};
constinit UINT64 g_used = 0;  // bytes of records at the start of g_store

UINT64 RecordSize(UINT64 name_size, UINT64 data_size) {
  return (sizeof(VariableRecord) + name_size + data_size + 7) & ~UINT64(7);
}

VariableRecord* RecordAt(UINT64 offset) { return reinterpret_cast<VariableRecord*>(g_store + offset); }
UINT64 RecordSize(const VariableRecord* r) { return RecordSize(r->NameSize, r->DataSize); }
CHAR16* NameOf(VariableRecord* r) { return reinterpret_cast<CHAR16*>(r + 1); }
UINT8* DataOf(VariableRecord* r) { return reinterpret_cast<UINT8*>(r + 1) + r->NameSize; }

bool Visible(const VariableRecord* r) { return !AtRuntime() || (r->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

// Bytes of a caller's name, NUL included; 0 when no NUL comes within the limit.
UINT64 NameBytes(const CHAR16* name) {
  const UINTN length = Ucs2Length(name, kMaximumNameCharacters);
  return length == kMaximumNameCharacters ? 0 : (length + 1) * sizeof(CHAR16);
}

bool SameName(VariableRecord* r, const CHAR16* name, UINT64 name_bytes, const EFI_GUID* vendor) {
  return r->NameSize == name_bytes && CompareGuid(&r->Vendor, vendor) && CompareBytes(NameOf(r), name, name_bytes) == 0;
}

// Offset of the visible record named (name, vendor), or g_used when none.
UINT64 FindRecord(const CHAR16* name, UINT64 name_bytes, const EFI_GUID* vendor) {
  for (UINT64 at = 0; at < g_used; at += RecordSize(RecordAt(at))) {
    VariableRecord* r = RecordAt(at);
    if (SameName(r, name, name_bytes, vendor)) return at;
  }
  return g_used;
}

VOID RemoveRecord(UINT64 at) {
  const UINT64 size = RecordSize(RecordAt(at));
  CopyMem(g_store + at, g_store + at + size, g_used - at - size);
  g_used -= size;
  FillZero(g_store + g_used, size);
}

// Appends a record; the caller checked that it fits. `first` and `second`
// are the data, one after the other (the second for appended writes).
VOID AppendRecord(const CHAR16* name, UINT64 name_bytes, const EFI_GUID* vendor, UINT32 attributes, const VOID* first,
                  UINT64 first_size, const VOID* second, UINT64 second_size) {
  VariableRecord* r = RecordAt(g_used);
  r->Attributes = attributes;
  r->NameSize = UINT32(name_bytes);
  r->DataSize = UINT32(first_size + second_size);
  r->Reserved = 0;
  r->Vendor = *vendor;
  CopyMem(NameOf(r), name, name_bytes);
  CopyMem(DataOf(r), first, first_size);
  CopyMem(DataOf(r) + first_size, second, second_size);
  g_used += RecordSize(r);
}

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                              VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 name_bytes = NameBytes(VariableName);
  if (name_bytes <= sizeof(CHAR16)) return EFI_NOT_FOUND;  // no variable has an empty or overlong name
  RuntimeLock lock(TPL_NOTIFY);
  const UINT64 at = FindRecord(VariableName, name_bytes, VendorGuid);
  if (at == g_used || !Visible(RecordAt(at))) return EFI_NOT_FOUND;
  VariableRecord* r = RecordAt(at);
  if (Attributes != nullptr) *Attributes = r->Attributes;
  if (*DataSize < r->DataSize) {
    *DataSize = r->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  CopyMem(Data, DataOf(r), r->DataSize);
  *DataSize = r->DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The name given must end within the buffer the caller says it has.
  const UINTN characters = *VariableNameSize / sizeof(CHAR16);
  const UINTN length = Ucs2Length(VariableName, characters);
  if (length == characters) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  UINT64 at = 0;
  if (length != 0) {
    const UINT64 name_bytes = (length + 1) * sizeof(CHAR16);
    at = FindRecord(VariableName, name_bytes, VendorGuid);
    if (at == g_used || !Visible(RecordAt(at))) return EFI_INVALID_PARAMETER;
    at += RecordSize(RecordAt(at));
  }
  for (; at < g_used; at += RecordSize(RecordAt(at))) {
    VariableRecord* r = RecordAt(at);
    if (!Visible(r)) continue;
    if (*VariableNameSize < r->NameSize) {
      *VariableNameSize = r->NameSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem(VariableName, NameOf(r), r->NameSize);
    *VendorGuid = r->Vendor;
    *VariableNameSize = r->NameSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The checks every write and query makes on the attributes.
EFI_STATUS CheckAttributes(UINT32 attributes, const EFI_GUID* vendor) {
  if ((attributes & ~kKnownMask) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kAuthenticatedMask) != 0) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      ((attributes & kAccessMask) != kAccessMask ||
       (vendor != nullptr && !CompareGuid(vendor, &EFI_HARDWARE_ERROR_VARIABLE)))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 name_bytes = NameBytes(VariableName);
  if (name_bytes <= sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  const bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 attributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Without any access bit, or with no data (unless appending), the write deletes.
  const bool erase = (attributes & kAccessMask) == 0 || (DataSize == 0 && !append);
  if (!erase) {
    const EFI_STATUS status = CheckAttributes(Attributes, VendorGuid);
    if (EFI_ERROR(status)) return status;
    if (AtRuntime() && (attributes & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) !=
                           (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (DataSize > kMaximumVariableSize || name_bytes + DataSize > kMaximumVariableSize) return EFI_INVALID_PARAMETER;
  if (append && DataSize == 0) return EFI_SUCCESS;  // appending nothing changes nothing

  RuntimeLock lock(TPL_NOTIFY);
  const UINT64 at = FindRecord(VariableName, name_bytes, VendorGuid);
  if (at == g_used) {
    if (erase) return EFI_NOT_FOUND;
    if (RecordSize(name_bytes, DataSize) > kVariableStoreSize - g_used) return EFI_OUT_OF_RESOURCES;
    AppendRecord(VariableName, name_bytes, VendorGuid, attributes, Data, DataSize, nullptr, 0);
    return EFI_SUCCESS;
  }
  VariableRecord* r = RecordAt(at);
  if (!Visible(r)) return erase ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  if (erase) {
    // At runtime, only variables that can be written then can be deleted.
    if (AtRuntime() && (r->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    RemoveRecord(at);
    return EFI_SUCCESS;
  }
  if (r->Attributes != attributes) return EFI_INVALID_PARAMETER;
  if (!append && r->DataSize == DataSize) {
    CopyMem(DataOf(r), Data, DataSize);
    return EFI_SUCCESS;
  }
  const UINT64 new_size = append ? UINT64(r->DataSize) + DataSize : DataSize;
  if (name_bytes + new_size > kMaximumVariableSize) return EFI_INVALID_PARAMETER;
  // The new record goes to the end; the old one leaves after it is written,
  // so the room needed is that of the new record beside the old.
  if (RecordSize(name_bytes, new_size) > kVariableStoreSize - g_used) return EFI_OUT_OF_RESOURCES;
  AppendRecord(VariableName, name_bytes, VendorGuid, attributes, append ? DataOf(r) : Data,
               append ? r->DataSize : DataSize, append ? Data : nullptr, append ? DataSize : 0);
  RemoveRecord(at);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAccessMask) == 0 || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = CheckAttributes(Attributes, nullptr);
  if (EFI_ERROR(status)) return status;
  if (AtRuntime() && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  RuntimeLock lock(TPL_NOTIFY);
  const UINT64 free = kVariableStoreSize - g_used;
  *MaximumVariableStorageSize = kVariableStoreSize;
  *RemainingVariableStorageSize = free;
  const UINT64 fits = free > sizeof(VariableRecord) ? (free - sizeof(VariableRecord)) & ~UINT64(7) : 0;
  *MaximumVariableSize = fits < kMaximumVariableSize ? fits : kMaximumVariableSize;
  return EFI_SUCCESS;
}

constinit VARIABLE_STORE_WRITE_PROTOCOL g_write = {SetVariable};
// The variable architectural protocol has no members: its presence says
// that GetVariable and GetNextVariableName work.
constinit UINT64 g_variable_arch = 0;

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&VARIABLE_STORE_WRITE_PROTOCOL_GUID), &g_write,
      const_cast<EFI_GUID*>(&EFI_VARIABLE_ARCH_PROTOCOL_GUID), &g_variable_arch, nullptr);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->GetVariable = GetVariable;
  RuntimeServices->GetNextVariableName = GetNextVariableName;
  RuntimeServices->QueryVariableInfo = QueryVariableInfo;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
