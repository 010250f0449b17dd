// What the integration drivers record and how the test finds it: each driver
// installs its results struct as the interface of kDriverResultsGuid, and
// the test reads it back with LocateProtocol.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID kDriverResultsGuid = MakeGuid("6F3B2C1A-9D4E-4B8F-A1C2-3D4E5F607182");
// The protocol the well-behaved driver installs, uses and removes again.
inline constexpr EFI_GUID kDriverOwnProtocolGuid = MakeGuid("0B8E5D2C-7A1F-4C3E-9B6D-5E4F3A2B1C0D");
// The configuration table the well-behaved driver publishes.
inline constexpr EFI_GUID kDriverTableGuid = MakeGuid("A4C1E7B2-3F5D-4E6A-8B9C-0D1E2F3A4B5C");
// The event group the well-behaved driver creates two members of.
inline constexpr EFI_GUID kDriverGroupGuid = MakeGuid("5D7E9F1A-2B3C-4D5E-8F90-A1B2C3D4E5F6");
// A GUID nobody installs.
inline constexpr EFI_GUID kNobodyGuid = MakeGuid("C0FFEE00-1234-4567-89AB-CDEF01234567");

inline constexpr UINT64 kResultsSignature = Tag64("drvr");
inline constexpr UINT32 kMaxSteps = 64;
inline constexpr UINT32 kMaxValues = 32;

struct DriverResults {
  UINT64 Signature;
  UINT32 StepsRun;    // how many Status entries the driver filled
  UINT32 Mismatches;  // steps whose status differed from the driver's own expectation
  EFI_STATUS Status[kMaxSteps];
  UINT64 Value[kMaxValues];
};
static_assert(offsetof(DriverResults, Status) == 16);
static_assert(sizeof(DriverResults) == 16 + 8 * (kMaxSteps + kMaxValues));

// Steps of the well-behaved driver, in the order it runs them.
enum GoodStep : UINT32 {
  kPoolAllocate,
  kPoolFree,
  kPagesAllocate,
  kMapSizeQuery,
  kMapBufferAllocate,
  kMapRead,
  kMapBufferFree,
  kPagesFree,
  kEventCreate,
  kEventSignal,
  kEventClose,
  kGroupCreateFirst,
  kGroupCreateSecond,
  kGroupSignal,
  kGroupCloseFirst,
  kGroupCloseSecond,
  kProtocolInstall,
  kProtocolHandle,
  kProtocolLocate,
  kHandleBufferLocate,
  kHandleBufferFree,
  kProtocolOpen,
  kProtocolOpenAgain,
  kProtocolClose,
  kProtocolCloseAgain,
  kProtocolUninstall,
  kHandleAfterUninstall,
  kLocateAfterUninstall,
  kConfigTableInstall,
  kSpaceDescriptorGet,
  kMonotonicCount,
  kRtGetTime,
  kRtGetVariable,
  kRtResetSystem,
  kGoodStepCount
};
static_assert(kGoodStepCount <= kMaxSteps);

// Observations of the well-behaved driver that the test checks against the
// core's own state.
enum GoodValue : UINT32 {
  kPoolAddress,
  kPoolPattern,  // the first 8 bytes after SetMem filled the block
  kPageAddress,
  kPageMapType,   // type of the map descriptor that covers the pages, ~0 if none
  kPageMapPages,  // page count of that descriptor
  kMapDescriptorSize,
  kMapEntries,
  kOldTpl,  // what RaiseTPL returned
  kNotifyCountRaised,
  kNotifyCountRestored,
  kNotifyTpl,  // the level the notify function saw
  kGroupFirstCount,
  kGroupSecondCount,
  kOwnInterface,  // address of the driver's own protocol interface
  kOwnHandle,
  kHandleInterface,
  kLocateInterface,
  kHandleBufferCount,
  kHandleBufferFirst,
  kOpenInterface,
  kOpenAgainInterface,
  kTableFound,  // VendorTable found for kDriverTableGuid in the walk, or 0
  kTableAddress,
  kDxeServices,  // VendorTable of the DXE services GUID, or 0
  kSpaceProbe,
  kSpaceBase,
  kSpaceLength,
  kSpaceType,
  kCopyResult,  // 8 bytes after an overlapping CopyMem
  kGoodValueCount
};
static_assert(kGoodValueCount <= kMaxValues);

// Steps of the driver that passes bad arguments.
enum BadStep : UINT32 {
  kBadPoolType,
  kBadPoolReservedType,
  kBadPoolNullBuffer,
  kBadFreePoolNull,
  kBadFreePoolForeign,
  kBadPagesAllocType,
  kBadPagesMemoryType,
  kBadPagesNull,
  kBadPagesGood,  // a real allocation for the next two
  kBadFreePagesUnaligned,
  kBadFreePagesGood,
  kBadFreePagesNowhere,
  kBadMapNullSize,
  kBadMapNullBuffer,
  kBadEventNullOut,
  kBadEventType,
  kBadEventTpl,
  kBadEventNullNotify,
  kBadSignalBogus,
  kBadCloseBogus,
  kBadCheckNull,
  kBadInstallNullHandle,
  kBadInstallNullGuid,
  kBadInstallType,
  kBadInstallOnBogus,
  kBadHandleBogus,
  kBadHandleNullOut,
  kBadHandleUnknownGuid,
  kBadLocateNullOut,
  kBadLocateNullGuid,
  kBadLocateUnknown,
  kBadHandleBufferNullCount,
  kBadHandleBufferUnknown,
  kBadOpenBogus,
  kBadOpenZeroAttributes,
  kBadOpenByDriverNoAgent,
  kBadCloseProtocolBogus,
  kBadUninstallBogus,
  kBadUninstallNotThere,
  kBadConfigNullGuid,
  kBadConfigRemoveMissing,
  kBadSpaceNullDescriptor,
  kBadStepCount
};
static_assert(kBadStepCount <= kMaxSteps);
