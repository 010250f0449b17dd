// The configuration table of the system table: (GUID, pointer) pairs in an
// array of runtime-services-data pool that grows 16 entries at a time.
#include "base/memory_routines.h"
#include "core/service_tables.h"
#include "event/event.h"
#include "memory/memory.h"

constinit UINT64 ConfigTableCapacity = 0;

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (SystemTable == nullptr) return EFI_NOT_READY;
  // The caller may pass the GUID stored in the entry being removed, which the
  // removal overwrites: the group signalled at the end is that of this copy.
  const EFI_GUID name = *Guid;

  EFI_CONFIGURATION_TABLE* entries = SystemTable->ConfigurationTable;
  const UINTN count = SystemTable->NumberOfTableEntries;
  UINTN index = 0;
  while (index < count && !CompareGuid(&entries[index].VendorGuid, &name)) ++index;

  if (index < count) {
    if (Table != nullptr) {
      // Replacing a pointer leaves the system table itself as it was.
      entries[index].VendorTable = Table;
    } else {
      CopyMem(&entries[index], &entries[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      SystemTable->NumberOfTableEntries = count - 1;
      (void)RecomputeTableCrc(&SystemTable->Hdr);
    }
  } else {
    if (Table == nullptr) return EFI_NOT_FOUND;
    if ((count + 1) * sizeof(EFI_CONFIGURATION_TABLE) > ConfigTableCapacity) {
      const UINT64 capacity = ConfigTableCapacity + kConfigTableGrowth;
      VOID* grown = nullptr;
      if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, capacity, &grown)) || grown == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (count != 0) CopyMem(grown, entries, count * sizeof(EFI_CONFIGURATION_TABLE));
      SystemTable->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(grown);
      if (entries != nullptr) (void)FreePool(entries);
      entries = SystemTable->ConfigurationTable;
      ConfigTableCapacity = capacity;
    }
    entries[count].VendorGuid = name;
    entries[count].VendorTable = Table;
    SystemTable->NumberOfTableEntries = count + 1;
    (void)RecomputeTableCrc(&SystemTable->Hdr);
  }

  // The group's notifications see the finished table and checksum.
  SignalEventGroup(&name);
  return EFI_SUCCESS;
}
