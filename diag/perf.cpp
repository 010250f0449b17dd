/*
 * Turns a boot event into a time stamp in a table owned by a platform driver. RecordBootEvent
 * reaches that table through a cached record address, which it fetches from a runtime variable
 * while no usable record is known. A failed step ends the call silently.
 */
#include "diag/perf.h"

#include "arch/arch.h"
#include "base/util.h"
#include "common/table_pointers.h"

constinit UINT64 PerformancePointerAddress = 0;

namespace {

const PerformancePointerRecord* PointerRecord() {
  return PerformancePointerAddress == 0 ? nullptr
                                        : AddressToPointer<const PerformancePointerRecord>(PerformancePointerAddress);
}

// A zero TimeScale would make each stamp 0, and a zero TableAddress would be followed as a null
// pointer.
bool PointerRecordUsable() {
  const PerformancePointerRecord* r = PointerRecord();
  return r != nullptr && r->TimeScale != 0 && r->TableAddress != 0;
}

// Reads "FPDT_Volatile": four bytes, the 32-bit address of the pointer record.
void ReadPointerVariable() {
  if (RuntimeServices == nullptr || RuntimeServices->GetVariable == nullptr) return;
  static constexpr CHAR16 kName[] = u"FPDT_Volatile";
  UINT32 address = 0;
  UINTN size = sizeof(address);
  const EFI_STATUS status = RuntimeServices->GetVariable(const_cast<CHAR16*>(kName),
                                                         const_cast<EFI_GUID*>(&kFpdtVariableGuid), nullptr, &size,
                                                         &address);
  // A larger variable is refused by the service (buffer too small); a
  // shorter one is not the record's address either.
  if (EFI_ERROR(status) || size != sizeof(address)) return;
  PerformancePointerAddress = address;
}

}  // namespace

void RecordBootEvent(UINT32 event) {
  if (event > kBootEventExitBootServicesExit) return;
  // A record still incomplete is looked up again at the next event, since failure is not
  // remembered.
  if (!PointerRecordUsable()) {
    ReadPointerVariable();
    if (!PointerRecordUsable()) return;
  }
  const PerformancePointerRecord* record = PointerRecord();
  auto* table = AddressToPointer<BootPerformanceTable>(record->TableAddress);
  if (table->Signature != kFbptSignature || table->PerformanceRecordType != kFirmwareBasicBootRecordType) return;

  // Multiplying before dividing keeps the fraction: 3000 ticks at TimeScale 500000 give 1500.
  const UINT64 stamp = ArchReadTsc() * record->TimeScale / 1000000;
  // The order must match BootEvent, whose value is the index: 2 selects ExitBootServicesEntry.
  UINT64* fields[] = {&table->OsLoaderLoadImageStart, &table->OsLoaderStartImageStart, &table->ExitBootServicesEntry,
                      &table->ExitBootServicesExit};
  *fields[event] = stamp;
}
