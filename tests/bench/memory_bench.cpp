// Page and pool speed, as drivers see it.
//
//   scripts/bench.sh --benchmark_filter='Pool|Pages'
//
// Every case starts the memory services over from one free region and sets
// the architectural protocols it runs under (bench_arch.h): the main figures
// are the WithCpu cases, with the CPU and timer protocols installed; the
// BareCore cases beside them run with neither.
//
// Pool: AllocatePool + FreePool from a warm free list against malloc + free
// of the same sizes, measured in the same run; the counter "pool_per_malloc"
// is the time ratio (below 1: the pool is faster); the same over blocks in
// 64 pages, so that the page registry is probed on every free. Pool with
// maps of 10 to 1,000 records: the pool's time must not grow with the map.
// Pages: one-page AllocatePages + FreePages with maps of about 10, 100 and
// 1,000 records (the map is a list, so this grows linearly).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench_arch.h"
#include "host/arena.h"
#include "memory/memory_internal.h"

namespace {

using bench::Arch;

constexpr uint64_t kRegionPages = 4096;  // 16 MiB

// Starts the memory services over from one free region, as at power-on,
// under the given protocols.
uint64_t FreshRegion(Arch arch) {
  if (!host::MapArena()) std::abort();
  bench::Architecture(arch);
  InitializeListHead(&MemoryMapList);
  InitializeListHead(&SpareEntryList);
  ReserveDepth = 0;
  ResetPoolRecords();
  const uint64_t base = host::ArenaBase() + 0x100000;
  AcquirePriorityLock(&MapLock);
  if (AddMapRange(EfiConventionalMemory, base, base + kRegionPages * 4096 - 1, EFI_MEMORY_WB) != EFI_SUCCESS ||
      FlushEntryReserve() != EFI_SUCCESS) {
    std::abort();
  }
  ReleasePriorityLock(&MapLock);
  return base;
}

// Every other page allocated at the bottom: two records per allocation.
void FillMap(uint64_t base, int64_t records) {
  for (int64_t i = 0; static_cast<int64_t>(CountListEntriesSlow(&MemoryMapList)) < records; ++i) {
    EFI_PHYSICAL_ADDRESS at = base + static_cast<uint64_t>(i) * 0x2000;
    if (AllocatePages(AllocateAddress, EfiLoaderData, 1, &at) != EFI_SUCCESS) std::abort();
  }
}

void PagesWithMapOfWithCpu(benchmark::State& state) {
  FillMap(FreshRegion(Arch::WithCpu), state.range(0));
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS at = 0;
    if (AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &at) != EFI_SUCCESS) std::abort();
    if (FreePages(at, 1) != EFI_SUCCESS) std::abort();
  }
  state.counters["records"] = static_cast<double>(CountListEntriesSlow(&MemoryMapList));
}
BENCHMARK(PagesWithMapOfWithCpu)->Arg(10)->Arg(100)->Arg(1000);

// The first allocation of a size cuts a page; a small block kept in that page
// pins it, so that the freed block waits on its list instead of the page
// going back to the map.
void* WarmPool(UINTN size) {
  void* first = nullptr;
  void* keep = nullptr;
  if (AllocatePool(EfiBootServicesData, size, &first) != EFI_SUCCESS) std::abort();
  if (AllocatePool(EfiBootServicesData, 8, &keep) != EFI_SUCCESS) std::abort();
  if (FreePool(first) != EFI_SUCCESS) std::abort();
  return keep;
}

// AllocatePool + FreePool of 64 bytes while the map holds about 10, 100 and
// 1,000 records: FreePool's check of the block must not walk the map.
void PoolWithMapOfWithCpu(benchmark::State& state) {
  FillMap(FreshRegion(Arch::WithCpu), state.range(0));
  void* keep = WarmPool(64);
  for (auto _ : state) {
    void* p = nullptr;
    (void)AllocatePool(EfiBootServicesData, 64, &p);
    benchmark::DoNotOptimize(p);
    (void)FreePool(p);
  }
  (void)FreePool(keep);
  state.counters["records"] = static_cast<double>(CountListEntriesSlow(&MemoryMapList));
}
BENCHMARK(PoolWithMapOfWithCpu)->Arg(10)->Arg(100)->Arg(1000);

