// PCI for the bare drivers: configuration space through the legacy ports
// 0xCF8/0xCFC, the functions of bus 0, and I/O BARs placed in the PCI I/O
// window, which is taken from the GCD I/O map as a host bridge does.
#pragma once

#include "efi/base.h"

struct PciFunction {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};

UINT32 PciRead32(PciFunction f, UINT8 offset);
UINT16 PciRead16(PciFunction f, UINT8 offset);
UINT8 PciRead8(PciFunction f, UINT8 offset);
VOID PciWrite32(PciFunction f, UINT8 offset, UINT32 value);
VOID PciWrite16(PciFunction f, UINT8 offset, UINT16 value);

inline constexpr UINT8 kPciVendorId = 0x00, kPciDeviceId = 0x02, kPciCommand = 0x04, kPciHeaderType = 0x0E,
                       kPciBar0 = 0x10, kPciSubsystemId = 0x2E;
inline constexpr UINT16 kPciCommandIo = 0x1, kPciCommandMemory = 0x2, kPciCommandBusMaster = 0x4;

// The next function present on bus 0 after `*f` (start with Device 0xFF for
// the first); false when there is none. Functions 1 to 7 are looked at only
// on multi-function devices.
bool PciNextFunction(PciFunction* f);

// The size of an I/O BAR from what it reads back after all ones were
// written: 0 when it is no I/O BAR or decodes nothing.
UINT32 PciIoBarSize(UINT32 readback);

// Sizes I/O BAR `bar` (0 to 5) of `f` and gives it a range of the PCI I/O
// window, naturally aligned; its base in *base. The function's I/O decoding
// stays off while the BAR changes; turning it on is the caller's. EFI_UNSUPPORTED
// for a BAR that is not I/O, EFI_OUT_OF_RESOURCES when the window is full.
EFI_STATUS PciPlaceIoBar(PciFunction f, UINT32 bar, UINT16* base);
