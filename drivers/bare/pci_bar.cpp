// The arithmetic of PCI BARs, shared with the host tests.
#include "drivers/bare/pci.h"

UINT32 PciIoBarSize(UINT32 readback) {
  if ((readback & 0x1) == 0) return 0;
  // Bit 1 of an I/O BAR is reserved and reads 0: all ones come from a
  // function that is not there (or no longer answers).
  if (readback == 0xFFFFFFFF) return 0;
  // I/O addresses are 16 bits on x86; a BAR may leave the upper bits zero.
  const UINT32 mask = readback & 0xFFFC;
  if (mask == 0) return 0;
  // The lowest address bit that took the ones is the size, whatever the
  // bits above it read.
  return mask & (~mask + 1);
}
