// The memory attributes table and the hand-off data refresh as drivers and
// the boot manager meet them, on a booted core with CPU and timer protocols:
//   - GetMemoryMap through the boot services table (the split map) with 0, 4
//     and 16 runtime drivers loaded, against the plain map of the page
//     allocator in the same loop ("per_plain_map");
//   - AllocatePool + FreePool of runtime data once the table is live (each
//     change republishes it) against the same of boot-services data
//     ("per_boot_pool");
//   - the refresh's search of a 6 MiB flash window that holds no signature,
//     against memmem over the same bytes ("per_memmem").
#include <benchmark/benchmark.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "arch/host/host_cpu.h"
#include "bench/arch_fakes.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "core/hand_off_refresh.h"
#include "core/start.h"
#include "event/event.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/attributes_table.h"
#include "memory/memory.h"

namespace {

std::jmp_buf g_halted;

// A booted core with the CPU and timer protocols, made once per process (the
// library calls a case more than once); the flash window, when asked for,
// is placed in the machine before it starts.
bool BootedCore(uint64_t* window = nullptr) {
  static uint64_t placed_window = 0;
  static bool up = false;
  if (up) {
    if (window != nullptr) *window = placed_window;
    return placed_window != 0 || window == nullptr;
  }
  static host::Machine machine;
  g_HostCpu.HaltHandler = [](const char*) { std::longjmp(g_halted, 1); };
  if (setjmp(g_halted) != 0) return false;
  if (window != nullptr) {
    std::vector<uint8_t> bytes(kFlashWindowSize, 0xFF);
    *window = placed_window = machine.Place(bytes.data(), bytes.size());
  }
  CoreStartBringUp(machine.Finish());
  EFI_HANDLE h = nullptr;
  up = InstallMultipleProtocolInterfaces(&h, &EFI_CPU_ARCH_PROTOCOL_GUID, bench::FakeCpuProtocol(),
                                         &EFI_TIMER_ARCH_PROTOCOL_GUID, bench::FakeTimerProtocol(),
                                         nullptr) == EFI_SUCCESS &&
       CpuArch == bench::FakeCpuProtocol() && TimerArch == bench::FakeTimerProtocol();
  return up;
}

bool LoadRuntimeDrivers(int64_t count) {
  static bool loaded = false;
  if (loaded) return true;
  loaded = true;
  std::ifstream in(LAYOUT_THREE, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int64_t i = 0; i < count; ++i) {
    EFI_HANDLE image = nullptr;
    if (file.empty() ||
        BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, file.data(), file.size(), &image) != EFI_SUCCESS) {
      return false;
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SplitMemoryMap(benchmark::State& state) {
  if (!BootedCore() || !LoadRuntimeDrivers(state.range(0))) {
    state.SkipWithError("no booted core or no test image");
    return;
  }
  std::vector<uint8_t> buffer(64 * 1024);
  double split = 0, plain = 0;
  UINTN descriptors = 0;
  for (auto _ : state) {
    UINTN size = buffer.size(), key = 0, descriptor_size = 0;
    UINT32 version = 0;
    auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
    const auto t0 = Clock::now();
    if (BootServices->GetMemoryMap(&size, map, &key, &descriptor_size, &version) != EFI_SUCCESS) std::abort();
    const auto t1 = Clock::now();
    descriptors = size / descriptor_size;
    size = buffer.size();
    if (GetMemoryMap(&size, map, &key, &descriptor_size, &version) != EFI_SUCCESS) std::abort();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(buffer.data());
    split += Seconds(t1 - t0);
    plain += Seconds(t2 - t1);
  }
  state.counters["descriptors"] = static_cast<double>(descriptors);
  state.counters["per_plain_map"] = plain > 0 ? split / plain : 0;
}
BENCHMARK(BM_SplitMemoryMap)->Arg(0)->Arg(4)->Arg(16);

void BM_RuntimePoolWhileTheTableIsLive(benchmark::State& state) {
  if (!BootedCore() || !LoadRuntimeDrivers(state.range(0))) {
    state.SkipWithError("no booted core or no test image");
    return;
  }
  static bool live = false;
  if (!live) SignalEventGroup(&EFI_EVENT_GROUP_READY_TO_BOOT);
  live = true;
  double runtime = 0, boot = 0;
  for (auto _ : state) {
    VOID* p = nullptr;
    const auto t0 = Clock::now();
    if (BootServices->AllocatePool(EfiRuntimeServicesData, 64, &p) != EFI_SUCCESS) std::abort();
    (void)BootServices->FreePool(p);
    const auto t1 = Clock::now();
    if (BootServices->AllocatePool(EfiBootServicesData, 64, &p) != EFI_SUCCESS) std::abort();
    (void)BootServices->FreePool(p);
    const auto t2 = Clock::now();
    runtime += Seconds(t1 - t0);
    boot += Seconds(t2 - t1);
  }
  state.counters["per_boot_pool"] = boot > 0 ? runtime / boot : 0;
}
BENCHMARK(BM_RuntimePoolWhileTheTableIsLive)->Arg(4);

void BM_FlashWindowSearch(benchmark::State& state) {
  uint64_t window = 0;
  if (!BootedCore(&window)) {
    state.SkipWithError("no booted core");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const UINT32 number = FlashIdentityNumber(window);
    const auto t1 = Clock::now();
    const void* found = memmem(reinterpret_cast<const void*>(window), kFlashWindowSize, &kIdentitySignatureGuid,
                               sizeof(EFI_GUID));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(number);
    benchmark::DoNotOptimize(found);
    ours += Seconds(t1 - t0);
    baseline += Seconds(t2 - t1);
  }
  state.counters["per_memmem"] = baseline > 0 ? ours / baseline : 0;
}
BENCHMARK(BM_FlashWindowSearch)->Unit(benchmark::kMillisecond);

}  // namespace
