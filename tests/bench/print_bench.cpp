// FormatText on a register-dump line of the exception report, against the C
// library's snprintf of the equivalent format, in the same run.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>

#include "diag/print.h"

namespace {

const UINT64 kRax = 0x0000000040001000ull, kRcx = 0xFFFFFFFFFFFFFFFFull, kRdx = 0x00000000DEADBEEFull;

void BM_FormatTextRegisterLine(benchmark::State& state) {
  char line[256];
  UINT64 rax = kRax;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rax);
    const UINTN n = FormatTextVariadic(line, sizeof(line), 0, "RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", rax,
                                       kRcx, kRdx);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 61);
}
BENCHMARK(BM_FormatTextRegisterLine);

void BM_SnprintfRegisterLine(benchmark::State& state) {
  char line[256];
  UINT64 rax = kRax;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rax);
    const int n = std::snprintf(line, sizeof(line), "RAX  - %016" PRIX64 ", RCX - %016" PRIX64 ", RDX - %016" PRIX64 "\r\n",
                                rax, kRcx, kRdx);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 61);
}
BENCHMARK(BM_SnprintfRegisterLine);

// A mixed line: decimal with grouping, a string, a status name and a GUID.
const EFI_GUID kGuid = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");

void BM_FormatTextMixedLine(benchmark::State& state) {
  char line[256];
  for (auto _ : state) {
    const UINTN n = FormatTextVariadic(line, sizeof(line), 0, "%,d pages for %a: %r (%g)\n", UINT64(1234567),
                                       "driver", EFI_NOT_FOUND, &kGuid);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatTextMixedLine);

}  // namespace
