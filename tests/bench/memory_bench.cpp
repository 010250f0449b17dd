// Page and pool speed. Pages: one-page AllocatePages + FreePages with maps of
// about 10, 100 and 1,000 records (the map is a list, so this grows
// linearly). Pool: AllocatePool + FreePool from a warm free list against
// malloc + free of the same sizes, measured in the same run; the counter
// "pool_per_malloc" is the time ratio (below 1: the pool is faster). Pool
// with maps of 10 to 1,000 records: the pool's time must not grow with the map.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "host/arena.h"
#include "memory/memory_internal.h"

namespace {

constexpr uint64_t kRegionPages = 4096;  // 16 MiB

// Starts the memory services over from one free region, as at power-on.
uint64_t FreshRegion() {
  if (!host::MapArena()) std::abort();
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

void PagesWithMapOf(benchmark::State& state) {
  const uint64_t base = FreshRegion();
  // Every other page allocated at the bottom: two records per allocation.
  const int64_t target = state.range(0);
  for (int64_t i = 0; static_cast<int64_t>(CountListEntriesSlow(&MemoryMapList)) < target; ++i) {
    EFI_PHYSICAL_ADDRESS at = base + static_cast<uint64_t>(i) * 0x2000;
    if (AllocatePages(AllocateAddress, EfiLoaderData, 1, &at) != EFI_SUCCESS) std::abort();
  }
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS at = 0;
    if (AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &at) != EFI_SUCCESS) std::abort();
    if (FreePages(at, 1) != EFI_SUCCESS) std::abort();
  }
  state.counters["records"] = static_cast<double>(CountListEntriesSlow(&MemoryMapList));
}
BENCHMARK(PagesWithMapOf)->Arg(10)->Arg(100)->Arg(1000);

// AllocatePool + FreePool of 64 bytes from a warm free list while the map
// holds about 10, 100 and 1,000 records: FreePool's check of the block must
// not walk the map, so the time should stay flat.
void PoolWithMapOf(benchmark::State& state) {
  const uint64_t base = FreshRegion();
  const int64_t target = state.range(0);
  for (int64_t i = 0; static_cast<int64_t>(CountListEntriesSlow(&MemoryMapList)) < target; ++i) {
    EFI_PHYSICAL_ADDRESS at = base + static_cast<uint64_t>(i) * 0x2000;
    if (AllocatePages(AllocateAddress, EfiLoaderData, 1, &at) != EFI_SUCCESS) std::abort();
  }
  void* first = nullptr;
  void* keep = nullptr;
  if (AllocatePool(EfiBootServicesData, 64, &first) != EFI_SUCCESS) std::abort();
  if (AllocatePool(EfiBootServicesData, 8, &keep) != EFI_SUCCESS) std::abort();
  if (FreePool(first) != EFI_SUCCESS) std::abort();
  for (auto _ : state) {
    void* p = nullptr;
    (void)AllocatePool(EfiBootServicesData, 64, &p);
    benchmark::DoNotOptimize(p);
    (void)FreePool(p);
  }
  (void)FreePool(keep);
  state.counters["records"] = static_cast<double>(CountListEntriesSlow(&MemoryMapList));
}
BENCHMARK(PoolWithMapOf)->Arg(10)->Arg(100)->Arg(1000);

void PoolAgainstMalloc(benchmark::State& state) {
  (void)FreshRegion();
  const UINTN size = static_cast<UINTN>(state.range(0));
  // Warm: the first allocation cuts a page; a small block kept in that page
  // pins it, so that the freed block waits on its list instead of the page
  // going back to the map.
  void* first = nullptr;
  void* keep = nullptr;
  if (AllocatePool(EfiBootServicesData, size, &first) != EFI_SUCCESS) std::abort();
  if (AllocatePool(EfiBootServicesData, 8, &keep) != EFI_SUCCESS) std::abort();
  if (FreePool(first) != EFI_SUCCESS) std::abort();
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
  state.counters["pool_ns"] =
      benchmark::Counter(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(pool).count()) /
                         (static_cast<double>(state.iterations()) * 256));
  state.counters["malloc_ns"] =
      benchmark::Counter(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(libc).count()) /
                         (static_cast<double>(state.iterations()) * 256));
  state.counters["pool_per_malloc"] =
      static_cast<double>(pool.count()) / static_cast<double>(libc.count() ? libc.count() : 1);
}
BENCHMARK(PoolAgainstMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(2000);

}  // namespace
