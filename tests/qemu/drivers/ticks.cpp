// Real preemption, when the QEMU command line holds "ticks": a periodic
// timer event at TPL_CALLBACK counts ticks across Stall(100 ms) and across
// a 100 ms busy loop at TPL_APPLICATION that calls no service; every tick
// counted during the loop interrupted it.
#include "efi/protocol/arch.h"
#include "tests/qemu/drivers/test_driver.h"

namespace {

constexpr UINT64 kMillisecond = 10000;  // 100 ns units
constexpr UINT64 kBusyFemtoseconds = 100000000000000ull;  // 100 ms

constinit volatile UINT64 g_ticks = 0;
constinit volatile bool g_busy = false;
constinit volatile UINT64 g_busy_interruptions = 0;
constinit volatile EFI_TPL g_tick_level = 0;

VOID EFIAPI OnTick(EFI_EVENT, VOID*) {
  g_ticks = g_ticks + 1;
  if (g_busy) g_busy_interruptions = g_busy_interruptions + 1;
  const EFI_TPL level = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(level);
  g_tick_level = level;
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (!CommandLineHas("ticks")) return EFI_SUCCESS;
  VOID* interface = nullptr;
  EFI_STATUS status =
      BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
  EFI_EVENT event = nullptr;
  status = BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  status = BootServices->SetTimer(event, TimerPeriodic, kMillisecond);
  if (EFI_ERROR(status)) return status;

  const EFI_TPL level = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(level);

  UINT64 before = g_ticks;
  BootServices->Stall(100000);
  const UINT64 across_stall = g_ticks - before;

  UINT64 start = 0, now = 0, period = 0;
  (void)cpu->GetTimerValue(cpu, 0, &start, &period);
  before = g_ticks;
  g_busy = true;
  do {
    (void)cpu->GetTimerValue(cpu, 0, &now, nullptr);
  } while ((now - start) * period < kBusyFemtoseconds);
  g_busy = false;
  const UINT64 across_loop = g_ticks - before;

  (void)BootServices->CloseEvent(event);
  Say("ticks: driver at TPL %lu, %lu ticks across Stall(100 ms), %lu across a 100 ms busy loop, "
      "%lu of them interrupting it, notified at TPL %lu\n",
      UINT64(level), across_stall, across_loop, UINT64(g_busy_interruptions), UINT64(g_tick_level));
  return EFI_SUCCESS;
}
