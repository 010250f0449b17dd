// Ticks of 10 us counted on channel 2 of the 8254, read as a free-running
// counter: a wait adds up the counts the channel moves until the ticks have
// passed, so it never ends early and needs no interrupt.
#include "drivers/bare/pit.h"
#include "drivers/bare/pit_channel2.h"
#include "drivers/metronome/metronome_backend.h"

constexpr UINT32 kMetronomeTickPeriod = 100;

EFI_STATUS MetronomeBackEndInitialize() {
  StartPitChannel2();
  return EFI_SUCCESS;
}

EFI_STATUS MetronomeBackEndWait(UINT32 ticks) {
  const UINT64 wanted = PitCountsFor(UINT64(ticks) * kMetronomeTickPeriod);
  UINT64 passed = 0;
  UINT16 before = ReadPitChannel2();
  while (passed < wanted) {
    const UINT16 now = ReadPitChannel2();
    passed += PitCountsBetween(before, now);
    before = now;
  }
  return EFI_SUCCESS;
}
