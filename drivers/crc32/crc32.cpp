// CalculateCrc32 for the boot services table, and the table checksums that
// could not be computed before it was there.
#include "drivers/lib/crc32.h"
#include "drivers/lib/driver.h"

namespace {

EFI_STATUS EFIAPI CalculateCrc32(VOID* Data, UINTN DataSize, UINT32* CrcOut) {
  if (Data == nullptr || DataSize == 0 || CrcOut == nullptr) return EFI_INVALID_PARAMETER;
  *CrcOut = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  BootServices->CalculateCrc32 = CalculateCrc32;
  UpdateTableCrc(&BootServices->Hdr);
  UpdateTableCrc(&RuntimeServices->Hdr);
  if (auto* dxe = static_cast<EFI_TABLE_HEADER*>(FindConfigurationTable(DXE_SERVICES_TABLE_GUID))) {
    UpdateTableCrc(dxe);
  }
  // The system table last: its checksum does not cover the others, but it
  // is the one a reader checks first.
  UpdateTableCrc(&SystemTable->Hdr);
  return EFI_SUCCESS;
}
