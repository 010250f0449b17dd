// What a test tells the probe image to do, and what the probe reports back:
// the test installs this record as a protocol, and the probe finds it with
// LocateProtocol when it starts. Shared by the probe (PE32+) and the tests.
#pragma once

#include "efi/base.h"

struct EFI_SYSTEM_TABLE;

inline constexpr EFI_GUID kProbeControlGuid = MakeGuid("6F1C2A3B-8E4D-4B5A-9C7E-1D2F3A4B5C6D");

enum ProbeAction : UINT32 {
  kProbeReturn = 0,    // return ReturnStatus from the entry point
  kProbeExit = 1,      // call Exit(ExitStatus, ExitData) from Depth nested calls
  kProbeCallback = 2,  // return what Callback returns
};

struct ProbeControl;
typedef EFI_STATUS(EFIAPI* ProbeCallback)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                         ProbeControl* Control);

struct ProbeControl {
  // Set by the test.
  UINT32 Action;
  UINT32 Depth;
  EFI_STATUS ReturnStatus;
  EFI_STATUS ExitStatus;
  UINT64 ExitDataSize;
  CHAR16* ExitData;
  ProbeCallback Callback;
  UINT8 SetUnload;  // 1: the entry point installs the probe's Unload function
  EFI_STATUS UnloadStatus;
  // Set by the probe.
  UINT32 Entries;
  UINT32 UnloadCalls;
  EFI_HANDLE LastImageHandle;
  EFI_SYSTEM_TABLE* LastSystemTable;
  UINT32 DeepestDepth;   // depth reached before Exit was called
  EFI_STATUS ExitResult;  // what Exit returned, when it returned
};
