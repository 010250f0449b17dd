// Ticks of 1 us measured on the runner's monotonic clock.
#include "drivers/host/host_client.h"
#include "drivers/metronome/metronome_backend.h"

constexpr UINT32 kMetronomeTickPeriod = 10;

// The clock pointer is checked once here, since the wait calls it untested.
EFI_STATUS MetronomeBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().MonotonicNanoseconds != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS MetronomeBackEndWait(UINT32 ticks) {
  const UINT64 start = Host().MonotonicNanoseconds();
  // Nanoseconds: 5 ticks give 5 * 10 * 100 = 5000. Widening first keeps a large count from
  // overflowing 32 bits.
  const UINT64 wait = UINT64(ticks) * kMetronomeTickPeriod * 100;
  while (Host().MonotonicNanoseconds() - start < wait) __builtin_ia32_pause();
  return EFI_SUCCESS;
}
