// Processor exceptions on the workstation. A fault signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP) raised by the kernel is handled as follows:
//
//   - a fault of code in the arena, or of a call made from it (the return
//     address on top of the stack, or the stack itself, lies in the arena:
//     a call through a null pointer ends at RIP 0), and any fault while the
//     core already handles one (a fault inside the report or inside a
//     registered callback), becomes the context the core's exception entry
//     would build and goes to the core's handler, which reports it on COM1
//     as a board does;
//   - any other fault, and a fault signal sent by a process (`kill -SEGV`),
//     stops the processor with a reason that says what happened, when the
//     host platform takes halts (g_HostCpu.HaltHandler); otherwise it goes
//     to the handler that was installed before (the sanitizer's, or the
//     default action).
//
// While the core handles an exception the emulated interrupt flag is clear,
// as an interrupt gate clears it; it comes back with the context's RFLAGS.
// The signal's entry clears the alignment-check flag, which a handler would
// otherwise inherit from the faulting code.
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

// Installs the signal handlers (on an alternate stack), narrows the image
// scan of the exception report to the arena (the host has no memory outside
// it) and, when the emulated processor is in xAPIC mode, points its APIC base
// at a host page that stands in for the local APIC registers (ID 0).
void EnableHostExceptions();
// Restores the handlers that were installed before and the scan's reach.
void DisableHostExceptions();

// True for a signal the kernel raised for a fault of the interrupted
// instruction; false for one that a process sent, whose trap number is stale.
bool IsProcessorFault(const siginfo_t* info);

// What the core's entry would build for a fault signal: the vector from the
// processor's trap number, the error code, the registers of the interrupted
// code with the emulated interrupt flag in RFLAGS, CR2, the FXSAVE image, and
// the emulated processor's control, debug and descriptor-table registers.
// Like the entry, it first sets CR4.DE and CR4.OSFXSR in the emulated processor.
void ContextFromSignal(int signal, const siginfo_t* info, const ucontext_t* uc, UINTN* vector,
                       ExceptionContext* context);

}  // namespace host
