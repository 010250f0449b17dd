/*
 * Reaches configuration space by selecting a register through one port and moving 32 bits through
 * another, and gives I/O BARs their addresses. Narrower accesses are cut from, or merged into, the
 * dword around them. Select and data access are separate steps, so no other selection may come
 * between them. Placing a BAR stops I/O decoding, probes the size, then allocates from the GCD
 * map.
 */
#include "drivers/bare/pci.h"

#include "drivers/bare/port_io.h"
#include "drivers/lib/driver.h"
#include "efi/gcd.h"

namespace {

constexpr UINT16 kConfigAddress = 0xCF8;
constexpr UINT16 kConfigData = 0xCFC;
// The I/O ports PCI devices get: the legacy devices of the chipset live below.
constexpr UINT64 kIoWindowBase = 0xC000;
constexpr UINT64 kIoWindowLength = 0x4000;

VOID SelectRegister(PciFunction f, UINT8 offset) {
  // Bit 31 enables the configuration access; the low two offset bits are dropped because the data
  // port moves a whole dword.
  OutPort32(kConfigAddress, 0x80000000u | UINT32(f.Bus) << 16 | UINT32(f.Device & 0x1F) << 11 |
                                UINT32(f.Function & 0x7) << 8 | (offset & 0xFC));
}

DXE_SERVICES* DxeServices() {
  return static_cast<DXE_SERVICES*>(FindConfigurationTable(DXE_SERVICES_TABLE_GUID));
}

// The window enters the GCD I/O map once, as the host bridge's resource.
EFI_STATUS AddIoWindow(DXE_SERVICES* ds) {
  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  // Later BARs find the range already typed as I/O and skip the add.
  if (!EFI_ERROR(ds->GetIoSpaceDescriptor(kIoWindowBase, &d)) && d.GcdIoType == EfiGcdIoTypeIo) return EFI_SUCCESS;
  return ds->AddIoSpace(EfiGcdIoTypeIo, kIoWindowBase, kIoWindowLength);
}

}  // namespace

UINT32 PciRead32(PciFunction f, UINT8 offset) {
  SelectRegister(f, offset);
  return InPort32(kConfigData);
}
// Offset 0x2E reads the dword at 0x2C and shifts it right by 16.
UINT16 PciRead16(PciFunction f, UINT8 offset) { return UINT16(PciRead32(f, offset) >> ((offset & 2) * 8)); }
UINT8 PciRead8(PciFunction f, UINT8 offset) { return UINT8(PciRead32(f, offset) >> ((offset & 3) * 8)); }

VOID PciWrite32(PciFunction f, UINT8 offset, UINT32 value) {
  SelectRegister(f, offset);
  OutPort32(kConfigData, value);
}

VOID PciWrite16(PciFunction f, UINT8 offset, UINT16 value) {
  const UINT32 shift = (offset & 2) * 8;
  const UINT32 old = PciRead32(f, offset);
  PciWrite32(f, offset, (old & ~(0xFFFFu << shift)) | UINT32(value) << shift);
}

bool PciNextFunction(PciFunction* f) {
  UINT32 device = f->Device == 0xFF ? 0 : f->Device;
  // Resuming after function 7 gives 8, which ends the inner loop and moves on to the next device.
  UINT32 function = f->Device == 0xFF ? 0 : f->Function + 1u;
  for (; device < 32; device++, function = 0) {
    const PciFunction first = {0, UINT8(device), 0};
    // An absent function reads as all ones; without function 0 the whole device is skipped.
    if (PciRead16(first, kPciVendorId) == 0xFFFF) continue;
    const bool multi = (PciRead8(first, kPciHeaderType) & 0x80) != 0;
    for (; function < (multi ? 8u : 1u); function++) {
      const PciFunction candidate = {0, UINT8(device), UINT8(function)};
      if (PciRead16(candidate, kPciVendorId) == 0xFFFF) continue;
      *f = candidate;
      return true;
    }
  }
  return false;
}

EFI_STATUS PciPlaceIoBar(PciFunction f, UINT32 bar, UINT16* base) {
  if (bar > 5) return EFI_INVALID_PARAMETER;
  DXE_SERVICES* ds = DxeServices();
  if (ds == nullptr) return EFI_NOT_READY;
  const UINT8 offset = UINT8(kPciBar0 + 4 * bar);
  const UINT16 command = PciRead16(f, kPciCommand);
  PciWrite16(f, kPciCommand, UINT16(command & ~kPciCommandIo));
  const UINT32 old = PciRead32(f, offset);
  PciWrite32(f, offset, 0xFFFFFFFF);
  const UINT32 size = PciIoBarSize(PciRead32(f, offset));
  // Restored before the failure returns below, so that they leave the BAR's address as it was.
  PciWrite32(f, offset, old);
  if (size == 0) return EFI_UNSUPPORTED;
  EFI_STATUS status = AddIoWindow(ds);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS at = 0;
  // The GCD takes alignment as a power of two; size has one bit set, so 0x20 gives 5.
  const UINTN alignment = UINTN(__builtin_ctz(size));
  status = ds->AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, alignment, size, &at, ImageHandle,
                               nullptr);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  // The search covers the whole I/O map and may settle outside the window; such a range is given
  // back.
  if (at < kIoWindowBase || at + size > kIoWindowBase + kIoWindowLength) {
    ds->FreeIoSpace(at, size);
    return EFI_OUT_OF_RESOURCES;
  }
  PciWrite32(f, offset, UINT32(at) | 0x1);
  *base = UINT16(at);
  return EFI_SUCCESS;
}
