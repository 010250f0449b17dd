// The timer architectural protocol of the host: a periodic SIGALRM plays the
// timer interrupt. A tick that arrives while the emulated interrupt flag is
// set calls the registered tick function at once, on top of whatever code was
// running, with the flag cleared as an interrupt gate clears it. A tick that
// arrives while the flag is clear is held and delivered as soon as the flag
// is set again (through the emulated processor's interrupt window), so
// masked code is never interrupted and no tick is lost: the held ticks reach
// the tick function as one call with their summed duration.
//
// Only one host timer exists per process. Tests also call the tick function
// by hand for exact timing; this timer is for runs that need real preemption.
#pragma once

#include "efi/protocol/arch.h"

namespace host {

// The protocol record (RegisterHandler, SetTimerPeriod, GetTimerPeriod,
// GenerateSoftInterrupt). SetTimerPeriod(period > 0) starts the signal at
// that period (100 ns units, at least 1 us on the host); 0 stops it.
EFI_TIMER_ARCH_PROTOCOL* HostTimerProtocol();

// Stops the signal, drops held ticks and unhooks the emulated processor.
void HostTimerShutdown();

struct HostTimerStats {
  UINT64 Signals;         // signals received
  UINT64 Deliveries;      // calls of the tick function
  UINT64 Deferred;        // signals that found the interrupt flag clear
  UINT64 NestedRefused;   // signals that arrived during a delivery
};
HostTimerStats HostTimerStatistics();

}  // namespace host
