// Time stamps of the hand-over to the OS loader in the firmware basic boot
// performance table, which a platform driver prepares and announces through
// the volatile variable "FPDT_Volatile".
//
// Rules: no lock (boot services run on one processor); nothing is reported;
// only the four stamp fields of the table are ever written.
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID kFpdtVariableGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
inline constexpr UINT32 kFbptSignature = 0x54504246;  // "FBPT"
inline constexpr UINT16 kFirmwareBasicBootRecordType = 2;

enum BootEvent : UINT32 {
  kBootEventOsLoaderLoadImageStart = 0,
  kBootEventOsLoaderStartImageStart = 1,
  kBootEventExitBootServicesEntry = 2,
  kBootEventExitBootServicesExit = 3,
};

// Owned by the platform driver; the core reads TableAddress and TimeScale.
struct PerformancePointerRecord {
  UINT64 Reserved;
  UINT64 TableAddress;
  UINT64 TimeScale;
};
static_assert(sizeof(PerformancePointerRecord) == 24);

// The table header and the firmware basic boot performance record.
struct BootPerformanceTable {
  UINT32 Signature;
  UINT32 Length;
  UINT16 PerformanceRecordType;
  UINT8 RecordLength;
  UINT8 Revision;
  UINT32 Reserved;
  UINT64 ResetEnd;
  UINT64 OsLoaderLoadImageStart;
  UINT64 OsLoaderStartImageStart;
  UINT64 ExitBootServicesEntry;
  UINT64 ExitBootServicesExit;
};
static_assert(sizeof(BootPerformanceTable) == 56);
static_assert(offsetof(BootPerformanceTable, PerformanceRecordType) == 8);
static_assert(offsetof(BootPerformanceTable, RecordLength) == 10);
static_assert(offsetof(BootPerformanceTable, ResetEnd) == 16);
static_assert(offsetof(BootPerformanceTable, OsLoaderLoadImageStart) == 24);
static_assert(offsetof(BootPerformanceTable, OsLoaderStartImageStart) == 32);
static_assert(offsetof(BootPerformanceTable, ExitBootServicesEntry) == 40);
static_assert(offsetof(BootPerformanceTable, ExitBootServicesExit) == 48);

// The address read from the variable; 0 until found.
extern UINT64 PerformancePointerAddress;

// Stamps the field of `event` with the time-stamp counter scaled to
// nanoseconds; any other event value, or a table not found or not valid,
// leaves everything untouched.
void RecordBootEvent(UINT32 event);
