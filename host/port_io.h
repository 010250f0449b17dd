// The machine's I/O ports as images see them. IN and OUT are privileged in
// the runner's process, so an image that talks to the board directly (GRUB
// timing its clock with the PIT, a kernel writing to COM1) faults; the fault
// bridge (host_exceptions.cpp) passes such an instruction here, which
// performs it on the emulated board and steps over it, as a virtual machine
// monitor does.
//
// The board: the 8254 timer's channel 2 with its gate and output in port
// 0x61 (the channel a PC wires to the speaker, which software uses for
// calibration delays), counting at 1.193182 MHz in the host's monotonic
// time, and port 0x61's refresh bit toggling every 15 us; every other port
// is the emulated processor's port model (arch/host/host_cpu.h), where COM1
// writes reach the serial capture.
#pragma once

#include <ucontext.h>

#include <cstdint>

namespace host {

// The non-string forms of IN and OUT (opcodes E4-E7, EC-EF, with an
// operand-size prefix for 16-bit transfers and REX prefixes ignored) at the
// context's RIP: performed, with RIP advanced past the instruction. False,
// with the context untouched, for anything else (the string forms
// included) or when the instruction bytes are not all inside the arena.
bool EmulatePortInstruction(ucontext_t* uc);

// One port access of 1, 2 or 4 bytes on the emulated board.
uint32_t ReadPort(uint16_t port, unsigned size);
void WritePort(uint16_t port, unsigned size, uint32_t value);

// Returns the board's devices to their power-on state (the timer channel
// stopped, the gate low).
void ResetPortDevices();

// Instructions emulated since the last reset, for tests.
uint64_t EmulatedPortInstructions();

}  // namespace host
