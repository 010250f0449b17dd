// Status code reporting through the status-code protocol, when one exists.
//
// Rules:
//   - ReportStatus may be called at any level; ReportProgressWithHandle never
//     allocates above TPL_NOTIFY;
//   - reports made before a status-code driver installed its protocol, or
//     while the protocol database is locked, are dropped (EFI_UNSUPPORTED);
//   - the protocol is looked up until found, then kept for good.
#pragma once

#include "efi/base.h"
#include "efi/protocol/status_code.h"

// The values the core reports.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE_PC_ENTRY_POINT = 0x03041000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE_EC_NO_ARCH = 0x03041000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE_PC_HANDOFF_TO_NEXT = 0x03041001;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN = 0x03040002;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE_PC_INIT_END = 0x03040003;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_BS_PC_EXIT_BOOT_SERVICES = 0x03101019;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC = 0x03111000;

// The extended data block of a progress report: the header and 8 bytes of data.
struct StatusCodeHandleData {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Data[8];
};
static_assert(sizeof(StatusCodeHandleData) == 28);
static_assert(offsetof(StatusCodeHandleData, Data) == 20);

// The protocol once found; never cleared.
extern EFI_STATUS_CODE_PROTOCOL* StatusCodeProtocolCache;

// Reports one code to the status-code protocol. The instance passed on is
// always 0. EFI_UNSUPPORTED for a type other than progress, error or debug,
// or when no protocol can be found.
EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                        const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);

// Reports a progress code with 8 bytes of extended data (in practice a
// handle) under DataGuid, or the specific-data GUID when DataGuid is null.
// A null CallerId stands for the core's own file GUID.
EFI_STATUS ReportProgressWithHandle(EFI_STATUS_CODE_VALUE Value, const EFI_GUID* CallerId, const EFI_GUID* DataGuid,
                                    const VOID* Data);
// The common case: the core as caller, the handle as data.
inline EFI_STATUS ReportProgressWithHandle(EFI_STATUS_CODE_VALUE Value, EFI_HANDLE Handle) {
  return ReportProgressWithHandle(Value, nullptr, nullptr, &Handle);
}

// Observer of every accepted report, whether or not a protocol takes it; the
// host runner sets it to print codes as they are reported. Null by default.
typedef void (*StatusCodeObserver)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);
extern StatusCodeObserver StatusCodeWatcher;
