// Image services as a driver or the boot manager sees them, on a booted core
// with CPU and timer protocols: LoadImage + UnloadImage of a small driver
// from a buffer, LoadImage + StartImage of an application that returns at
// once, and the same with Exit from 16 nested calls. Each loop also places
// the same image with the bare loader (QueryImageInfo, LoadImageSections,
// ApplyRelocations into a fixed buffer); "per_bare_load" is the ratio, the
// cost of records, handles, pages and the debug table over the loader's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "core/start.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "image/image.h"
#include "image_services/images/probe_control.h"
#include "memory/memory.h"

namespace {

std::vector<uint8_t> FileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

EFI_STATUS EFIAPI CpuEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchEnableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TimerRegister(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 100000;
  return EFI_SUCCESS;
}

std::jmp_buf g_halted;

// A booted core with the CPU and timer protocols installed and the probe's
// control record published; every case runs in a process of its own.
ProbeControl* BootedCore() {
  static ProbeControl control{};
  static EFI_CPU_ARCH_PROTOCOL cpu{};
  static EFI_TIMER_ARCH_PROTOCOL timer{};
  static bool up = false;
  if (up) return &control;
  static host::Machine machine;
  g_HostCpu.HaltHandler = [](const char*) { std::longjmp(g_halted, 1); };
  if (setjmp(g_halted) != 0) return nullptr;
  CoreStartBringUp(machine.Finish());
  cpu.EnableInterrupt = CpuEnable;
  cpu.DisableInterrupt = CpuDisable;
  timer.RegisterHandler = TimerRegister;
  timer.SetTimerPeriod = TimerSetPeriod;
  timer.GetTimerPeriod = TimerGetPeriod;
  EFI_HANDLE h = nullptr;
  if (InstallMultipleProtocolInterfaces(&h, &EFI_CPU_ARCH_PROTOCOL_GUID, &cpu, &EFI_TIMER_ARCH_PROTOCOL_GUID, &timer,
                                        &kProbeControlGuid, &control, nullptr) != EFI_SUCCESS ||
      CpuArch != &cpu || TimerArch != &timer) {
    return nullptr;
  }
  up = true;
  return &control;
}

// The bare loader's work on the same file, into pages of its own.
struct BareLoad {
  ImageFileRecord Record;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  explicit BareLoad(const std::vector<uint8_t>& file) : Record{kImageFileRecordTag, 0, file.data(), file.size()} {
    if (AllocatePages(AllocateAnyPages, EfiBootServicesCode, 64, &Pages) != EFI_SUCCESS) Pages = 0;
  }
  bool Run() {
    LoaderContext ctx{};
    ctx.ReadImage = ReadFromImageBuffer;
    ctx.ReadHandle = &Record;
    if (EFI_ERROR(QueryImageInfo(&ctx)) || ctx.ImageSize > 64 * 4096) return false;
    ctx.LoadAddress = Pages;
    return !EFI_ERROR(LoadImageSections(&ctx)) && !EFI_ERROR(ApplyRelocations(&ctx));
  }
};

using Clock = std::chrono::steady_clock;

// Runs `cycle` (one image's way through the services) and the bare loader
// in every iteration and reports their ratio.
template <typename Cycle>
void Measure(benchmark::State& state, const std::vector<uint8_t>& file, Cycle cycle) {
  BareLoad bare(file);
  if (bare.Pages == 0) {
    state.SkipWithError("no pages for the bare load");
    return;
  }
  double services = 0, loader = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!cycle()) {
      state.SkipWithError("image services failed");
      return;
    }
    const auto t1 = Clock::now();
    if (!bare.Run()) {
      state.SkipWithError("bare load failed");
      return;
    }
    const auto t2 = Clock::now();
    services += std::chrono::duration<double>(t1 - t0).count();
    loader += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["per_bare_load"] = services / loader;
  state.counters["file_bytes"] = double(file.size());
}

void BM_LoadImageUnloadImageWithCpu(benchmark::State& state) {
  ProbeControl* control = BootedCore();
  const std::vector<uint8_t> file = FileBytes(PROBE_DRIVER);
  if (control == nullptr || file.empty()) {
    state.SkipWithError("no booted core or probe image");
    return;
  }
  Measure(state, file, [&] {
    EFI_HANDLE image = nullptr;
    if (BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, const_cast<uint8_t*>(file.data()), file.size(),
                                &image) != EFI_SUCCESS) {
      return false;
    }
    return BootServices->UnloadImage(image) == EFI_SUCCESS;
  });
}
BENCHMARK(BM_LoadImageUnloadImageWithCpu)->Unit(benchmark::kMicrosecond);

void StartApplication(benchmark::State& state, UINT32 action) {
  ProbeControl* control = BootedCore();
  const std::vector<uint8_t> file = FileBytes(PROBE_APP);
  if (control == nullptr || file.empty()) {
    state.SkipWithError("no booted core or probe image");
    return;
  }
  control->Action = action;
  control->Depth = 16;
  control->ReturnStatus = EFI_SUCCESS;
  control->ExitStatus = EFI_SUCCESS;
  Measure(state, file, [&] {
    EFI_HANDLE image = nullptr;
    if (BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, const_cast<uint8_t*>(file.data()), file.size(),
                                &image) != EFI_SUCCESS) {
      return false;
    }
    // The application's record goes once its entry point is over.
    return BootServices->StartImage(image, nullptr, nullptr) == EFI_SUCCESS;
  });
  state.counters["entries"] = double(control->Entries);
}

void BM_LoadStartApplicationWithCpu(benchmark::State& state) { StartApplication(state, kProbeReturn); }
BENCHMARK(BM_LoadStartApplicationWithCpu)->Unit(benchmark::kMicrosecond);

void BM_LoadStartApplicationExitingFromDepth16WithCpu(benchmark::State& state) {
  StartApplication(state, kProbeExit);
}
BENCHMARK(BM_LoadStartApplicationExitingFromDepth16WithCpu)->Unit(benchmark::kMicrosecond);

}  // namespace
