// Protocol database: install, HandleProtocol and LocateProtocol as the
// number of handles grows (100, 1,000, 10,000), with the CPU and timer
// protocols installed (bench_arch.h). Each benchmark reports the handle
// count; compare the times across the three sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_arch.h"
#include "event/event.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/memory_init.h"

namespace {

EFI_GUID kFiller = MakeGuid("F1000000-0000-0000-0000-0000000000F1");
EFI_GUID kProbe = MakeGuid("F2000000-0000-0000-0000-0000000000F2");
int gPayload = 0;

// One machine for the whole program; each benchmark grows or shrinks the
// database to its handle count first.
std::vector<EFI_HANDLE>& Handles() {
  static std::vector<EFI_HANDLE> handles;
  static bool up = false;
  if (!up) {
    host::MachineOptions options;
    options.arena_size = 256ull << 20;
    static host::Machine machine(options);
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    (void)BringUpMemory(machine.Finish(), &base, &length);
    InitializeEventServices();
    up = true;
  }
  return handles;
}

void Grow(benchmark::State& state) {
  auto& handles = Handles();
  bench::Architecture(bench::Arch::WithCpu);
  while (handles.size() < UINTN(state.range(0))) {
    EFI_HANDLE h = nullptr;
    if (InstallProtocolInterface(&h, &kFiller, EFI_NATIVE_INTERFACE, &gPayload) != EFI_SUCCESS) {
      state.SkipWithError("install failed");
      return;
    }
    handles.push_back(h);
  }
  while (handles.size() > UINTN(state.range(0))) {
    (void)UninstallProtocolInterface(handles.back(), &kFiller, &gPayload);
    handles.pop_back();
  }
  state.counters["handles"] = double(handles.size());
}

// An install on a new handle and the uninstall that frees it again, so that
// the database keeps its size (pausing the timer would cost more than both).
void InstallOnNewHandleWithCpu(benchmark::State& state) {
  Grow(state);
  for (auto _ : state) {
    EFI_HANDLE h = nullptr;
    benchmark::DoNotOptimize(InstallProtocolInterface(&h, &kProbe, EFI_NATIVE_INTERFACE, &gPayload));
    (void)UninstallProtocolInterface(h, &kProbe, &gPayload);
  }
}

void HandleProtocolWithCpu(benchmark::State& state) {
  Grow(state);
  EFI_HANDLE h = Handles()[Handles().size() / 2];
  VOID* found = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(HandleProtocol(h, &kFiller, &found));
}

void LocateProtocolWithCpu(benchmark::State& state) {
  Grow(state);
  VOID* found = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(LocateProtocol(&kFiller, nullptr, &found));
}

void LocateHandleByProtocolWithCpu(benchmark::State& state) {
  Grow(state);
  std::vector<EFI_HANDLE> buffer(Handles().size());
  for (auto _ : state) {
    UINTN size = buffer.size() * sizeof(EFI_HANDLE);
    benchmark::DoNotOptimize(LocateHandle(ByProtocol, &kFiller, nullptr, &size, buffer.data()));
  }
}

BENCHMARK(InstallOnNewHandleWithCpu)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(HandleProtocolWithCpu)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(LocateProtocolWithCpu)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(LocateHandleByProtocolWithCpu)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