void PoolAgainstMalloc(benchmark::State& state, Arch arch) {
  (void)FreshRegion(arch);
  const UINTN size = static_cast<UINTN>(state.range(0));
  void* keep = WarmPool(size);
  void* warm = std::malloc(size);
  benchmark::DoNotOptimize(warm);
  std::free(warm);

  using Clock = std::chrono::steady_clock;
  Clock::duration pool{}, libc{};
  for (auto _ : state) {
    constexpr int kBatch = 256;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      void* p = nullptr;
      (void)AllocatePool(EfiBootServicesData, size, &p);
      benchmark::DoNotOptimize(p);
      (void)FreePool(p);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      void* p = std::malloc(size);
      benchmark::DoNotOptimize(p);
      std::free(p);
    }
    const auto t2 = Clock::now();
    pool += t1 - t0;
    libc += t2 - t1;
  }
  (void)FreePool(keep);
  const double calls = static_cast<double>(state.iterations()) * 256;
  state.counters["pool_ns"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(pool).count()) / calls;
  state.counters["malloc_ns"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(libc).count()) / calls;
  state.counters["pool_per_malloc"] =
      static_cast<double>(pool.count()) / static_cast<double>(libc.count() ? libc.count() : 1);
}

void PoolAgainstMallocWithCpu(benchmark::State& state) { PoolAgainstMalloc(state, Arch::WithCpu); }

void PoolAgainstMallocBareCore(benchmark::State& state) { PoolAgainstMalloc(state, Arch::BareCore); }
BENCHMARK(PoolAgainstMallocWithCpu)->Arg(16)->Arg(64)->Arg(256)->Arg(2000);
BENCHMARK(PoolAgainstMallocBareCore)->Arg(16)->Arg(64)->Arg(256)->Arg(2000);

// FreePool + AllocatePool of 2,000 bytes taking turns over 64 pages, against
// free + malloc of the same blocks: every free finds its block in another
// page than the lookup before it, so the page registry is probed instead of
// answering from the slot found last. A 300-byte block in each page keeps
// the page in the pool.
void PoolAcrossPagesWithCpu(benchmark::State& state) {
  (void)FreshRegion(Arch::WithCpu);
  constexpr int kPages = 64;
  constexpr UINTN kSize = 2000;
  void* pool[kPages];
  void* keep[kPages];
  void* libc[kPages];
  for (int i = 0; i < kPages; ++i) {
    if (AllocatePool(EfiBootServicesData, kSize, &pool[i]) != EFI_SUCCESS ||
        AllocatePool(EfiBootServicesData, 300, &keep[i]) != EFI_SUCCESS) {
      std::abort();
    }
    libc[i] = std::malloc(kSize);
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration pool_time{}, libc_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      (void)FreePool(pool[i]);
      (void)AllocatePool(EfiBootServicesData, kSize, &pool[i]);
      benchmark::DoNotOptimize(pool[i]);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      std::free(libc[i]);
      libc[i] = std::malloc(kSize);
      benchmark::DoNotOptimize(libc[i]);
    }
    const auto t2 = Clock::now();
    pool_time += t1 - t0;
    libc_time += t2 - t1;
  }
  for (int i = 0; i < kPages; ++i) {
    (void)FreePool(pool[i]);
    (void)FreePool(keep[i]);
    std::free(libc[i]);
  }
  const double calls = static_cast<double>(state.iterations()) * kPages;
  state.counters["pool_ns"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(pool_time).count()) / calls;
  state.counters["malloc_ns"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(libc_time).count()) / calls;
  state.counters["pool_per_malloc"] =
      static_cast<double>(pool_time.count()) / static_cast<double>(libc_time.count() ? libc_time.count() : 1);
}
BENCHMARK(PoolAcrossPagesWithCpu);

}  // namespace
