// The 8259 pair: IRQ 0-7 at vectors 0x20-0x27, IRQ 8-15 at 0x28-0x2F.
#pragma once

#include "drivers/bare/port_io.h"

inline constexpr UINT8 kPicFirstVector = 0x20;
inline constexpr UINT16 kPic1Command = 0x20, kPic1Data = 0x21, kPic2Command = 0xA0, kPic2Data = 0xA1;
inline constexpr UINT8 kPicEndOfInterrupt = 0x20;

// Programs both controllers (edge-triggered, cascaded on IRQ 2) at the
// vectors above and leaves every line masked but the cascade.
inline void InitializePics() {
  OutPort8(kPic1Command, 0x11);
  OutPort8(kPic2Command, 0x11);
  OutPort8(kPic1Data, kPicFirstVector);
  OutPort8(kPic2Data, kPicFirstVector + 8);
  OutPort8(kPic1Data, 0x04);
  OutPort8(kPic2Data, 0x02);
  OutPort8(kPic1Data, 0x01);
  OutPort8(kPic2Data, 0x01);
  OutPort8(kPic1Data, 0xFB);
  OutPort8(kPic2Data, 0xFF);
}

inline void MaskIrq(UINT8 irq, bool masked) {
  const UINT16 port = irq < 8 ? kPic1Data : kPic2Data;
  const UINT8 bit = UINT8(1u << (irq & 7));
  const UINT8 mask = InPort8(port);
  OutPort8(port, masked ? UINT8(mask | bit) : UINT8(mask & ~bit));
}

inline void EndOfInterrupt(UINT8 irq) {
  if (irq >= 8) OutPort8(kPic2Command, kPicEndOfInterrupt);
  OutPort8(kPic1Command, kPicEndOfInterrupt);
}
