// The arithmetic of PCI BARs, shared with the host tests.
#include "drivers/bare/pci.h"

UINT32 PciIoBarSize(UINT32 readback) {
  if ((readback & 0x1) == 0) return 0;
  // I/O addresses are 16 bits on x86; a BAR may leave the upper bits zero.
  const UINT32 mask = readback & 0xFFFC;
  if (mask == 0) return 0;
  return (~mask & 0xFFFF) + 1;
}
