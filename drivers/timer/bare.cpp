// The timer interrupt of the machine: channel 0 of the 8254 in rate
// generator mode on IRQ 0 of the 8259, taken through the CPU
// architectural protocol's handler for vector 0x20.
#include "drivers/bare/pic.h"
#include "drivers/bare/pit.h"
#include "drivers/lib/driver.h"
#include "drivers/timer/timer_backend.h"
#include "efi/protocol/arch.h"

namespace {

constexpr UINT8 kTimerIrq = 0;
constexpr UINT16 kPitChannel0 = 0x40, kPitCommand = 0x43;

constinit TimerTickFunction g_tick = nullptr;
constinit EFI_CPU_ARCH_PROTOCOL* g_cpu = nullptr;
constinit UINT64 g_period = 0;  // 100 ns units, what the channel runs at

VOID EFIAPI OnTimerInterrupt(EFI_EXCEPTION_TYPE, VOID*) {
  // The line is acknowledged first, as the tick may lower the level and
  // let the next interrupt in.
  EndOfInterrupt(kTimerIrq);
  if (TimerTickFunction tick = g_tick) tick(g_period);
}

// Undoes the registration when the driver fails after it, so that no
// interrupt reaches an image that is gone.
VOID ReleaseTimerInterrupt() {
  MaskIrq(kTimerIrq, true);
  g_tick = nullptr;
  (void)g_cpu->RegisterInterruptHandler(g_cpu, kPicFirstVector + kTimerIrq, nullptr);
}

}  // namespace

EFI_STATUS TimerBackEndInitialize(TimerTickFunction tick) {
  VOID* cpu = nullptr;
  EFI_STATUS status = BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), nullptr, &cpu);
  if (EFI_ERROR(status)) return status;
  g_cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(cpu);
  InitializePics();
  status = g_cpu->RegisterInterruptHandler(g_cpu, kPicFirstVector + kTimerIrq, OnTimerInterrupt);
  if (EFI_ERROR(status)) return status;
  OnDriverFailure(ReleaseTimerInterrupt);
  g_tick = tick;
  return EFI_SUCCESS;
}

EFI_STATUS TimerBackEndStart(UINT64 period, UINT64* actual) {
  const UINT32 divisor = PitDivisorFor(period);
  MaskIrq(kTimerIrq, true);
  OutPort8(kPitCommand, 0x34);  // channel 0, low then high byte, mode 2, binary
  OutPort8(kPitChannel0, UINT8(divisor));
  OutPort8(kPitChannel0, UINT8(divisor >> 8));
  g_period = PitPeriodOf(divisor);
  *actual = g_period;
  MaskIrq(kTimerIrq, false);
  return EFI_SUCCESS;
}

EFI_STATUS TimerBackEndStop() {
  MaskIrq(kTimerIrq, true);
  return EFI_SUCCESS;
}
