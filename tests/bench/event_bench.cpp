// Priority-level costs, in nanoseconds per pair.
//
//   scripts/bench.sh --benchmark_filter='Tpl|PriorityLock|Dispatch'
//
// RaiseTPL+RestoreTPL with nothing pending, to a notification level and
// across TPL_HIGH_LEVEL (with a CPU protocol that only flips the emulated
// flag); an acquire/release pair of a TPL_NOTIFY lock; and one queued
// notification dispatched by the restore.
#include <benchmark/benchmark.h>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "event/event_record.h"
#include "event/tpl.h"

namespace {

EFI_STATUS EFIAPI BenchEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchEnableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}
EFI_CPU_ARCH_PROTOCOL g_bench_cpu = {nullptr, BenchEnable, BenchDisable};

void Reset(bool with_cpu) {
  HostCpuReset();
  InitializeNotifyQueues();
  CpuArch = with_cpu ? &g_bench_cpu : nullptr;
  RestoreTPL(TPL_APPLICATION);
}

void BM_TplRaiseRestoreNotify(benchmark::State& state) {
  Reset(true);
  for (auto _ : state) {
    EFI_TPL old = RaiseTPL(TPL_NOTIFY);
    RestoreTPL(old);
  }
  state.SetLabel("ns per RaiseTPL+RestoreTPL pair");
}
BENCHMARK(BM_TplRaiseRestoreNotify);

void BM_TplRaiseRestoreHigh(benchmark::State& state) {
  Reset(true);
  for (auto _ : state) {
    EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    RestoreTPL(old);
  }
  state.SetLabel("ns per pair, interrupts masked and unmasked");
}
BENCHMARK(BM_TplRaiseRestoreHigh);

void BM_PriorityLockAcquireRelease(benchmark::State& state) {
  Reset(true);
  PriorityLock lock = MakePriorityLock(TPL_NOTIFY);
  for (auto _ : state) {
    AcquirePriorityLock(&lock);
    ReleasePriorityLock(&lock);
  }
  benchmark::DoNotOptimize(lock.State);
  state.SetLabel("ns per acquire+release pair");
}
BENCHMARK(BM_PriorityLockAcquireRelease);

UINT64 g_notified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { ++g_notified; }

void BM_DispatchOneNotification(benchmark::State& state) {
  Reset(true);
  EventRecord event{};
  event.Signature = kEventSignature;
  event.Type = EVT_NOTIFY_SIGNAL;
  event.NotifyTpl = TPL_CALLBACK;
  event.NotifyFunction = CountNotify;
  g_notified = 0;
  for (auto _ : state) {
    EFI_TPL old = RaiseTPL(TPL_NOTIFY);
    AcquirePriorityLock(&EventLock);
    event.PendingSignals = 1;
    QueueNotification(&event);
    ReleasePriorityLock(&EventLock);
    RestoreTPL(old);
  }
  if (g_notified != UINT64(state.iterations())) state.SkipWithError("a notification was lost");
  state.SetLabel("ns per queue + dispatch of one notification");
}
BENCHMARK(BM_DispatchOneNotification);

}  // namespace
