// Priority-level costs, in nanoseconds per pair.
//
//   scripts/bench.sh --benchmark_filter='Tpl|PriorityLock|Dispatch'
//
// Every case sets the architectural protocols it runs under (bench_arch.h):
// the main figures are the WithCpu cases; the BareCore ones beside them run
// without a CPU protocol. RaiseTPL+RestoreTPL with nothing pending, to a
// notification level and across TPL_HIGH_LEVEL; an acquire/release pair of a
// TPL_NOTIFY lock; and one queued notification dispatched by the restore.
#include <benchmark/benchmark.h>

#include "bench_arch.h"
#include "event/event_record.h"
#include "event/tpl.h"

namespace {

using bench::Arch;

void Reset(Arch arch) {
  InitializeNotifyQueues();
  bench::Architecture(arch);
}

void TplRaiseRestoreNotify(benchmark::State& state, Arch arch) {
  Reset(arch);
  for (auto _ : state) {
    EFI_TPL old = RaiseTPL(TPL_NOTIFY);
    RestoreTPL(old);
  }
  state.SetLabel("ns per RaiseTPL+RestoreTPL pair");
}
void TplRaiseRestoreNotifyWithCpu(benchmark::State& state) { TplRaiseRestoreNotify(state, Arch::WithCpu); }
void TplRaiseRestoreNotifyBareCore(benchmark::State& state) { TplRaiseRestoreNotify(state, Arch::BareCore); }
BENCHMARK(TplRaiseRestoreNotifyWithCpu);
BENCHMARK(TplRaiseRestoreNotifyBareCore);

void TplRaiseRestoreHighWithCpu(benchmark::State& state) {
  Reset(Arch::WithCpu);
  for (auto _ : state) {
    EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    RestoreTPL(old);
  }
  state.SetLabel("ns per pair, interrupts masked and unmasked");
}
BENCHMARK(TplRaiseRestoreHighWithCpu);

void PriorityLockAcquireRelease(benchmark::State& state, Arch arch) {
  Reset(arch);
  PriorityLock lock = MakePriorityLock(TPL_NOTIFY);
  for (auto _ : state) {
    AcquirePriorityLock(&lock);
    ReleasePriorityLock(&lock);
  }
  benchmark::DoNotOptimize(lock.State);
  state.SetLabel("ns per acquire+release pair");
}
void PriorityLockAcquireReleaseWithCpu(benchmark::State& state) { PriorityLockAcquireRelease(state, Arch::WithCpu); }
void PriorityLockAcquireReleaseBareCore(benchmark::State& state) { PriorityLockAcquireRelease(state, Arch::BareCore); }
BENCHMARK(PriorityLockAcquireReleaseWithCpu);
BENCHMARK(PriorityLockAcquireReleaseBareCore);

UINT64 g_notified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { ++g_notified; }

void DispatchOneNotificationWithCpu(benchmark::State& state) {
  Reset(Arch::WithCpu);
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
BENCHMARK(DispatchOneNotificationWithCpu);

}  // namespace
