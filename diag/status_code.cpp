/*
 * Sends status codes to the observer and then to the protocol, whose pointer is cached by the
 * first successful lookup. The variant with data wraps eight bytes in an extended block, held in
 * pool or on the stack according to the task level, and goes through the plain report. Nothing is
 * queued, so a code reported before the protocol exists reaches the observer alone.
 */
#include "diag/status_code.h"

#include "base/memory_routines.h"
#include "common/table_pointers.h"
#include "diag/stop.h"
#include "event/tpl.h"

constinit EFI_STATUS_CODE_PROTOCOL* StatusCodeProtocolCache = nullptr;
constinit StatusCodeObserver StatusCodeWatcher = nullptr;

EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID* CallerId,
                        EFI_STATUS_CODE_DATA* Data) {
  // The mask drops the severity bits, so EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED from StopStartup
  // still counts as an error code.
  const UINT32 kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (kind != EFI_PROGRESS_CODE && kind != EFI_ERROR_CODE && kind != EFI_DEBUG_CODE) return EFI_UNSUPPORTED;
  if (StatusCodeWatcher != nullptr) StatusCodeWatcher(Type, Value, CallerId, Data);

  if (StatusCodeProtocolCache == nullptr) {
    if (BootServices == nullptr || BootServices->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID* found = nullptr;
    const EFI_STATUS located = BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), nullptr, &found);
    if (EFI_ERROR(located) || found == nullptr) return EFI_UNSUPPORTED;
    StatusCodeProtocolCache = static_cast<EFI_STATUS_CODE_PROTOCOL*>(found);
  }
  return StatusCodeProtocolCache->ReportStatusCode(Type, Value, 0, CallerId, Data);
}

EFI_STATUS ReportProgressWithHandle(EFI_STATUS_CODE_VALUE Value, const EFI_GUID* CallerId, const EFI_GUID* DataGuid,
                                    const VOID* Data) {
  if (BootServices == nullptr || BootServices->AllocatePool == nullptr || BootServices->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // RaiseTPL returns the previous level, so raising and restoring at once is a way to read the
  // current one.
  const EFI_TPL level = RaiseTPL(TPL_HIGH_LEVEL);
  RestoreTPL(level);

  // Pool is out of reach above TPL_NOTIFY: the memory lock sits at that level.
  StatusCodeHandleData on_stack;
  StatusCodeHandleData* block = &on_stack;
  bool from_pool = false;
  if (level <= TPL_NOTIFY) {
    VOID* buffer = nullptr;
    if (!EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(StatusCodeHandleData), &buffer)) &&
        buffer != nullptr) {
      block = static_cast<StatusCodeHandleData*>(buffer);
      from_pool = true;
    }
  }
  FillZero(block, sizeof(*block));
  block->Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size leaves the header out: here it is 8, while HeaderSize is 20.
  block->Header.Size = sizeof(block->Data);
  block->Header.Type = DataGuid != nullptr ? *DataGuid : EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  // Exactly 8 bytes are read from Data, whatever it points to.
  if (Data != nullptr) CopyMem(block->Data, Data, sizeof(block->Data));

  const EFI_STATUS status =
      ReportStatus(EFI_PROGRESS_CODE, Value, 0, CallerId != nullptr ? CallerId : &CoreFileGuid, &block->Header);
  if (from_pool && BootServices != nullptr) BootServices->FreePool(block);
  return status;
}
