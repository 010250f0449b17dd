/*
 * Takes control at the image entry, keeps the handle and the service tables in globals, then runs
 * DriverMain and undoes registered work if that fails. The helpers below work through the same
 * globals: the hand-off list is found through the configuration table lookup, which reads
 * SystemTable. AllocateZeroPool and InstallProtocol use BootServices without a check, so they may
 * be called only after DriverEntry has set it and before it is cleared.
 */
#include "drivers/lib/driver.h"

#include "drivers/lib/crc32.h"

constinit EFI_HANDLE ImageHandle = nullptr;
constinit EFI_SYSTEM_TABLE* SystemTable = nullptr;
constinit EFI_BOOT_SERVICES* BootServices = nullptr;
constinit EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;

namespace {
constinit VOID (*g_failure_hooks[kMaximumFailureHooks])() = {};
constinit UINTN g_failure_hook_count = 0;
}  // namespace

VOID OnDriverFailure(VOID (*undo)()) {
  // Once the array is full a further hook is not kept, and the caller is not told.
  if (g_failure_hook_count < kMaximumFailureHooks) g_failure_hooks[g_failure_hook_count++] = undo;
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* Table) {
  // Tested before the globals are written, so a refused call leaves them as they were.
  if (Table == nullptr || Table->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  ImageHandle = Image;
  SystemTable = Table;
  BootServices = Table->BootServices;
  RuntimeServices = Table->RuntimeServices;
  const EFI_STATUS status = DriverMain(Image);
  // The hooks run before the failure is returned, while BootServices is still usable. The count
  // drops before each call, so a hook runs at most once.
  if (EFI_ERROR(status)) {
    while (g_failure_hook_count != 0) g_failure_hooks[--g_failure_hook_count]();
  }
  return status;
}

VOID* FindConfigurationTable(const EFI_GUID& guid) {
  if (SystemTable == nullptr || SystemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; i++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

const VOID* FindGuidHobData(const EFI_GUID& name, UINTN* size) {
  // The core checked the list before publishing it; the walk still stops at
  // a record too short to move on, so a damaged list cannot hold it forever.
  const auto* hob = static_cast<const UINT8*>(FindConfigurationTable(HOB_LIST_GUID));
  if (hob == nullptr) return nullptr;
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // Records start on 8-byte boundaries: a length of 20 would misalign the next header, so the
    // walk ends as if the record were absent.
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || header->HobLength % 8 != 0) return nullptr;
    // The length test comes first so that Name is read only when the record is long enough to hold
    // it.
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (CompareGuid(&guid_hob->Name, &name)) {
        if (size != nullptr) *size = GuidHobDataSize(guid_hob);
        return GuidHobData(guid_hob);
      }
    }
    hob += header->HobLength;
  }
}

VOID* AllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(type, size, &buffer))) return nullptr;
  BootServices->SetMem(buffer, size, 0);
  return buffer;
}

EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface) {
  return BootServices->InstallProtocolInterface(handle, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, interface);
}

VOID UpdateTableCrc(EFI_TABLE_HEADER* header) {
  // The CRC covers HeaderSize bytes including this field, which must count as zero during the
  // calculation.
  header->CRC32 = 0;
  UINT32 crc = 0;
  if (BootServices != nullptr && BootServices->CalculateCrc32 != nullptr &&
      BootServices->CalculateCrc32(header, header->HeaderSize, &crc) == EFI_SUCCESS) {
    header->CRC32 = crc;
    return;
  }
  header->CRC32 = Crc32(header, header->HeaderSize);
}
