/*
 * Converts between 100 ns units and timer counts in integers, rounding periods to nearest and
 * waits up.
 */
#include "drivers/bare/pit.h"

UINT32 PitDivisorFor(UINT64 period_100ns) {
  // Rounded to the nearest count; the product cannot overflow below 2^44.
  if (period_100ns > (UINT64(1) << 40)) return 65536;
  // 10 ms is 100000 units, or 11931.82 counts, giving 11932.
  const UINT64 divisor = (period_100ns * kPitHz + 5000000) / 10000000;
  if (divisor < 1) return 1;
  return divisor > 65536 ? 65536 : UINT32(divisor);
}

UINT64 PitPeriodOf(UINT32 divisor) { return (UINT64(divisor) * 10000000 + kPitHz / 2) / kPitHz; }

UINT64 PitCountsFor(UINT64 units_100ns) {
  if (units_100ns > (UINT64(1) << 40)) units_100ns = UINT64(1) << 40;
  return (units_100ns * kPitHz + 9999999) / 10000000;
}
