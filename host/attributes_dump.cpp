/*
 * Finds the memory attributes table by its GUID among the system table's configuration entries and
 * prints its descriptors through PrintMemoryDescriptor. It reads the live tables and changes
 * nothing, so it can run at a point where the core has built no system table.
 */
#include "host/attributes_dump.h"

#include <cinttypes>

#include "common/table_pointers.h"
#include "efi/memory_attributes_table.h"
#include "host/gcd_dump.h"

namespace host {

void PrintMemoryAttributesTable(std::FILE* out) {
  const EFI_MEMORY_ATTRIBUTES_TABLE* table = nullptr;
  if (SystemTable != nullptr && SystemTable->ConfigurationTable != nullptr) {
    for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE& entry = SystemTable->ConfigurationTable[i];
      if (CompareGuid(&entry.VendorGuid, &EFI_MEMORY_ATTRIBUTES_TABLE_GUID)) {
        // The search goes on after a match, so the last of several entries would win.
        table = static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(entry.VendorTable);
      }
    }
  }
  if (table == nullptr) {
    std::fprintf(out, "Memory attributes table: not published\n");
    return;
  }
  // The entry the core installs just before it reads the map for the first table.
  if (reinterpret_cast<UINTN>(table) == ~UINTN{0}) {
    std::fprintf(out, "Memory attributes table: placeholder only\n");
    return;
  }
  std::fprintf(out, "Memory attributes table (version %" PRIu32 ", %" PRIu32 " entries of %" PRIu32 " bytes):\n",
               table->Version, table->NumberOfEntries, table->DescriptorSize);
  // A larger DescriptorSize is accepted and used as the stride; a smaller one could not hold the
  // fields read below.
  if (table->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(table + 1);
  for (UINT32 i = 0; i < table->NumberOfEntries; ++i) {
    // Stepping by the table's own size matters: with 48-byte entries, entry 2 starts at byte 96,
    // whatever the structure's size here.
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + UINT64(i) * table->DescriptorSize);
    // Read-only is tested first, so an entry with both attributes is noted as code.
    const char* note = (d->Attribute & EFI_MEMORY_RO) != 0   ? " code (read-only)"
                       : (d->Attribute & EFI_MEMORY_XP) != 0 ? " data (no-execute)"
                                                             : "";
    PrintMemoryDescriptor(out, d, note);
  }
}

}  // namespace host
