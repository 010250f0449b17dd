// The end of both integration drivers' entry points: the results struct is
// published for the test, and the entry succeeds only if every expected step
// ran and matched the driver's own expectation.
#pragma once

#include "efi/tables.h"
#include "tests/integration/images/driver_results.h"

inline EFI_STATUS PublishDriverResults(EFI_BOOT_SERVICES* bs, DriverResults* results, UINT32 expected_steps) {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = kDriverResultsGuid;
  const EFI_STATUS published = bs->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, results);
  if (EFI_ERROR(published)) return published;
  return (results->Mismatches == 0 && results->StepsRun == expected_steps) ? EFI_SUCCESS : EFI_ABORTED;
}
