#include "core/start.h"

#include "arch/arch.h"
#include "core/hob.h"

void StopStartup(EFI_STATUS, const char* reason) { ArchHalt(reason); }

namespace {

// The list is the only input; nothing may read it before it is proven sound.
void CheckInput(VOID* list) {
  HobListFault fault;
  if (CheckHandOffList(list, &fault) != EFI_SUCCESS) StopStartup(EFI_VOLUME_CORRUPTED, fault.Reason);
  if (FindModuleAllocationHob(list) == nullptr) {
    StopStartup(EFI_NOT_FOUND, "hand-off list has no module allocation record for the core");
  }
  if (FindHobOfType(EFI_HOB_TYPE_CPU, list) == nullptr) {
    StopStartup(EFI_NOT_FOUND, "hand-off list has no CPU record");
  }
}

}  // namespace

void CoreStart(VOID* hand_off_list) {
  CheckInput(hand_off_list);

  // The services that the remaining steps bring up are not built yet.
  ArchHalt("start-up sequence complete as far as it is built");
}
