#include "diag/debug.h"

#include "arch/arch.h"
#include "diag/print.h"

namespace {

// Processor families 4 and 5 have no IA32_APIC_BASE MSR.
bool HasApicBaseMsr() {
  UINT32 eax = 0;
  ReadCpuid(1, 0, &eax, nullptr, nullptr, nullptr);
  const UINT32 family = (eax >> 8) & 0xF;
  return family != 4 && family != 5;
}

UINT64 LocalApicBase(bool has_msr) {
  return has_msr ? ArchReadMsr(kMsrApicBase) & ~UINT64{0xFFF} : kDefaultLocalApicBase;
}

UINT32 LocalApicMode(bool has_msr) {
  return has_msr && (ArchReadMsr(kMsrApicBase) & kApicBaseX2ApicEnable) != 0 ? kLocalApicModeX2Apic
                                                                               : kLocalApicModeXApic;
}

}  // namespace

void ReadCpuid(UINT32 Leaf, UINT32 Subleaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  const CpuidResult r = ArchCpuid(Leaf, Subleaf);
  if (Eax != nullptr) *Eax = r.Eax;
  if (Ebx != nullptr) *Ebx = r.Ebx;
  if (Ecx != nullptr) *Ecx = r.Ecx;
  if (Edx != nullptr) *Edx = r.Edx;
}

UINT32 ReadProcessorApicId() {
  const bool has_msr = HasApicBaseMsr();
  if (LocalApicMode(has_msr) == kLocalApicModeX2Apic) return UINT32(ArchReadMsr(kMsrX2ApicId));

  // xAPIC: an ID of 256 or more is only known to CPUID. It is looked at
  // before the memory-mapped register so that such a processor never needs
  // the register at all.
  UINT32 max_leaf = 0;
  ReadCpuid(0, 0, &max_leaf, nullptr, nullptr, nullptr);
  UINT32 id = 0;
  if (max_leaf >= 0x0B) {
    ReadCpuid(0x0B, 0, nullptr, nullptr, nullptr, &id);
  } else {
    UINT32 ebx = 0;
    ReadCpuid(1, 0, nullptr, &ebx, nullptr, nullptr);
    id = ebx >> 24;
  }
  if (id >= 256) return id;
  const auto* id_register = reinterpret_cast<const volatile UINT32*>(UINTN(LocalApicBase(has_msr) + 0x20));
  return *id_register >> 24;
}

UINTN WriteDebugPort(const UINT8* Buffer, UINTN Length) {
  if (Buffer == nullptr || Length == 0) return Length;
  for (UINTN done = 0; done < Length;) {
    while ((ArchIoRead8(kCom1LineStatusPort) & kLineStatusTransmitEmpty) == 0) ArchPause();
    for (UINTN burst = 0; burst < kSerialFifoDepth && done < Length; ++burst, ++done) {
      ArchIoWrite8(kCom1TransmitPort, Buffer[done]);
    }
  }
  return Length;
}

UINTN SerialDebugPrint(const CHAR8* Format, ...) {
  // A refused format writes nothing into the buffer: start it empty.
  CHAR8 message[kDebugMessageSize];
  message[0] = 0;
  va_list args;
  va_start(args, Format);
  FormatText(message, sizeof(message), 0, Format, args);
  va_end(args);
  UINTN length = 0;
  while (length < sizeof(message) && message[length] != 0) ++length;
  return WriteDebugPort(reinterpret_cast<const UINT8*>(message), length);
}
