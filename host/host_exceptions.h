// Processor exceptions on the workstation: a SIGSEGV, SIGILL, SIGFPE or
// SIGTRAP raised while code inside the arena runs is turned into the context
// the core's exception entry would build and handed to the core's handler,
// so that a faulting driver is reported on the serial output as on a board.
// Signals raised elsewhere go to whatever handler was installed before.
#pragma once

#include <csignal>
#include <ucontext.h>

#include "diag/exception.h"

namespace host {

// The reason the run ends with when code faults after a successful
// ExitBootServices, outside the runtime drivers: the operating system's
// loader handed over to it, and it began to use the machine as its own
// (a privileged instruction, memory the host does not have). Before that,
// the privileged instructions of images are emulated (host/privileged.h).
inline constexpr char kOperatingSystemTookOver[] = "the operating system took over after ExitBootServices";

// Installs the signal handlers (on an alternate stack) and, when the
// emulated processor is in xAPIC mode, points its APIC base at a host page
// that stands in for the local APIC registers (ID 0).
void EnableHostExceptions();
// Restores the handlers that were installed before.
void DisableHostExceptions();

// What the core's entry would build for the signal: the vector from the
// processor's trap number, the error code, the registers of the interrupted
// code, CR2, the FXSAVE image, and the emulated processor's control, debug
// and descriptor-table registers. Like the entry, it first sets CR4.DE and
// CR4.OSFXSR in the emulated processor.
void ContextFromSignal(int signal, const siginfo_t* info, const ucontext_t* uc, UINTN* vector,
                       ExceptionContext* context);

}  // namespace host
