// Privileged instructions of images on the host. Firmware runs in ring 0,
// so boot loaders and drivers use instructions that the runner's process may
// not: GRUB times its clock with the PIT through IN and OUT, the kernel's
// EFI stub reads CR0. The fault bridge (host_exceptions.cpp) hands such a
// fault here while boot services run; the instruction is performed on the
// emulated processor (arch/host/host_cpu.h) and board (host/port_io.h) and
// the image goes on after it, as under a virtual machine monitor.
//
// Emulated: the non-string forms of IN and OUT (E4-E7, EC-EF, with the
// operand-size prefix for 16-bit transfers), MOV to and from the control
// and debug registers (0F 20-23), CLI and STI. REX prefixes are honoured;
// anything else is left to fault.
#pragma once

#include <ucontext.h>

#include <cstdint>

namespace host {

// Performs the instruction at the context's RIP and advances RIP past it.
// False, with the context untouched, when it is not one of the above or its
// bytes are not all inside the arena.
bool EmulatePrivilegedInstruction(ucontext_t* uc);

// Instructions emulated since the process started, for tests.
uint64_t EmulatedInstructions();

}  // namespace host
