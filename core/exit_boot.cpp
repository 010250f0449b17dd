// ExitBootServices: the end of the boot-services phase.
#include "arch/arch.h"
#include "base/memory_routines.h"
#include "common/arch_slots.h"
#include "core/service_tables.h"
#include "diag/perf.h"
#include "diag/status_code.h"
#include "diag/stop.h"
#include "event/event.h"
#include "memory/memory_internal.h"

constinit BOOLEAN FirstExitCall = TRUE;

namespace {

bool EndsOnPage(UINT64 address) { return (address & (kPageSize - 1)) == 0; }

// Every range of a runtime type must start and end on a page boundary, or the
// OS could not map it on its own. Called with MapLock held.
bool RuntimeRangesAligned() {
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    if (e->Type >= EfiMaxMemoryType || !TypeBin[e->Type].RuntimeType) continue;
    if (!EndsOnPage(e->Start) || !EndsOnPage(e->End + 1)) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN MapKey) {
  // Decided now: changes made by the exit notifications below do not count.
  const bool key_matches = MapKey == MapKeyCounter;

  if (FirstExitCall) {
    RecordBootEvent(kBootEventExitBootServicesEntry);
    if (TimerArch != nullptr) (void)TimerArch->SetTimerPeriod(TimerArch, 0);
    SignalEventGroup(&EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    FirstExitCall = FALSE;
  }

  AcquirePriorityLock(&MapLock);
  const bool sound = key_matches && RuntimeRangesAligned();
  ReleasePriorityLock(&MapLock);
  if (!sound) {
    SignalEventGroup(&ExitBootServicesFailedGroup);
    return EFI_INVALID_PARAMETER;
  }

  ExitBootServicesDone = TRUE;
  (void)ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_BS_PC_EXIT_BOOT_SERVICES, 0, &CoreFileGuid, nullptr);
  // Without a CPU protocol the core masks interrupts itself: the OS must not
  // be entered with the firmware's timer still able to fire.
  if (CpuArch != nullptr) {
    (void)CpuArch->DisableInterrupt(CpuArch);
  } else {
    ArchDisableInterrupts();
  }

  if (SystemTable != nullptr) {
    SystemTable->BootServices = nullptr;
    SystemTable->ConIn = nullptr;
    SystemTable->ConsoleInHandle = nullptr;
    SystemTable->ConOut = nullptr;
    SystemTable->ConsoleOutHandle = nullptr;
    SystemTable->StdErr = nullptr;
    SystemTable->StandardErrorHandle = nullptr;
    // The checksum still needs the boot services table's CalculateCrc32.
    (void)RecomputeTableCrc(&SystemTable->Hdr);
  }
  FillZero(&BootServicesTable, sizeof(EFI_BOOT_SERVICES));
  RuntimeArch->AtRuntime = TRUE;
  BootServices = nullptr;
  RecordBootEvent(kBootEventExitBootServicesExit);
  return EFI_SUCCESS;
}
