#include "common/table_pointers.h"

constinit EFI_SYSTEM_TABLE* SystemTable = nullptr;
constinit EFI_BOOT_SERVICES* BootServices = nullptr;
constinit EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
constinit BOOLEAN ExitBootServicesDone = FALSE;

EFI_STATUS RecomputeTableCrc(EFI_TABLE_HEADER* Header) {
  Header->CRC32 = 0;
  if (BootServices == nullptr || BootServices->CalculateCrc32 == nullptr) return EFI_NOT_AVAILABLE_YET;
  UINT32 crc = 0;
  const EFI_STATUS status = BootServices->CalculateCrc32(Header, Header->HeaderSize, &crc);
  // A service that failed may have written anything: only a success counts.
  Header->CRC32 = EFI_ERROR(status) ? 0 : crc;
  return status;
}
